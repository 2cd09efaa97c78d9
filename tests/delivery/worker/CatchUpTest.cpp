#include "WorkerHarness.h"

#include "delivery/NotificationBadge.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace ombrix;
using namespace ombrix::workertest;
using namespace std::chrono_literals;

namespace {

const NotificationDeliveryFailure refused = NotificationDeliveryFailure::response("expected");
const NotificationDeliveryFailure noCredential = NotificationDeliveryFailure::credential("expected");

Answer badgeAnswer(const QJsonObject &data) {
    return Answer::json(200, envelope("notification_badge.v1", data));
}
const QJsonObject goodBadge{{"receiverId", receiverID}, {"revision", "12"}, {"unreadCount", 5}};

class CatchUp : public ::testing::Test {
protected:
    void SetUp() override {
        h.service.answer("POST", sessionsPath, sessionAnswer());
        h.service.answer("GET", badgePath, badgeAnswer({{"badge", goodBadge}}));
        h.service.answer("GET", changesPath, pageAnswer(page(1, {availableChange(1)})));
        h.service.handle("POST", acknowledgmentsPath, acknowledgeEverything());
    }

    Outcome<void> pass(bool withBadge = true) {
        auto worker = h.makeWorker(withBadge);
        return test::run(worker->synchronize());
    }

