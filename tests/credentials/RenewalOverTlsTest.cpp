// Renewal against the local test service over real TLS, through the renewer's
// own HTTP session.

#include "RenewalFixture.h"

#include "support/Sync.h"
#include "TestService.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

using namespace ombrix;
using namespace ombrix::test;
using ombrix::testservice::Answer;
using ombrix::testservice::TestService;

namespace {

QByteArray refreshPath() {
    return "/api/v2/notification-receivers/" + receiverID.toUtf8() + "/refresh";
}

// A renewer's clock, stopped on 1 January 2025.
AppletReceiverCredentials::Operations onJanuary1st2025() {
    AppletReceiverCredentials::Operations operations;
    operations.now = [] { return january1st2025; };
    return operations;
}

} // namespace

TEST(RenewalOverTls, ATimedOutRenewalIsResumedWithTheSameKey) {
    TestService service;
    const QByteArray path = refreshPath();
    const auto body = QJsonDocument(refreshedBody()).toJson(QJsonDocument::Compact);
    service.answerInTurn("POST", path,
                         {Answer::json(200, body).withHeader("Ombrix-Receiver-Refresh", proofB.toUtf8())
                              .after(std::chrono::milliseconds(900)),
                          Answer::json(200, body).withHeader("Ombrix-Receiver-Refresh", proofB.toUtf8())});
    auto client = service.makeClient();

    InMemoryItemStore store(stored(validRecord(january1st2025 + 10 * day)));
    AppletReceiverCredentials::Collaborators collaborators{&store, client.get(), nullptr};
    // Short time-outs keep the test fast; the service answers the first call too late.
    collaborators.session = {std::chrono::milliseconds(400), std::chrono::milliseconds(800)};
    const auto operations = onJanuary1st2025();
    AppletReceiverCredentials renewer(QUrl(TestService::origin()), testIdentity(), collaborators, operations);

    const auto first = run(renewer.ensureFresh({}));
    const auto timeout = failureAs<http::HttpClientError>(first);
    ASSERT_TRUE(timeout.has_value());
    EXPECT_EQ(timeout->kind(), http::HttpClientError::Kind::timedOut);
    const auto pending = receiver::record(*store.item).value(QStringLiteral("renewalId"));
    EXPECT_FALSE(pending.isEmpty());

    const auto second = run(renewer.ensureFresh({}));
    ASSERT_TRUE(second.succeeded());
    EXPECT_TRUE(second.get().refreshProof == proofB);
    EXPECT_FALSE(receiver::record(*store.item).contains(QStringLiteral("renewalId")));

    const auto requests = service.requests("POST", path);
    ASSERT_EQ(requests.size(), 2);
    for (const auto &request : requests) {
        EXPECT_TRUE(request.header("Idempotency-Key") == pending.toUtf8());
        EXPECT_TRUE(request.header("Ombrix-Receiver-Refresh") == proofA.toUtf8());
        EXPECT_EQ(request.header("Accept"), QByteArray("application/json"));
        EXPECT_EQ(request.serverName, QByteArray(TestService::host));
    }
}

TEST(RenewalOverTls, ARedirectIsTheAnswerAndIsRefused) {
    TestService service;
    const QByteArray path = refreshPath();
    service.answer("POST", path, Answer::redirect("https://ombrix.test/elsewhere"));
    auto client = service.makeClient();

    InMemoryItemStore store(stored(validRecord(january1st2025 + 10 * day)));
    const auto operations = onJanuary1st2025();
    AppletReceiverCredentials renewer(QUrl(TestService::origin()), testIdentity(), {&store, client.get(), nullptr},
                                      operations);

    const auto outcome = run(renewer.ensureFresh({}));
    EXPECT_EQ(failureAs<NotificationDeliveryFailure>(outcome), NotificationDeliveryFailure::response("expected"));
    EXPECT_EQ(service.requestCount("GET", "/elsewhere") + service.requestCount("POST", "/elsewhere"), 0);
    EXPECT_TRUE(receiver::record(*store.item).contains(QStringLiteral("renewalId")));
}

// A busy service (or a proxy before it) is told by the head, with the wait it
// asks for, as every other call of the service tells it.
TEST(RenewalOverTls, ABusyServiceIsTheWaitItAsksFor) {
    TestService service;
    const QByteArray path = refreshPath();
    service.answerInTurn("POST", path,
                         {Answer::json(503, "<html>over capacity</html>").withHeader("Retry-After", "120"),
                          Answer::json(429, "").withHeader("Retry-After", "Wed, 01 Jan 2025 00:01:30 GMT")});
    auto client = service.makeClient();

    InMemoryItemStore store(stored(validRecord(january1st2025 + 10 * day)));
    const auto operations = onJanuary1st2025();
    AppletReceiverCredentials renewer(QUrl(TestService::origin()), testIdentity(), {&store, client.get(), nullptr},
                                      operations);
    for (const auto &[status, wait] : {std::pair{503, 120.0}, std::pair{429, 90.0}}) {
        const auto failure = failureAs<NotificationDeliveryFailure>(run(renewer.ensureFresh({})));
        ASSERT_TRUE(failure) << status;
        EXPECT_EQ(*failure, NotificationDeliveryFailure::transport(status, "expected")) << status;
        EXPECT_EQ(failure->retryAfter(), std::optional<double>(wait)) << status;
    }
}

TEST(RenewalOverTls, DestroyingTheRenewerCancelsItsCall) {
    TestService service;
    const QByteArray path = refreshPath();
    service.answer("POST", path, Answer::json(200, "{}").after(std::chrono::milliseconds(500)));
    auto client = service.makeClient();

    InMemoryItemStore store(stored(validRecord(january1st2025 + 10 * day)));
    const auto operations = onJanuary1st2025();
    auto renewer = std::make_unique<AppletReceiverCredentials>(QUrl(TestService::origin()), testIdentity(),
                                                               AppletReceiverCredentials::Collaborators{
                                                                   &store, client.get(), nullptr},
                                                               operations);

    std::optional<Outcome<NotificationWorkerCredential>> outcome;
    auto renewal = [&]() -> QCoro::Task<void> {
        auto renewing = renewer->ensureFresh({});
        try {
            outcome = Outcome<NotificationWorkerCredential>::success(co_await renewing);
        } catch (...) {
            outcome = Outcome<NotificationWorkerCredential>::failure(std::current_exception());
        }
    };
    auto running = renewal();
    ASSERT_TRUE(spinUntil([&] { return service.requestCount("POST", path) == 1; }));
    renewer.reset();

    ASSERT_TRUE(spinUntil([&] { return outcome.has_value(); }));
    EXPECT_TRUE(failureAs<CancellationError>(*outcome).has_value());
    EXPECT_TRUE(receiver::record(*store.item).contains(QStringLiteral("renewalId")));
}
