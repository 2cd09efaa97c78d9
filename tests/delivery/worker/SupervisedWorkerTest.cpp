// The supervisor driving the real worker against the local test service: a
// refused attempt, a ready stream, its end, and the reconnection; a stream's
// drawn lifetime and the drawn waits, on real timers.

#include "WorkerHarness.h"

#include "shell/OmbrixAppletDelivery.h"
#include "support/LogCapture.h"
#include "support/doubles/ChosenRandom.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <mutex>
#include <vector>

using namespace ombrix;
using namespace ombrix::workertest;
using namespace std::chrono_literals;

namespace {

struct Seen {
    QStringList statuses;
    std::vector<std::chrono::nanoseconds> waits;
    int applied = 0;
};

// Records the waits and spends none of them.
class RecordingSleeper final : public Sleeper {
public:
    explicit RecordingSleeper(Seen *seen) : m_seen(seen) {}
    QCoro::Task<void> sleep(std::chrono::nanoseconds duration, CancellationToken token) override {
        m_seen->waits.push_back(duration);
        token.throwIfCancelled();
        co_return;
    }

private:
    Seen *m_seen;
};

TEST(SupervisedWorker, ReconnectsAfterAFailureAndAClosedStream) {
    Harness h;
    Seen seen;
    auto first = std::make_shared<StreamFeed>();
    auto second = std::make_shared<StreamFeed>();
    h.service.answerInTurn("POST", sessionsPath, {Answer::json(503, "{}"), sessionAnswer()});
    h.service.answerInTurn("GET", streamPath, {streamAnswer(first), streamAnswer(second)});
    h.service.answer("GET", changesPath, pageAnswer(page(1, {availableChange(1)})));
    h.service.handle("POST", acknowledgmentsPath, acknowledgeEverything());
    first->pushLine(readyEvent());
    first->pushLine(closedEvent());
    second->pushLine(readyEvent("43"));

    DeliveryComponents components;
    components.makePresenter = [&] { return std::make_unique<CountingPresenter>(&seen.applied); };
    components.makeRenewer = [&](QUrl) { return std::make_unique<StoredRenewer>(h.credential); };
    components.makeWorker = [&](QUrl origin, CredentialCallback credential, ApplyCallback apply) {
        return std::make_unique<NotificationDeliveryWorker>(*h.client, h.clock, origin, std::move(credential),
                                                            std::move(apply));
    };
    RecordingSleeper sleeper(&seen);
    ChosenRandom random(1.0); // waits of the whole delay
    OmbrixAppletDelivery supervisor(components, sleeper, random);

    supervisor.start(QUrl(TestService::origin()), [&](const QString &text) { seen.statuses << text; });
    ASSERT_TRUE(test::spinUntil([&] { return seen.statuses.size() >= 3; }));
    supervisor.stop();
    test::spin(50ms);

    // The service closing a ready stream is its ordinary end, not a reason for "Reconnecting".
    EXPECT_EQ(seen.statuses, (QStringList{OmbrixAppletDelivery::reconnectingText,
                                          OmbrixAppletDelivery::connectedText,
                                          OmbrixAppletDelivery::connectedText}));
    EXPECT_EQ(seen.statuses.last(), QStringLiteral("Live notifications connected"));
    // The ready stream set the delay back to one second.
    EXPECT_EQ(seen.waits, (std::vector<std::chrono::nanoseconds>{1s, 1s}));
    EXPECT_EQ(seen.applied, 2);
    EXPECT_EQ(h.service.requestCount("POST", sessionsPath), 3);
    EXPECT_EQ(h.service.requestCount("POST", acknowledgmentsPath), 2);
    // The second stream's drains carried its own generation.
    EXPECT_EQ(h.service.requests("GET", changesPath).last().header("Ombrix-Notification-Generation"),
              QByteArray("43"));
}

// Records each wait, then spends it on the event loop's timer.
class TimedRecordingSleeper final : public Sleeper {
public:
    QCoro::Task<void> sleep(std::chrono::nanoseconds duration, CancellationToken token) override {
        waits.push_back(duration);
        auto sleeping = m_timer.sleep(duration, std::move(token));
        co_await sleeping;
    }
    std::vector<std::chrono::nanoseconds> waits;

private:
    TimerSleeper m_timer;
};

// A stream lives its drawn lifetime (shortened here) and is opened again after
// the drawn wait, without a failure line; the waits after three failed streams
// are the drawn ones.
TEST(SupervisedWorker, StreamsLiveTheirDrawnLifetimeAndFailedOnesWaitTheDrawnTimes) {
    Harness h;
    int applied = 0;
    QStringList statuses;
    auto first = std::make_shared<StreamFeed>();
    auto last = std::make_shared<StreamFeed>();
    first->pushLine(readyEvent());
    last->pushLine(readyEvent("43"));
    const QList<Answer> streams = {streamAnswer(first), Answer::json(503, "{}"), Answer::json(503, "{}"),
                                   Answer::json(503, "{}"), streamAnswer(last)};
    // When each stream request arrived, from the start.
    std::mutex mutex;
    std::vector<qint64> openedAt;
    QElapsedTimer clock;
    h.service.handle("GET", streamPath, [&](const testservice::RecordedRequest &) {
        std::lock_guard lock(mutex);
        openedAt.push_back(clock.elapsed());
        return streams.at(std::min<qsizetype>(qsizetype(openedAt.size()) - 1, streams.size() - 1));
    });
    h.service.answer("POST", sessionsPath, sessionAnswer());
    h.service.answer("GET", changesPath, pageAnswer(page(1, {})));
    h.service.handle("POST", acknowledgmentsPath, acknowledgeEverything());

    DeliveryComponents components;
    components.makePresenter = [&] { return std::make_unique<CountingPresenter>(&applied); };
    components.makeRenewer = [&](QUrl) { return std::make_unique<StoredRenewer>(h.credential); };
    components.makeWorker = [&](QUrl origin, CredentialCallback credential, ApplyCallback apply) {
        return std::make_unique<NotificationDeliveryWorker>(*h.client, h.clock, origin, std::move(credential),
                                                            std::move(apply));
    };
    TimerSleeper lifetimes;
    components.lifetimeTimer = &lifetimes;
    // Lifetimes of 2-4 s and delays from 0.2 s, so that the test takes seconds, not minutes.
    components.reconnect.initialDelay = 0.2;
    components.reconnect.maximumDelay = 6;
    components.reconnect.shortestLifetime = 2;
    components.reconnect.longestLifetime = 4;
    DeliveryFailureLog failures(h.clock);
    components.failures = &failures;
    TimedRecordingSleeper sleeper;
    ChosenRandom random;
    // Per stream: its lifetime, then the wait after it.
    random.choose({0.5, 0.0,   // lives 3 s, then waits 0.1 s
                   0.0, 1.0,   // fails; waits 0.4 s of [0.2, 0.4]
                   0.0, 0.0,   // fails; waits 0.4 s of [0.4, 0.8]
                   0.0, 0.5,   // fails; waits 1.2 s of [0.8, 1.6]
                   1.0});      // holds
    OmbrixAppletDelivery supervisor(components, sleeper, random);

    test::LogCapture capture;
    clock.start();
    supervisor.start(QUrl(TestService::origin()), [&](const QString &text) { statuses << text; });
    ASSERT_TRUE(test::spinUntil([&] { return statuses.count(OmbrixAppletDelivery::connectedText) == 2; }, 60s))
        << statuses.join(QStringLiteral(" | ")).toStdString();
    supervisor.stop();
    test::spin(50ms);

    std::lock_guard lock(mutex);
    ASSERT_EQ(openedAt.size(), 5u);
    // The first stream lived its 3 s and was opened again 0.1 s later (give or take
    // the worker session's call before each); the fixed schedule would have held it 300 s.
    const qint64 reopenedAfter = openedAt[1] - openedAt[0];
    EXPECT_GE(reopenedAfter, 2900);
    EXPECT_LT(reopenedAfter, 5000);
    EXPECT_EQ(sleeper.waits, (std::vector<std::chrono::nanoseconds>{100ms, 400ms, 400ms, 1200ms}));
    // Between the failed streams, the drawn waits were spent.
    EXPECT_GE(openedAt[4] - openedAt[1], 400 + 400 + 1200);
    EXPECT_EQ(statuses, (QStringList{OmbrixAppletDelivery::connectedText, OmbrixAppletDelivery::reconnectingText,
                                     OmbrixAppletDelivery::reconnectingText, OmbrixAppletDelivery::reconnectingText,
                                     OmbrixAppletDelivery::connectedText}));
    // One line for the failures, one for the recovery; none for the planned end.
    EXPECT_EQ(capture.lines(),
              (QStringList{"warning: live delivery failed: transport (HTTP 503): stream: status 429 or 503 (busy)",
                           "info: live delivery recovered after 3 failed attempts"}));
}

} // namespace