    Harness h;
};

TEST_F(CatchUp, FullPassOpensStrictlyFetchesTheBadgeThenDrains) {
    const auto outcome = pass();
    ASSERT_TRUE(outcome.succeeded()) << failureText(outcome);

    const QString base = receiverPath;
    EXPECT_EQ(h.traffic(), (QStringList{"POST " + base + "/worker-sessions", "GET " + base + "/badge",
                                        "GET " + base + "/delivery-changes",
                                        "POST " + base + "/delivery-acknowledgments"}));
    const auto requests = h.service.requests();
    const QByteArray bearer = ("Bearer " + accessToken).toUtf8();
    EXPECT_TRUE(QRegularExpression("^worker_[0-9A-F]{32}$")
                    .match(QString::fromUtf8(requests[0].header("Idempotency-Key").value_or("")))
                    .hasMatch());
    EXPECT_EQ(requests[0].header("Ombrix-Receiver-Refresh"), refreshProof.toUtf8());
    EXPECT_EQ(requests[1].header("Authorization"), bearer);
    EXPECT_EQ(requests[1].header("Accept"), QByteArray("application/json"));
    EXPECT_EQ(requests[2].header("Authorization"), bearer);
    EXPECT_EQ(requests[2].query, QByteArray("limit=50"));
    EXPECT_FALSE(requests[2].header("Ombrix-Notification-Connection"));
    EXPECT_EQ(requests[3].header("Authorization"), bearer);

    EXPECT_EQ(h.badges, (QList<NotificationBadge>{{receiverID, "12", 5}}));
    ASSERT_EQ(h.applied.size(), 1);
    EXPECT_EQ(h.applied[0].value(0).title, QStringLiteral("Title 1"));
}

TEST_F(CatchUp, WithoutABadgeCallbackNoBadgeIsAskedFor) {
    ASSERT_TRUE(pass(false).succeeded());
    EXPECT_EQ(h.service.requestCount("GET", badgePath), 0);
    EXPECT_EQ(h.applied.size(), 1);
}

TEST_F(CatchUp, BadgeStepFailuresEndThePassBeforeTheDrain) {
    struct Case {
        const char *name;
        Answer answer;
        NotificationDeliveryFailure failure;
    };
    const QList<Case> cases = {
        {"member beside badge", badgeAnswer({{"badge", goodBadge}, {"more", 1}}), refused},
        {"badge not an object", badgeAnswer({{"badge", 5}}), noCredential},
        {"badge for another receiver",
         badgeAnswer({{"badge", QJsonObject{{"receiverId", "rcv_0123456789ABCDEx"}, {"revision", "1"},
                                            {"unreadCount", 1}}}}),
         refused},
        {"badge call refused", Answer::json(503, "{}"), NotificationDeliveryFailure::transport(503, "expected")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        h.service.answer("GET", badgePath, c.answer);
        EXPECT_EQ(deliveryFailure(pass()), c.failure);
    }
    EXPECT_TRUE(h.badges.isEmpty());
    EXPECT_EQ(h.service.requestCount("GET", changesPath), 0);
}

TEST_F(CatchUp, CredentialRenewedDuringTheBadgeFetchAppliesNothing) {
    h.duringCredential = [&](int call) {
        if (call == 2)
            h.credential.authorizationRevision = QStringLiteral("8");
    };
    EXPECT_EQ(deliveryFailure(pass()), noCredential);
    EXPECT_TRUE(h.badges.isEmpty());
    EXPECT_TRUE(h.applied.isEmpty());
    EXPECT_EQ(h.service.requestCount("GET", changesPath), 0);
}

TEST(NotificationBadgeDecode, AcceptsOnlyWholeCountsAndCanonicalRevisions) {
    struct Case {
        const char *json;
        std::optional<qint64> count;
    };
    const QString receiver = receiverID;
    const QByteArray prefix = R"({"receiverId":"rcv_0123456789ABCDEF",)";
    const Case cases[] = {
        {R"("revision":"3","unreadCount":5})", 5},
        {R"("revision":"3","unreadCount":5.0})", 5},
        {R"("revision":"3","unreadCount":1e3})", 1000},
        {R"("revision":"3","unreadCount":0})", 0},
        {R"("revision":"3","unreadCount":9007199254740991})", 9007199254740991},
        {R"("revision":"3","unreadCount":9007199254740992})", std::nullopt},
        {R"("revision":"3","unreadCount":true})", std::nullopt},
        {R"("revision":"3","unreadCount":3.5})", std::nullopt},
        {R"("revision":"3","unreadCount":-1})", std::nullopt},
        {R"("revision":"3","unreadCount":"5"})", std::nullopt},
        {R"("revision":"3","unreadCount":null})", std::nullopt},
        {R"("revision":"0","unreadCount":1})", std::nullopt},
        {R"("revision":"03","unreadCount":1})", std::nullopt},
        {R"("revision":"1234567890123456789012345678901234567890","unreadCount":1})", 1},
        {R"("revision":"12345678901234567890123456789012345678901","unreadCount":1})", std::nullopt},
        {R"("revision":3,"unreadCount":1})", std::nullopt},
        {R"("revision":"3","unreadCount":1,"extra":1})", std::nullopt},
        {R"("revision":"3"})", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        const auto object = QJsonDocument::fromJson(prefix + c.json).object();
        ASSERT_FALSE(object.isEmpty());
        try {
            const auto badge = decodeNotificationBadge(object, receiver);
            ASSERT_TRUE(c.count);
            EXPECT_EQ(badge.unreadCount, *c.count);
            EXPECT_EQ(badge.receiverID, receiver);
        } catch (const NotificationDeliveryFailure &failure) {
            EXPECT_FALSE(c.count);
            EXPECT_EQ(failure, refused);
        }
    }
    // The receiver compares exactly, letter case included.
    const auto object = QJsonDocument::fromJson(prefix + R"("revision":"3","unreadCount":1})").object();
    EXPECT_THROW(decodeNotificationBadge(object, receiver.toLower()), NotificationDeliveryFailure);
}

// How each variant of the worker-session opening takes an answer.
TEST_F(CatchUp, WorkerSessionAnswersByVariant) {
    auto session = [](std::function<void(QJsonObject &)> edit) {
        auto object = workerSession();
        edit(object);
        return object;
    };
    const auto streamClosed = NotificationDeliveryFailure::transport(503, "expected"); // the stream variant got through
    struct Case {
        const char *name;
        Answer answer;
        NotificationDeliveryFailure strict;
        NotificationDeliveryFailure stream;
    };
    const QList<Case> cases = {
        {"fifth member", sessionAnswer(session([](auto &o) { o["scope"] = "all"; })), refused, streamClosed},
        {"member beside workerSession",
         Answer::json(200, envelope("notification_worker_session.v2", {{"workerSession", workerSession()},
                                                                       {"more", 1}})),
         refused, streamClosed},
        {"no workerSession", Answer::json(200, envelope("notification_worker_session.v2", {})), refused,
         noCredential},
        {"workerSession not an object",
         Answer::json(200, envelope("notification_worker_session.v2", {{"workerSession", "x"}})), refused,
         noCredential},
        {"receiver differs in case", sessionAnswer(workerSession(receiverID.toLower())), noCredential,
         noCredential},
        {"expired", sessionAnswer(workerSession(receiverID, earlier)), noCredential, noCredential},
        {"expires now", sessionAnswer(workerSession(receiverID, "2026-01-01T00:00:00.000Z")), noCredential,
         noCredential},
        {"older revision", sessionAnswer(session([](auto &o) { o["authorizationRevision"] = "6"; })), noCredential,
         noCredential},
        {"revision with leading zero", sessionAnswer(session([](auto &o) { o["authorizationRevision"] = "07"; })),
         noCredential, noCredential},
        {"short token", sessionAnswer(session([](auto &o) { o["accessToken"] = QString(42, 'a'); })), noCredential,
         noCredential},
        {"403", Answer::json(403, R"({"error":{"code":"forbidden"}})"),
         NotificationDeliveryFailure::transport(403, "expected"),
         NotificationDeliveryFailure::receiverRejected(403, "expected")},
        {"invalid_cursor on 401", Answer::json(401, R"({"error":{"code":"invalid_cursor"}})"),
         NotificationDeliveryFailure::expiredCursor("expected"),
         NotificationDeliveryFailure::expiredCursor("expected")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        h.service.answer("POST", sessionsPath, c.answer);
        EXPECT_EQ(deliveryFailure(pass()), c.strict);

        auto feed = std::make_shared<StreamFeed>();
        feed->pushLine(closedEvent());
        h.service.answer("GET", streamPath, streamAnswer(feed));
        auto worker = h.makeWorker();
        EXPECT_EQ(deliveryFailure(test::run(worker->synchronizeDirect(h.onReady(), {}))), c.stream);
    }
    EXPECT_EQ(h.service.requestCount("GET", badgePath), 0);
}

TEST_F(CatchUp, UnusableCredentialSendsNothing) {
    const auto valid = h.credential;
    const QList<NotificationWorkerCredential> credentials = {
        {valid.receiverID, valid.refreshProof, valid.authorizationRevision, h.clock.at}, // expires exactly now
        {valid.receiverID, valid.refreshProof, valid.authorizationRevision, h.clock.at - 1},
        {valid.receiverID, valid.refreshProof + "=", valid.authorizationRevision, valid.expiresAt},
        {"rcv.0123456789ABCDEF", valid.refreshProof, valid.authorizationRevision, valid.expiresAt},
    };
    for (const auto &credential : credentials) {
        h.credential = credential;
        EXPECT_EQ(deliveryFailure(pass()), noCredential);
        auto worker = h.makeWorker();
        EXPECT_EQ(deliveryFailure(test::run(worker->synchronizeDirect(h.onReady(), {}))), noCredential);
    }
    EXPECT_TRUE(h.service.requests().isEmpty());
}

TEST_F(CatchUp, EachOpeningSendsAFreshKey) {
    ASSERT_TRUE(pass().succeeded());
    ASSERT_TRUE(pass().succeeded());
    const auto openings = h.service.requests("POST", sessionsPath);
    ASSERT_EQ(openings.size(), 2);
    EXPECT_NE(openings[0].header("Idempotency-Key"), openings[1].header("Idempotency-Key"));
}

TEST_F(CatchUp, OverlappingCallsShareOnePass) {
    h.service.answer("POST", sessionsPath, sessionAnswer().after(150ms));
    auto worker = h.makeWorker();
    auto first = worker->synchronize();
    auto second = worker->synchronize();
    EXPECT_TRUE(test::run(std::move(first)).succeeded());
    EXPECT_TRUE(test::run(std::move(second)).succeeded());
    EXPECT_EQ(h.service.requestCount("POST", sessionsPath), 1);
    EXPECT_EQ(h.applied.size(), 1);

    // Both callers get the failure of a failed pass; the next call starts afresh.
    h.service.answer("GET", changesPath, Answer::json(500, "{}").after(150ms));
    auto third = worker->synchronize();
    auto fourth = worker->synchronize();
    EXPECT_EQ(deliveryFailure(test::run(std::move(third))), NotificationDeliveryFailure::transport(500, "expected"));
    EXPECT_EQ(deliveryFailure(test::run(std::move(fourth))), NotificationDeliveryFailure::transport(500, "expected"));
    EXPECT_EQ(h.service.requestCount("POST", sessionsPath), 2);
    h.service.answer("GET", changesPath, pageAnswer(page(1, {})));
    EXPECT_TRUE(test::run(worker->synchronize()).succeeded());
    EXPECT_EQ(h.service.requestCount("POST", sessionsPath), 3);
}

TEST_F(CatchUp, CancelEndsThePassAndSwallowsItsFailure) {
    auto worker = h.makeWorker();
    EXPECT_TRUE(test::run(worker->cancel(), 1s).succeeded()); // nothing running: at once

    h.service.answer("POST", sessionsPath, sessionAnswer().after(2s));
    auto passing = worker->synchronize();
    ASSERT_TRUE(test::spinUntil([&] { return h.service.requestCount("POST", sessionsPath) == 1; }));
    EXPECT_TRUE(test::run(worker->cancel(), 2s).succeeded());
    EXPECT_TRUE(test::failureAs<CancellationError>(test::run(std::move(passing), 1s)));
    EXPECT_TRUE(h.applied.isEmpty());

    h.service.answer("POST", sessionsPath, sessionAnswer());
    EXPECT_TRUE(test::run(worker->synchronize()).succeeded());
}

// Destroying the worker cancels its pass at once; nothing of the pass goes on
// after it (the session's late answer leads nowhere).
TEST_F(CatchUp, DestroyingTheWorkerEndsItsPass) {
    h.service.answer("POST", sessionsPath, sessionAnswer().after(300ms));
    auto worker = h.makeWorker();
    auto passing = worker->synchronize();
    ASSERT_TRUE(test::spinUntil([&] { return h.service.requestCount("POST", sessionsPath) == 1; }));
    worker.reset();
    EXPECT_TRUE(test::failureAs<CancellationError>(test::run(std::move(passing), 1s)));
    test::spin(600ms);
    EXPECT_TRUE(h.applied.isEmpty());
    EXPECT_EQ(h.service.requestCount("GET", changesPath), 0);
}

} // namespace
