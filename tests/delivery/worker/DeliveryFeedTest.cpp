#include "WorkerHarness.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace ombrix;
using namespace ombrix::workertest;

namespace {

const NotificationDeliveryFailure refused = NotificationDeliveryFailure::response("expected");

class DeliveryFeed : public ::testing::Test {
protected:
    void SetUp() override { h.service.handle("POST", acknowledgmentsPath, acknowledgeEverything()); }

    Outcome<void> drain(CancellationToken token = {}) {
        worker = h.makeWorker();
        return test::run(worker->drain(receiverPath, h.credential, headers, token));
    }

    Harness h;
    std::unique_ptr<NotificationDeliveryWorker> worker;
    TextMap headers{{"Authorization", "Bearer " + accessToken}};
};

TEST_F(DeliveryFeed, EmptyPageIsStillAppliedAndAcknowledged) {
    h.service.answer("GET", changesPath, pageAnswer(page(1, {})));
    const auto outcome = drain();
    ASSERT_TRUE(outcome.succeeded()) << failureText(outcome);
    ASSERT_EQ(h.applied.size(), 1);
    EXPECT_TRUE(h.applied[0].isEmpty());
    EXPECT_EQ(h.service.requestCount("POST", acknowledgmentsPath), 1);
}

TEST_F(DeliveryFeed, FollowsCursorsPageByPage) {
    h.service.handle("GET", changesPath, [](const testservice::RecordedRequest &request) {
        if (request.query == "limit=50")
            return pageAnswer(page(1, {availableChange(1), availableChange(2)}, cursorText(1)));
        if (request.query == "limit=50&cursor=" + cursorText(1).toUtf8())
            return pageAnswer(page(2, {availableChange(3)}, cursorText(2)));
        if (request.query == "limit=50&cursor=" + cursorText(2).toUtf8())
            return pageAnswer(page(3, {}));
        return Answer::json(400, "{}");
    });
    headers.insert("Idempotency-Key", "caller_key");

    ASSERT_TRUE(drain().succeeded());

    ASSERT_EQ(h.applied.size(), 3);
    EXPECT_EQ(h.applied[0].size(), 2);
    EXPECT_EQ(h.applied[1].value(0).notificationID, QStringLiteral("notification_000003"));
    EXPECT_EQ(h.traffic().filter("delivery-changes").size(), 3);
    QStringList batches;
    QSet<QByteArray> keys;
    for (const auto &acknowledgment : h.service.requests("POST", acknowledgmentsPath)) {
        batches << QJsonDocument::fromJson(acknowledgment.body).object().value("batchId").toString();
        const auto key = acknowledgment.header("Idempotency-Key").value_or("");
        EXPECT_TRUE(QRegularExpression("^receipt_[0-9A-F]{32}$").match(QString::fromUtf8(key)).hasMatch());
        keys.insert(key);
        EXPECT_EQ(acknowledgment.header("Authorization"), ("Bearer " + accessToken).toUtf8());
    }
    EXPECT_EQ(batches, (QStringList{batchID(1), batchID(2), batchID(3)}));
    EXPECT_EQ(keys.size(), 3);
    for (const auto &pageRequest : h.service.requests("GET", changesPath))
        EXPECT_EQ(pageRequest.header("Idempotency-Key"), QByteArray("caller_key"));
}

TEST_F(DeliveryFeed, BrokenPageIsRefusedWhole) {
    QJsonArray fiftyOne;
    for (int i = 0; i < 51; ++i)
        fiftyOne.append(availableChange(i));
    auto badTarget = availableChange(3);
    auto presentation = badTarget["presentation"].toObject();
    presentation["target"] = QJsonObject{{"kind", "channel_thread"}, {"channelThreadId", "channel_thread_01"},
                                         {"communicationId", "communication_0001"}};
    badTarget["presentation"] = presentation;
    auto with = [](QJsonObject object, const QString &name, const QJsonValue &value) {
        object[name] = value;
        return object;
    };
    const QJsonObject good = page(1, {availableChange(1)});
    struct Case {
        const char *name;
        QJsonObject data;
    };
    const QList<Case> cases = {
        {"51 changes", page(1, fiftyOne)},
        {"expires now", with(good, "expiresAt", "2026-01-01T00:00:00Z")},
        {"expired", with(good, "expiresAt", earlier)},
        {"unreadable expiry", with(good, "expiresAt", "2026-01-01")},
        {"third change has a bad target", page(1, {availableChange(1), availableChange(2), badTarget})},
        {"change not an object", page(1, {availableChange(1), "x"})},
        {"changes not an array", with(good, "changes", QJsonObject())},
        {"sixth member", with(good, "extra", 1)},
        {"member missing", [&] { auto o = good; o.remove("nextCursor"); return o; }()},
        {"cursor of 42", with(good, "nextCursor", QString(42, QLatin1Char('c')))},
        {"cursor needing escapes", with(good, "nextCursor", QString(42, QLatin1Char('c')) + "&")},
        {"cursor a number", with(good, "nextCursor", 5)},
        {"short batch", with(good, "batchId", "batch")},
        {"receipt of 44", with(good, "receiptProof", QString(44, QLatin1Char('p')))},
        // Half a surrogate pair (sent as its escape) in a value with a fixed pattern.
        {"batch with half a pair", with(good, "batchId", batchID(1) + QChar(0xd800))},
        {"expiry with half a pair", with(good, "expiresAt", later + QChar(0xdc00))},
        {"cursor with half a pair", with(good, "nextCursor", QString(42, QLatin1Char('c')) + QChar(0xd800))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        h.service.answer("GET", changesPath, pageAnswer(c.data));
        EXPECT_EQ(deliveryFailure(drain()), refused);
    }
    EXPECT_TRUE(h.applied.isEmpty());
    EXPECT_EQ(h.service.requestCount("POST", acknowledgmentsPath), 0);
}

TEST_F(DeliveryFeed, ExpiredCursorEndsTheDrainOnlyAfterTheFirstPage) {
    const auto invalidCursor = Answer::json(410, R"({"error":{"code":"invalid_cursor"}})");
    h.service.answerInTurn("GET", changesPath, {pageAnswer(page(1, {availableChange(1)}, cursorText(1))), invalidCursor});
    EXPECT_TRUE(drain().succeeded());
    EXPECT_EQ(h.applied.size(), 1);
    EXPECT_EQ(h.service.requestCount("POST", acknowledgmentsPath), 1);

    h.service.answer("GET", changesPath, invalidCursor);
    EXPECT_EQ(deliveryFailure(drain()), NotificationDeliveryFailure::expiredCursor("expected"));
}

TEST_F(DeliveryFeed, LoopingCursorIsRefusedAfterThePageWasConfirmed) {
    h.service.answerInTurn("GET", changesPath, {pageAnswer(page(1, {}, cursorText(1))),
                                                pageAnswer(page(2, {}, cursorText(1)))});
    EXPECT_EQ(deliveryFailure(drain()), refused);
    EXPECT_EQ(h.applied.size(), 2);
    EXPECT_EQ(h.service.requestCount("POST", acknowledgmentsPath), 2);
    EXPECT_EQ(h.service.requestCount("GET", changesPath), 2);
}

TEST_F(DeliveryFeed, AcknowledgmentMustNameThisReceiverAndBatch) {
    const auto acknowledged = [](QJsonObject acknowledgment, QJsonObject extra = {}) {
        QJsonObject data{{"acknowledgment", acknowledgment}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            data.insert(it.key(), it.value());
        return Answer::json(200, envelope("notification_delivery_acknowledged.v2", data));
    };
    const QList<Answer> answers = {
        acknowledged({{"receiverId", receiverID}, {"batchId", batchID(2)}}),
        acknowledged({{"receiverId", "rcv_0123456789ABCDEX"}, {"batchId", batchID(1)}}),
        acknowledged({{"receiverId", receiverID}, {"batchId", batchID(1)}}, {{"more", 1}}),
        acknowledged({{"batchId", batchID(1)}}),
    };
    h.service.answer("GET", changesPath, pageAnswer(page(1, {}, cursorText(1))));
    for (const auto &answer : answers) {
        h.service.answer("POST", acknowledgmentsPath, answer);
        EXPECT_EQ(deliveryFailure(drain()), refused);
    }
    EXPECT_EQ(h.service.requestCount("GET", changesPath), answers.size()); // never a next page

    // Members beside the two are not read.
    h.service.answer("GET", changesPath, pageAnswer(page(1, {})));
    h.service.answer("POST", acknowledgmentsPath,
                     acknowledged({{"receiverId", receiverID}, {"batchId", batchID(1)}, {"at", "now"}}));
    EXPECT_TRUE(drain().succeeded());
}

TEST_F(DeliveryFeed, ChangedCredentialStopsTheDrain) {
    h.service.answerInTurn("GET", changesPath, {pageAnswer(page(1, {}, cursorText(1))), pageAnswer(page(2, {}))});

    // Renewed after the page was read: nothing is applied.
    h.duringCredential = [&](int call) {
        if (call == 2)
            h.credential.expiresAt += 1;
    };
    EXPECT_EQ(deliveryFailure(drain()), NotificationDeliveryFailure::credential("expected"));
    EXPECT_TRUE(h.applied.isEmpty());
    EXPECT_EQ(h.service.requestCount("POST", acknowledgmentsPath), 0);

    // Renewed between two pages: the first stays applied and confirmed, the second is not fetched.
    h.service.clearRequests();
    h.service.answerInTurn("GET", changesPath, {pageAnswer(page(1, {}, cursorText(1))), pageAnswer(page(2, {}))});
    h.duringCredential = nullptr;
    h.duringApply = [&] { h.credential.refreshProof = QString(43, QLatin1Char('R')); };
    worker = h.makeWorker();
    const auto authority = h.credential;
    EXPECT_EQ(deliveryFailure(test::run(worker->drain(receiverPath, authority, headers, {}))),
              NotificationDeliveryFailure::credential("expected"));
    EXPECT_EQ(h.applied.size(), 1);
    EXPECT_EQ(h.service.requestCount("POST", acknowledgmentsPath), 1);
    EXPECT_EQ(h.service.requestCount("GET", changesPath), 1);
}

TEST_F(DeliveryFeed, FailedApplyIsNotAcknowledged) {
    h.service.answer("GET", changesPath, pageAnswer(page(1, {availableChange(1)})));
    h.duringApply = [] { throw PlatformError(5, "presenter failed"); };
    const auto outcome = drain();
    ASSERT_TRUE(test::failureAs<PlatformError>(outcome));
    EXPECT_EQ(test::failureAs<PlatformError>(outcome)->code(), 5);
    EXPECT_EQ(h.service.requestCount("POST", acknowledgmentsPath), 0);
}

// The service reads the acknowledgment on the connection the page came on, then
// closes it without answering: the acknowledgment arrives once and the drain fails
// as a connection failure (the supervisor's next pass acknowledges again).
TEST_F(DeliveryFeed, AcknowledgmentOnAClosedConnectionIsSentOnce) {
    h.service.answer("GET", changesPath, pageAnswer(page(1, {availableChange(1)})));
    h.service.answer("POST", acknowledgmentsPath, testservice::Answer::dropped());
    const auto outcome = drain();
    const auto failure = test::failureAs<http::HttpClientError>(outcome);
    ASSERT_TRUE(failure) << failureText(outcome);
    EXPECT_EQ(failure->kind(), http::HttpClientError::Kind::connection);
    test::spin(std::chrono::milliseconds(300)); // time for a copy sent late
    const auto acknowledgments = h.service.requests("POST", acknowledgmentsPath);
    ASSERT_EQ(acknowledgments.size(), 1);
    EXPECT_EQ(acknowledgments[0].clientPort, h.service.requests("GET", changesPath).value(0).clientPort);
}

TEST_F(DeliveryFeed, CancellationIsNoticedBeforeTheAcknowledgment) {
    h.service.answer("GET", changesPath, pageAnswer(page(1, {availableChange(1)})));
    CancellationSource source;
    h.duringApply = [&] { source.cancel(); };
    EXPECT_TRUE(test::failureAs<CancellationError>(drain(source.token())));
    EXPECT_EQ(h.applied.size(), 1);
    EXPECT_EQ(h.service.requestCount("POST", acknowledgmentsPath), 0);

    // A drain of a cancelled run asks for nothing at all.
    h.service.clearRequests();
    EXPECT_TRUE(test::failureAs<CancellationError>(drain(source.token())));
    EXPECT_TRUE(h.service.requests().isEmpty());
}

} // namespace
