#include "shell/DeliveryFailureLog.h"

#include "core/Errors.h"
#include "protocol/DeliveryModel.h"
#include "protocol/http/HttpSession.h"
#include "shell/ShellFakes.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

using namespace ombrix;

namespace {

using Failure = NotificationDeliveryFailure;

const DeliveryFailureNote closed{QStringLiteral("transport"), QStringLiteral("stream: closed by the service"), 503};
const DeliveryFailureNote refused{QStringLiteral("receiverRejected"),
                                  QStringLiteral("worker session: the service refused the receiver"), 403};

// At the default level: a line when the failure changes, none for a repeat, one
// with the count when the stream is ready again, and nothing more after that.
TEST(DeliveryFailureLog, OneLineForEachNewFailureAndOneWithTheCountOnRecovery) {
    test::TestClock clock;
    DeliveryFailureLog log(clock);
    test::LogCapture capture;

    log.recovered(); // ready without a failure before: nothing to say
    log.failed(closed);
    log.failed(closed);
    log.failed(closed);
    log.failed(refused);
    log.failed(closed);
    log.recovered();
    log.recovered();
    log.failed(closed); // after a recovery the same failure is news again

    const QStringList expected{
        "warning: live delivery failed: transport (HTTP 503): stream: closed by the service",
        "warning: live delivery failed: receiverRejected (HTTP 403): worker session: the service refused the receiver",
        "warning: live delivery failed: transport (HTTP 503): stream: closed by the service",
        "info: live delivery recovered after 5 failed attempts",
        "warning: live delivery failed: transport (HTTP 503): stream: closed by the service",
    };
    EXPECT_EQ(capture.lines(), expected) << capture.lines().join(u'\n').toStdString();
}

// The last failure stays (a recovery does not clear it) and says how long ago it
// last happened, for --status; the answer is empty before any failure.
TEST(DeliveryFailureLog, KeepsTheLastFailureForStatus) {
    test::TestClock clock;
    DeliveryFailureLog log(clock);
    EXPECT_TRUE(log.answer().isEmpty());
    EXPECT_FALSE(log.last());

    log.failed(refused);
    clock.monotonic += 40;
    log.failed(closed);
    clock.monotonic += 5;
    log.failed(closed);
    log.recovered();
    clock.monotonic += 125.7;

    const auto answer = log.answer();
    EXPECT_EQ(answer.value(DeliveryFailureLog::kindKey).toString(), "transport");
    EXPECT_EQ(answer.value(DeliveryFailureLog::reasonKey).toString(), "stream: closed by the service");
    EXPECT_EQ(answer.value(DeliveryFailureLog::statusCodeKey).toInt(), 503);
    EXPECT_EQ(answer.value(DeliveryFailureLog::secondsAgoKey).toLongLong(), 125);
    EXPECT_TRUE(answer.value(DeliveryFailureLog::recoveredKey).toBool());
    EXPECT_EQ(answer.size(), 5);

    // A failure after that is of the current connection again.
    log.failed(refused);
    EXPECT_FALSE(log.answer().value(DeliveryFailureLog::recoveredKey).toBool());
}

// Every failure is told in fixed words; the text of an exception that is not
// one of ours (which may carry anything) is left out.
TEST(DeliveryFailureLog, DescribesEachFailureInFixedWords) {
    const struct {
        std::exception_ptr failure;
        QString text;
    } cases[] = {
        {std::make_exception_ptr(Failure::transport(503, "answer status not 200").during("worker session")),
         "transport (HTTP 503): worker session: answer status not 200"},
        {std::make_exception_ptr(Failure::credential("stored credential expired")),
         "credential: stored credential expired"},
        {std::make_exception_ptr(http::HttpClientError(http::HttpClientError::Kind::tls, "refused")),
         "network: TLS failure: refused"},
        {std::make_exception_ptr(PlatformError(5, QStringLiteral("the notification server refused a call"))),
         "desktop: the notification server refused a call (code 5)"},
        {std::make_exception_ptr(JsonReadError(QStringLiteral("unterminated string"))),
         "json: JSON could not be read: unterminated string"},
        {std::make_exception_ptr(CancellationError()), "cancelled: a step was given up"},
        {std::make_exception_ptr(std::runtime_error("receiver_0123456789abcdef")), "error: an unexpected failure"},
        {std::make_exception_ptr(42), "error: an unexpected failure"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(describe(describeFailure(c.failure)), c.text);
}

} // namespace
