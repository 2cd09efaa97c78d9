#include "WorkerHarness.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace ombrix;
using namespace ombrix::workertest;
using namespace std::chrono_literals;

namespace {

using Kind = NotificationDeliveryFailure::Kind;

QJsonObject jsonBody(const testservice::RecordedRequest &request) {
    return QJsonDocument::fromJson(request.body).object();
}

class LiveStream : public ::testing::Test {
protected:
    void SetUp() override {
        h.service.answer("POST", sessionsPath, sessionAnswer());
        h.service.answer("GET", changesPath, pageAnswer(page(1, {})));
        h.service.handle("POST", acknowledgmentsPath, acknowledgeEverything());
        h.service.handle("POST", heartbeatsPath, answerHeartbeats());
        h.service.answer("GET", streamPath, streamAnswer(feed));
    }

    Outcome<void> attempt() {
        auto worker = h.makeWorker();
        return test::run(worker->synchronizeDirect(h.onReady(), {}));
    }

    Harness h;
    std::shared_ptr<StreamFeed> feed = std::make_shared<StreamFeed>();
};

TEST_F(LiveStream, FullAttemptSendsExactlyTheExpectedRequests) {
    h.service.answerInTurn("GET", changesPath,
                           {pageAnswer(page(1, {availableChange(1)})),
                            pageAnswer(page(2, {availableChange(2), availableChange(3)}))});
    QList<int> readyCallsAtApply;
    h.duringApply = [&] { readyCallsAtApply << h.readyCalls; };
    for (const auto &line : {readyEvent(), hintEvent(), heartbeatEvent(), closedEvent()})
        feed->pushLine(line);

    const auto outcome = attempt();

    EXPECT_EQ(deliveryFailure(outcome), NotificationDeliveryFailure::transport(503, "expected"));
    EXPECT_EQ(h.readyCalls, 1);
    EXPECT_EQ(readyCallsAtApply, (QList<int>{0, 1})); // told only after the first drain
    ASSERT_EQ(h.applied.size(), 2);
    EXPECT_EQ(h.applied[0].size(), 1);
    EXPECT_EQ(h.applied[1].size(), 2);
    EXPECT_EQ(h.applied[1][1].notificationID, QStringLiteral("notification_000003"));

    const QString base = receiverPath;
    EXPECT_EQ(h.traffic(), (QStringList{"POST " + base + "/worker-sessions", "GET " + base + "/stream",
                                        "GET " + base + "/delivery-changes", "POST " + base + "/delivery-acknowledgments",
                                        "GET " + base + "/delivery-changes", "POST " + base + "/delivery-acknowledgments",
                                        "POST " + base + "/streams/connection_000001/heartbeats"}));

    const auto requests = h.service.requests();
    const QByteArray bearer = ("Bearer " + accessToken).toUtf8();

    // The stream variant of the worker session: a hyphenated key of 43 characters, no body.
    const auto &opening = requests[0];
    EXPECT_EQ(opening.header("Accept"), QByteArray("application/json"));
    EXPECT_EQ(opening.header("Ombrix-Receiver-Refresh"), refreshProof.toUtf8());
    EXPECT_TRUE(QRegularExpression("^worker_[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$")
                    .match(QString::fromUtf8(opening.header("Idempotency-Key").value_or("")))
                    .hasMatch());
    EXPECT_FALSE(opening.header("Content-Type"));
    EXPECT_FALSE(opening.header("Authorization"));
    EXPECT_TRUE(opening.body.isEmpty());

    const auto &stream = requests[1];
    EXPECT_EQ(stream.header("Accept"), QByteArray("text/event-stream"));
    EXPECT_EQ(stream.header("Authorization"), bearer);
    EXPECT_EQ(stream.serverName, QByteArray("ombrix.test"));

    for (int i : {2, 4}) {
        const auto &pageRequest = requests[i];
        EXPECT_EQ(pageRequest.query, QByteArray("limit=50"));
        EXPECT_EQ(pageRequest.header("Accept"), QByteArray("application/json"));
        EXPECT_EQ(pageRequest.header("Authorization"), bearer);
        EXPECT_EQ(pageRequest.header("Ombrix-Notification-Connection"), QByteArray("connection_000001"));
        EXPECT_EQ(pageRequest.header("Ombrix-Notification-Generation"), QByteArray("42"));
        EXPECT_FALSE(pageRequest.header("Idempotency-Key"));
    }
    QSet<QByteArray> receiptKeys;
    for (int i : {3, 5}) {
        const auto &acknowledgment = requests[i];
        EXPECT_EQ(acknowledgment.header("Content-Type"), QByteArray("application/json"));
        EXPECT_EQ(acknowledgment.header("Authorization"), bearer);
        EXPECT_EQ(acknowledgment.header("Ombrix-Notification-Generation"), QByteArray("42"));
        const auto key = acknowledgment.header("Idempotency-Key").value_or("");
        EXPECT_TRUE(QRegularExpression("^receipt_[0-9A-F]{32}$").match(QString::fromUtf8(key)).hasMatch());
        receiptKeys.insert(key);
        EXPECT_EQ(jsonBody(acknowledgment),
                  (QJsonObject{{"batchId", batchID(i == 3 ? 1 : 2)}, {"receiptProof", receiptProof}}));
        EXPECT_FALSE(acknowledgment.body.contains(' ')); // compact
    }
    EXPECT_EQ(receiptKeys.size(), 2);

    const auto &heartbeat = requests[6];
    EXPECT_EQ(heartbeat.header("Authorization"), bearer);
    EXPECT_EQ(heartbeat.header("Content-Type"), QByteArray("application/json"));
    EXPECT_EQ(jsonBody(heartbeat), (QJsonObject{{"generation", "42"}, {"heartbeatId", "heartbeat_0000001"}}));
}

// How a stream ends, given the lines the service sends (then a clean end of the
// body). The service closing a stream once it is ready is its ordinary end;
// before that, and ending without a "closed" event, are faults.
struct StreamCase {
    const char *name;
    QList<QByteArray> bytes;  // pushed as they are
    std::optional<NotificationDeliveryFailure> failure; // nullopt: the JSON reader's error
    int readyCalls;
    // The service closed it once it was ready: the stream's ordinary end, no fault.
    bool ordinaryEnd = false;
};

QByteArray paddedReady(qsizetype lineBytes) {
    const QByteArray shortest = event({{"type", "ready"}, {"receiverId", receiverID},
                                       {"connectionId", "connection_000001"}, {"generation", "42"}, {"pad", ""}});
    QJsonObject members{{"type", "ready"}, {"receiverId", receiverID}, {"connectionId", "connection_000001"},
                        {"generation", "42"}, {"pad", QString(lineBytes - shortest.size(), QLatin1Char('x'))}};
    const QByteArray line = event(members);
    EXPECT_EQ(line.size(), lineBytes);
    return line + '\n';
}

const NotificationDeliveryFailure closed = NotificationDeliveryFailure::transport(503, "expected");
const NotificationDeliveryFailure refused = NotificationDeliveryFailure::response("expected");

TEST_F(LiveStream, EndsAsEachLineOfTheServiceDemands) {
    const QList<StreamCase> cases = {
        {"end of body after ready", {readyEvent() + '\n'}, closed, 1},
        {"closed before ready", {closedEvent() + '\n'}, closed, 0},
        {"empty lines are skipped", {"\n\n" + readyEvent() + "\n\n" + closedEvent() + '\n'}, closed, 1, true},
        {"event split over chunks", {readyEvent().left(10), readyEvent().mid(10) + '\n', closedEvent() + '\n'},
         closed, 1, true},
        {"comment line", {": keep-alive\n"}, refused, 0},
        {"data without space", {"data:" + readyEvent().mid(6) + '\n'}, refused, 0},
        {"event field", {"event: ready\n"}, refused, 0},
        {"CR LF line ends", {readyEvent() + "\r\n\r\n" + closedEvent() + "\r\n"}, refused, 1},
        {"line of 2,048 bytes", {paddedReady(2048), closedEvent() + '\n'}, closed, 1, true},
        {"line of 2,049 bytes", {paddedReady(2049)}, refused, 0},
        {"endless line", {QByteArray(100'000, 'x')}, refused, 0},
        {"not JSON", {"data: {nope\n"}, std::nullopt, 0},
        {"not an object", {"data: [1]\n"}, refused, 0},
        {"wrong version", {"data: {\"version\":\"v0\",\"type\":\"closed\"}\n"}, refused, 0},
        {"generation 0", {readyEvent("0") + '\n'}, refused, 0},
        {"generation with leading zero", {readyEvent("042") + '\n'}, refused, 0},
        {"generation with plus sign", {readyEvent("+42") + '\n'}, refused, 0},
        {"generation of 2^64", {readyEvent("18446744073709551616") + '\n'}, refused, 0},
        {"generation of 2^64 - 1", {readyEvent("18446744073709551615") + '\n'}, closed, 1},
        {"ready for another receiver",
         {event({{"type", "ready"}, {"receiverId", "rcv_0123456789ABCDEf"}, {"connectionId", "connection_000001"},
                 {"generation", "42"}}) + '\n'},
         refused, 0},
        {"ready with a short connection", {event({{"type", "ready"}, {"receiverId", receiverID},
                                                  {"connectionId", "short"}, {"generation", "42"}}) + '\n'},
         refused, 0},
        {"second ready", {readyEvent() + '\n' + readyEvent() + '\n'}, refused, 1},
        {"hint before ready", {hintEvent() + '\n'}, refused, 0},
        {"hint of another generation", {readyEvent() + '\n' + hintEvent("43") + '\n'}, refused, 1},
        {"unknown type", {readyEvent() + '\n' + event({{"type", "ping"}, {"generation", "42"}}) + '\n'}, refused, 1},
        {"no type", {readyEvent() + '\n' + event({{"generation", "42"}}) + '\n'}, refused, 1},
        {"heartbeat with bad identifier",
         {readyEvent() + '\n' + event({{"type", "heartbeat"}, {"generation", "42"}, {"heartbeatId", "hb"}}) + '\n'},
         refused, 1},
        {"closed after ready", {readyEvent() + '\n' + closedEvent() + '\n'}, closed, 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto caseFeed = std::make_shared<StreamFeed>();
        h.service.answer("GET", streamPath, streamAnswer(caseFeed));
        h.readyCalls = 0;
        for (const auto &bytes : c.bytes)
            caseFeed->push(bytes);
        caseFeed->close();

        const auto outcome = attempt();

        if (c.failure) {
            const auto failure = deliveryFailure(outcome);
            EXPECT_EQ(failure, c.failure);
            if (failure) {
                EXPECT_EQ(failure->ordinaryEnd(), c.ordinaryEnd);
            }
        } else
            EXPECT_TRUE(test::failureAs<JsonReadError>(outcome));
        EXPECT_EQ(h.readyCalls, c.readyCalls);
    }
}


TEST_F(LiveStream, HeadIsCheckedBeforeAnyEvent) {
    struct HeadCase {
        const char *name;
        Answer answer;
        NotificationDeliveryFailure failure;
    };
    const QList<HeadCase> cases = {
        {"401", Answer::json(401, R"({"error":{"code":"unauthorized"}})"),
         NotificationDeliveryFailure::transport(401, "expected")},
        {"403", Answer::json(403, "{}"), NotificationDeliveryFailure::transport(403, "expected")},
        {"busy, with an HTML body", Answer::json(503, "<html>busy</html>").withHeader("Retry-After", "30"),
         NotificationDeliveryFailure::transport(503, "expected").withRetryAfter(30)},
        {"too many requests", Answer::json(429, "").withHeader("Retry-After", "Thu, 01 Jan 2026 00:02:00 GMT"),
         NotificationDeliveryFailure::transport(429, "expected").withRetryAfter(120)},
        {"redirect", Answer::redirect("https://elsewhere.test/stream"),
         NotificationDeliveryFailure::transport(302, "expected")},
        {"JSON content",
         Answer::streamed(std::make_shared<StreamFeed>(), "application/json").withHeader("Cache-Control", "no-store"),
         refused},
        {"no no-store",
         Answer::streamed(std::make_shared<StreamFeed>(), "text/event-stream").withHeader("Cache-Control", "no-cache"),
         refused},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        h.service.answer("GET", streamPath, c.answer);
        h.service.clearRequests();
        const auto outcome = attempt();
        const auto failure = deliveryFailure(outcome);
        EXPECT_EQ(failure, c.failure);
        if (failure) {
            EXPECT_EQ(failure->retryAfter(), c.failure.retryAfter());
        }
        EXPECT_EQ(h.service.requestCount("GET", changesPath), 0);
    }
    EXPECT_EQ(h.readyCalls, 0);
}

// A failure says which call and which rule, in fixed words, whatever the service sent.
TEST_F(LiveStream, EachFailureNamesItsCallAndRule) {
    QJsonObject badChange = availableChange(1);
    badChange["notificationId"] = "short";
    const struct {
        const char *name;
        std::function<void()> arrange;
        QString reason;
    } cases[] = {
        {"refused worker session",
         [&] { h.service.answer("POST", sessionsPath, Answer::json(403, R"({"error":{"code":"forbidden"}})")); },
         "worker session: the service refused the receiver"},
        {"failing worker session", [&] { h.service.answer("POST", sessionsPath, Answer::json(500, "{}")); },
         "worker session: answer status not 200"},
        {"busy worker session", [&] { h.service.answer("POST", sessionsPath, Answer::json(503, "{}")); },
         "worker session: answer status 429 or 503 (busy)"},
        {"closed event",
         [&] {
             feed->pushLine(readyEvent());
             feed->pushLine(closedEvent());
         },
         "stream: closed by the service"},
        {"end of the body",
         [&] {
             feed->pushLine(readyEvent());
             feed->close();
         },
         "stream: ended without a closed event"},
        {"a change breaking a rule",
         [&] {
             h.service.answer("GET", changesPath, pageAnswer(page(1, {badChange})));
             feed->pushLine(readyEvent());
         },
         "delivery page: change notificationId"},
        {"a page of another schema",
         [&] {
             h.service.answer("GET", changesPath,
                              Answer::json(200, envelope("notification_delivery_changes.v1", page(1, {}))));
             feed->pushLine(readyEvent());
         },
         "delivery page: envelope schema not the expected one"},
        {"a refused acknowledgment",
         [&] {
             h.service.answer("POST", acknowledgmentsPath, Answer::json(500, "{}"));
             feed->pushLine(readyEvent());
         },
         "acknowledgment: answer status not 200"},
        {"a stray event", [&] { feed->pushLine(hintEvent()); }, "stream: event before ready"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        feed = std::make_shared<StreamFeed>();
        SetUp();
        c.arrange();
        const auto failure = deliveryFailure(attempt());
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->reason(), c.reason);
    }
}

TEST_F(LiveStream, RefusedWorkerSessionRejectsTheReceiver) {
    for (int status : {401, 403}) {
        h.service.answer("POST", sessionsPath, Answer::json(status, R"({"error":{"code":"forbidden"}})"));
        EXPECT_EQ(deliveryFailure(attempt()), NotificationDeliveryFailure::receiverRejected(status, "expected"));
    }
    h.service.answer("POST", sessionsPath, Answer::json(500, "{}"));
    EXPECT_EQ(deliveryFailure(attempt()), NotificationDeliveryFailure::transport(500, "expected"));
    EXPECT_EQ(h.service.requestCount("GET", streamPath), 0);
}

TEST_F(LiveStream, FailedFirstDrainIsNotReportedAsReady) {
    h.service.answer("GET", changesPath, Answer::json(500, R"({"error":{"code":"internal"}})"));
    feed->pushLine(readyEvent());
    EXPECT_EQ(deliveryFailure(attempt()), NotificationDeliveryFailure::transport(500, "expected"));
    EXPECT_EQ(h.readyCalls, 0);
}

TEST_F(LiveStream, HeartbeatAnswerForAnotherConnectionEndsTheStream) {
    h.service.answer("POST", heartbeatsPath,
                     Answer::json(200, envelope("linux_notification_heartbeat.v1",
                                                {{"connectionId", "connection_000002"}, {"generation", "42"}})));
    feed->pushLine(readyEvent());
    feed->pushLine(heartbeatEvent());
    feed->pushLine(closedEvent());
    EXPECT_EQ(deliveryFailure(attempt()), refused);
}

TEST_F(LiveStream, RenewedCredentialEndsTheStreamAtTheNextEvent) {
    feed->pushLine(readyEvent());
    feed->pushLine(hintEvent());
    h.duringApply = [&] { h.credential.authorizationRevision = QStringLiteral("8"); };
    EXPECT_EQ(deliveryFailure(attempt()), refused);
    EXPECT_EQ(h.applied.size(), 1); // the hint was never drained
    EXPECT_EQ(h.service.requestCount("GET", changesPath), 1);

    // The next attempt opens its session with the renewed credential.
    h.service.answer("POST", sessionsPath, sessionAnswer(QJsonObject{
                                               {"receiverId", receiverID}, {"accessToken", accessToken},
                                               {"expiresAt", later}, {"authorizationRevision", "8"}}));
    h.duringApply = nullptr;
    auto next = std::make_shared<StreamFeed>();
    h.service.answer("GET", streamPath, streamAnswer(next));
    next->pushLine(readyEvent());
    next->pushLine(closedEvent());
    EXPECT_EQ(deliveryFailure(attempt()), closed);
    EXPECT_EQ(h.readyCalls, 2);
}

TEST_F(LiveStream, CancellationWhileIdleEndsAtOnceAndDropsTheConnection) {
    feed->pushLine(readyEvent());
    auto worker = h.makeWorker();
    CancellationSource source;
    auto holding = worker->synchronizeDirect(h.onReady(), source.token());
    ASSERT_TRUE(test::spinUntil([&] { return h.readyCalls == 1; }));
    source.cancel();
    const auto outcome = test::run(std::move(holding), 2s);
    EXPECT_TRUE(test::failureAs<CancellationError>(outcome));
    // The connection is gone: what the service writes next finds no reader.
    EXPECT_TRUE(test::spinUntil(
        [&] {
            feed->pushLine(heartbeatEvent());
            return feed->isFinished();
        },
        5s));
    EXPECT_EQ(h.service.requestCount("POST", heartbeatsPath), 0);
}

TEST_F(LiveStream, BrokenConnectionIsTheClientsError) {
    feed->pushLine(readyEvent());
    auto worker = h.makeWorker();
    auto holding = worker->synchronizeDirect(h.onReady(), {});
    ASSERT_TRUE(test::spinUntil([&] { return h.readyCalls == 1; }));
    feed->drop();
    const auto outcome = test::run(std::move(holding), 5s);
    EXPECT_TRUE(test::failureAs<http::HttpClientError>(outcome));
    EXPECT_EQ(h.readyCalls, 1);
}

} // namespace
