// The fake service behaves like the real one where the applet relies on it:
// the whole road from pairing to an acknowledged change, the refusals, the
// refresh replay, paging and heartbeats. Spoken to over real TLS.

#include "FakeOmbrixService.h"
#include "core/Clock.h"
#include "core/Uuid.h"
#include "delivery/NotificationDeliveryWorker.h"
#include "protocol/http/QtHttpClient.h"
#include "support/Sync.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace ombrix;
using namespace ombrix::http;
using namespace std::chrono_literals;
using testservice::FakeOmbrixService;

namespace {

void add(HeaderList &headers, const QByteArray &name, const QByteArray &value) {
    headers.append(qMakePair(name, value));
}

struct Reply {
    int status = 0;
    QJsonObject json;
    QJsonObject data;
    ResponseHead head;
    QString code() const { return json.value("error").toObject().value("code").toString(); }
};

class FakeOmbrixServiceTest : public ::testing::Test {
protected:
    explicit FakeOmbrixServiceTest(FakeOmbrixService::Options options = {}) : service(options) {}

    Reply call(QByteArray method, const QString &path, HeaderList headers = {},
               std::optional<QByteArray> body = std::nullopt) {
        Request request;
        request.url = QUrl(service.origin() + path);
        request.method = method;
        request.headers = std::move(headers);
        request.body = std::move(body);
        if (request.body)
            request.setHeader("Content-Type", "application/json");
        auto outcome = test::run(session->send(request, 1 << 20, {}));
        if (auto error = test::failureAs<HttpClientError>(outcome))
            ADD_FAILURE() << "call failed: " << error->what();
        else if (!outcome.succeeded())
            ADD_FAILURE() << "call failed";
        Reply reply;
        if (!outcome.succeeded())
            return reply;
        const Response response = outcome.get();
        reply.status = response.status;
        reply.head = response;
        reply.json = QJsonDocument::fromJson(response.body).object();
        reply.data = reply.json.value("data").toObject();
        return reply;
    }

    struct Receiver {
        QString id, path, refreshProof, token;
    };

    // Pairs, approves and activates a receiver, and opens a worker session for it.
    Receiver pairedReceiver() {
        const auto started = call("POST", "/api/v2/notification-applet/pairing/start", {},
                                  R"({"appInstallationId":")" + newUuid().toLatin1() + R"("})");
        EXPECT_EQ(started.status, 200);
        const QString reference = started.data.value("reference").toString();
        const QByteArray proof = started.data.value("proof").toString().toLatin1();
        const QByteArray claimBody = R"({"reference":")" + reference.toLatin1() + R"("})";
        const HeaderList pairingProof{{"Ombrix-Applet-Pairing-Proof", proof}};

        EXPECT_EQ(call("POST", "/api/v2/notification-applet/pairing/claim", pairingProof, claimBody)
                      .data.value("status"),
                  "pending");
        EXPECT_EQ(service.approve(started.data.value("approvalURL").toString()), reference);
        const auto claimed = call("POST", "/api/v2/notification-applet/pairing/claim", pairingProof, claimBody);
        EXPECT_EQ(claimed.data.value("status"), "approved");
        const QJsonObject activation = claimed.data.value("activation").toObject();

        Receiver receiver;
        receiver.id = activation.value("receiverId").toString();
        receiver.path = "/api/v2/notification-receivers/" + receiver.id;
        HeaderList activationHeaders;
        add(activationHeaders, "Ombrix-Receiver-Activation", activation.value("proof").toString().toLatin1());
        add(activationHeaders, "Idempotency-Key", reference.toLatin1());
        const auto activated = call("POST", receiver.path + "/activation", activationHeaders);
        EXPECT_EQ(activated.status, 200);
        EXPECT_EQ(activated.json.value("meta").toObject().value("schema"), "notification_receiver_activated.v1");
        EXPECT_EQ(activated.head.header("cache-control"), "no-store");
        receiver.refreshProof = QString::fromLatin1(activated.head.header("Ombrix-Receiver-Refresh").value_or(""));
        EXPECT_EQ(receiver.refreshProof.size(), 43);
        // The same activation again (a retry) gets the same credential.
        const auto repeated = call("POST", receiver.path + "/activation", activationHeaders);
        EXPECT_EQ(repeated.head.header("Ombrix-Receiver-Refresh"), receiver.refreshProof.toLatin1());

        receiver.token = openWorkerSession(receiver).data.value("workerSession").toObject()
                             .value("accessToken").toString();
        EXPECT_EQ(receiver.token.size(), 43);
        return receiver;
    }

    Reply openWorkerSession(const Receiver &receiver) {
        return call("POST", receiver.path + "/worker-sessions",
                    {{"Accept", "application/json"},
                     {"Ombrix-Receiver-Refresh", receiver.refreshProof.toLatin1()},
                     {"Idempotency-Key", "worker_" + newUuid().toLatin1()}});
    }

    static HeaderList bearer(const Receiver &receiver) {
        return {{"Accept", "application/json"}, {"Authorization", "Bearer " + receiver.token.toLatin1()}};
    }

    Reply acknowledge(const Receiver &receiver, const QJsonObject &page) {
        HeaderList headers = bearer(receiver);
        add(headers, "Idempotency-Key", "receipt_" + newUuidHex().toLatin1());
        const QJsonObject body{{"batchId", page.value("batchId")}, {"receiptProof", page.value("receiptProof")}};
        return call("POST", receiver.path + "/delivery-acknowledgments", headers,
                    QJsonDocument(body).toJson(QJsonDocument::Compact));
    }

    // The next whole line of a stream (without its line feed).
    static QJsonObject nextEvent(BodyStream &stream, QByteArray &buffer) {
        while (!buffer.contains('\n')) {
            auto chunk = test::run(stream.read({}), 5s);
            if (!chunk.succeeded() || chunk.get().isEmpty())
                return {};
            buffer += chunk.get();
        }
        const auto end = buffer.indexOf('\n');
        const QByteArray line = buffer.left(end);
        buffer.remove(0, end + 1);
        EXPECT_TRUE(line.startsWith("data: "));
        return QJsonDocument::fromJson(line.mid(6)).object();
    }

    static QCoro::Task<std::shared_ptr<BodyStream>> open(Session *session, Request request) {
        auto opening = session->open(std::move(request), {});
        std::shared_ptr<BodyStream> stream = co_await opening;
        co_return stream;
    }

    std::shared_ptr<BodyStream> openStream(const Receiver &receiver) {
        Request request;
        request.url = QUrl(service.origin() + receiver.path + "/stream");
        add(request.headers, "Accept", "text/event-stream");
        add(request.headers, "Authorization", "Bearer " + receiver.token.toLatin1());
        auto opened = test::run(open(session.get(), request));
        return opened.succeeded() ? opened.get() : nullptr;
    }

    FakeOmbrixService service;
    std::unique_ptr<QtHttpClient> client = service.server().makeClient();
    std::unique_ptr<Session> session = client->makeSession({12s, 20s});
};

class FakeOmbrixServiceHeartbeatTest : public FakeOmbrixServiceTest {
protected:
    static FakeOmbrixService::Options quickHeartbeats() {
        FakeOmbrixService::Options options;
        options.heartbeatInterval = 100ms;
        return options;
    }
    FakeOmbrixServiceHeartbeatTest() : FakeOmbrixServiceTest(quickHeartbeats()) {}
};

} // namespace

TEST_F(FakeOmbrixServiceTest, CarriesAMessageFromPairingToAcknowledgment) {
    const Receiver receiver = pairedReceiver();
    auto stream = openStream(receiver);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->head().mimeType(), "text/event-stream");
    EXPECT_EQ(stream->head().header("Cache-Control"), "no-store");
    QByteArray buffer;
    const QJsonObject ready = nextEvent(*stream, buffer);
    EXPECT_EQ(ready.value("version"), "linux-notification-stream.v1");
    EXPECT_EQ(ready.value("type"), "ready");
    EXPECT_EQ(ready.value("receiverId"), receiver.id);
    EXPECT_EQ(ready.value("generation"), "1");

    FakeOmbrixService::Message message;
    message.title = "Ada";
    message.body = "Lunch?";
    message.senderName = "Ada Lovelace";
    const QString notificationID = service.queueMessage(message);
    const QJsonObject hint = nextEvent(*stream, buffer);
    EXPECT_EQ(hint.value("type"), "delivery_hint");
    EXPECT_EQ(hint.value("generation"), "1");

    HeaderList headers = bearer(receiver);
    add(headers, "Ombrix-Notification-Connection", ready.value("connectionId").toString().toLatin1());
    add(headers, "Ombrix-Notification-Generation", "1");
    const auto page = call("GET", receiver.path + "/delivery-changes?limit=50", headers);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.json.value("meta").toObject().value("schema"), "notification_delivery_changes.v2");
    EXPECT_EQ(QStringList(page.data.keys()),
              QStringList({"batchId", "changes", "expiresAt", "nextCursor", "receiptProof"}));
    EXPECT_TRUE(page.data.value("nextCursor").isNull());
    const QJsonArray changes = page.data.value("changes").toArray();
    ASSERT_EQ(changes.size(), 1);
    const QJsonObject change = changes[0].toObject();
    EXPECT_EQ(change.value("notificationId"), notificationID);
    EXPECT_EQ(change.value("state"), "available");
    const QJsonObject presentation = change.value("presentation").toObject();
    EXPECT_EQ(presentation.value("title"), "Ada");
    EXPECT_EQ(presentation.value("sender").toObject().value("displayName"), "Ada Lovelace");

    const auto acknowledged = acknowledge(receiver, page.data);
    ASSERT_EQ(acknowledged.status, 200);
    EXPECT_EQ(acknowledged.data.value("acknowledgment").toObject().value("batchId"), page.data.value("batchId"));
    EXPECT_EQ(service.acknowledged(), QStringList{notificationID + ":1"});
    EXPECT_EQ(call("GET", receiver.path + "/delivery-changes?limit=50", bearer(receiver))
                  .data.value("changes").toArray().size(),
              0);

    // A withdrawal travels the same road; "closed" ends the stream cleanly.
    service.withdraw(notificationID);
    EXPECT_EQ(nextEvent(*stream, buffer).value("type"), "delivery_hint");
    const auto withdrawal = call("GET", receiver.path + "/delivery-changes?limit=50", bearer(receiver));
    EXPECT_EQ(withdrawal.data.value("changes").toArray()[0].toObject().value("state"), "withdrawn");
    service.closeStreams();
    EXPECT_EQ(nextEvent(*stream, buffer).value("type"), "closed");
    auto end = test::run(stream->read({}));
    ASSERT_TRUE(end.succeeded());
    EXPECT_TRUE(end.get().isEmpty());
}

TEST_F(FakeOmbrixServiceTest, RefusesWhatTheRealServiceRefuses) {
    const Receiver receiver = pairedReceiver();
    const auto page = call("GET", receiver.path + "/delivery-changes?limit=50", bearer(receiver));
    const QByteArray wrongProof(43, 'A');
    HeaderList staleConnection = bearer(receiver);
    add(staleConnection, "Ombrix-Notification-Connection", "conn_AAAAAAAAAAAAAAAAAAAAAAAA");
    add(staleConnection, "Ombrix-Notification-Generation", "1");
    HeaderList badReceipt = bearer(receiver);
    add(badReceipt, "Idempotency-Key", "receipt_" + newUuidHex().toLatin1());

    struct Case {
        const char *what;
        QByteArray method;
        QString path;
        HeaderList headers;
        std::optional<QByteArray> body;
        int status;
        QString code;
    };
    const QList<Case> cases{
        {"session with a wrong refresh proof", "POST", receiver.path + "/worker-sessions",
         {{"Accept", "application/json"}, {"Ombrix-Receiver-Refresh", wrongProof},
          {"Idempotency-Key", "worker_" + newUuid().toLatin1()}}, std::nullopt, 401, "invalid_refresh_proof"},
        {"session with a lower-case key", "POST", receiver.path + "/worker-sessions",
         {{"Accept", "application/json"}, {"Ombrix-Receiver-Refresh", receiver.refreshProof.toLatin1()},
          {"Idempotency-Key", "worker_" + newUuid().toLower().toLatin1()}}, std::nullopt, 400,
         "invalid_idempotency_key"},
        {"page with an unknown token", "GET", receiver.path + "/delivery-changes?limit=50",
         {{"Accept", "application/json"}, {"Authorization", "Bearer " + wrongProof}}, std::nullopt, 401,
         "invalid_token"},
        {"page for a stream that is not live", "GET", receiver.path + "/delivery-changes?limit=50",
         staleConnection, std::nullopt, 409, "stale_connection"},
        {"page with an unknown cursor", "GET",
         receiver.path + "/delivery-changes?limit=50&cursor=" + QString(43, QLatin1Char('c')), bearer(receiver),
         std::nullopt, 400, "invalid_cursor"},
        {"page without Accept", "GET", receiver.path + "/delivery-changes?limit=50",
         {{"Authorization", "Bearer " + receiver.token.toLatin1()}}, std::nullopt, 406, "not_acceptable"},
        {"acknowledgment with a wrong receipt", "POST", receiver.path + "/delivery-acknowledgments", badReceipt,
         R"({"batchId":")" + page.data.value("batchId").toString().toLatin1() + R"(","receiptProof":")"
             + wrongProof + R"("})",
         409, "invalid_receipt"},
        {"claim of an unknown pairing", "POST", "/api/v2/notification-applet/pairing/claim",
         {{"Ombrix-Applet-Pairing-Proof", wrongProof}}, R"({"reference":")" + wrongProof + R"("})", 404,
         "pairing_not_found"},
        {"start with a lower-case installation", "POST", "/api/v2/notification-applet/pairing/start", {},
         R"({"appInstallationId":")" + newUuid().toLower().toLatin1() + R"("})", 400, "invalid_request"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto reply = call(c.method, c.path, c.headers, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.code(), c.code);
    }
}

TEST_F(FakeOmbrixServiceTest, RefreshRotatesTheProofAndRepeatsItsAnswerForTheSameKey) {
    Receiver receiver = pairedReceiver();
    const QByteArray key = "applet_refresh_" + newUuidHex().toLatin1();
    const HeaderList headers{{"Accept", "application/json"},
                             {"Ombrix-Receiver-Refresh", receiver.refreshProof.toLatin1()},
                             {"Idempotency-Key", key}};
    const auto first = call("POST", receiver.path + "/refresh", headers);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.json.value("meta").toObject().value("schema"), "notification_receiver_refreshed.v1");
    EXPECT_EQ(first.json.value("meta").toObject().value("authorizationRevision"), "2");
    const auto newProof = first.head.header("Ombrix-Receiver-Refresh");
    ASSERT_TRUE(newProof);
    EXPECT_NE(*newProof, receiver.refreshProof.toLatin1());

    // The answer was lost: the same key with the old proof gets the same answer.
    EXPECT_EQ(call("POST", receiver.path + "/refresh", headers).head.header("Ombrix-Receiver-Refresh"), newProof);
    // A new key with the old proof, and a session with the old proof, are refused.
    HeaderList otherKey = headers;
    otherKey[2].second = "applet_refresh_" + newUuidHex().toLatin1();
    EXPECT_EQ(call("POST", receiver.path + "/refresh", otherKey).status, 401);
    EXPECT_EQ(openWorkerSession(receiver).status, 401);
    receiver.refreshProof = QString::fromLatin1(*newProof);
    const auto session = openWorkerSession(receiver);
    EXPECT_EQ(session.status, 200);
    EXPECT_EQ(session.data.value("workerSession").toObject().value("authorizationRevision"), "2");

    service.revoke();
    EXPECT_EQ(openWorkerSession(receiver).status, 401);
}

TEST_F(FakeOmbrixServiceTest, FeedComesInPagesOfAtMostFiftyLinkedByCursors) {
    const Receiver receiver = pairedReceiver();
    for (int i = 0; i < 120; ++i) {
        FakeOmbrixService::Message message;
        message.title = QStringLiteral("Message %1").arg(i);
        service.queueMessage(message, false);
    }
    QString cursor;
    QList<int> sizes;
    for (int pages = 0; pages < 5; ++pages) {
        const auto page = call("GET", receiver.path + "/delivery-changes?limit=50"
                                          + (cursor.isEmpty() ? QString() : "&cursor=" + cursor),
                               bearer(receiver));
        ASSERT_EQ(page.status, 200);
        sizes.append(int(page.data.value("changes").toArray().size()));
        ASSERT_EQ(acknowledge(receiver, page.data).status, 200);
        if (page.data.value("nextCursor").isNull())
            break;
        cursor = page.data.value("nextCursor").toString();
        EXPECT_EQ(cursor.size(), 43);
    }
    EXPECT_EQ(sizes, QList<int>({50, 50, 20}));
    EXPECT_EQ(service.acknowledged().size(), 120);
    EXPECT_EQ(service.receivers().value(0).pendingChanges, 0);
}

TEST_F(FakeOmbrixServiceHeartbeatTest, HeartbeatIsAnsweredOnce) {
    const Receiver receiver = pairedReceiver();
    auto stream = openStream(receiver);
    ASSERT_TRUE(stream);
    QByteArray buffer;
    const QJsonObject ready = nextEvent(*stream, buffer);
    const QJsonObject heartbeat = nextEvent(*stream, buffer);
    ASSERT_EQ(heartbeat.value("type"), "heartbeat");
    EXPECT_EQ(heartbeat.value("generation"), "1");

    const QString path = receiver.path + "/streams/" + ready.value("connectionId").toString() + "/heartbeats";
    const QJsonObject body{{"generation", "1"}, {"heartbeatId", heartbeat.value("heartbeatId")}};
    const QByteArray bytes = QJsonDocument(body).toJson(QJsonDocument::Compact);
    const auto answered = call("POST", path, bearer(receiver), bytes);
    ASSERT_EQ(answered.status, 200);
    EXPECT_EQ(answered.json.value("meta").toObject().value("schema"), "linux_notification_heartbeat.v1");
    EXPECT_EQ(answered.data.value("connectionId"), ready.value("connectionId"));
    EXPECT_EQ(answered.data.value("generation"), "1");
    EXPECT_EQ(call("POST", path, bearer(receiver), bytes).status, 409);
    EXPECT_EQ(service.receivers().value(0).heartbeatsAnswered, 1);
}

namespace {

QCoro::Task<void> holdLiveDelivery(NotificationDeliveryWorker *worker, ReadyCallback onReady,
                                   CancellationToken token, std::optional<Outcome<void>> *out) {
    try {
        auto running = worker->synchronizeDirect(std::move(onReady), std::move(token));
        co_await running;
        out->emplace(Outcome<void>::success());
    } catch (...) {
        out->emplace(Outcome<void>::failure(std::current_exception()));
    }
}

} // namespace

// The applet's own delivery worker, against the fake: ready, a hinted message
// applied and acknowledged, heartbeats answered.
TEST_F(FakeOmbrixServiceHeartbeatTest, DeliveryWorkerReceivesAMessageLive) {
    const Receiver receiver = pairedReceiver();
    const auto summary = service.receivers().value(0);
    const NotificationWorkerCredential credential{
        receiver.id, receiver.refreshProof, summary.authorizationRevision,
        QDateTime::fromString(summary.expiresAt, Qt::ISODateWithMs).toMSecsSinceEpoch() / 1000.0};
    SystemClock clock;
    QList<NotificationDeliveryChange> applied;
    bool ready = false;
    NotificationDeliveryWorker worker(
        *client, clock, QUrl(service.origin()),
        [credential](CancellationToken) -> QCoro::Task<NotificationWorkerCredential> { co_return credential; },
        [&applied](QString, QList<NotificationDeliveryChange> changes, CancellationToken) -> QCoro::Task<void> {
            applied += changes;
            co_return;
        });
    const ReadyCallback onReady = [&ready]() -> QCoro::Task<void> {
        ready = true;
        co_return;
    };
    CancellationSource source;
    std::optional<Outcome<void>> outcome;
    auto running = holdLiveDelivery(&worker, onReady, source.token(), &outcome);
    ASSERT_TRUE(test::spinUntil([&] { return ready || outcome.has_value(); }));
    ASSERT_TRUE(ready);

    FakeOmbrixService::Message message;
    message.title = "Ada";
    message.body = "Lunch?";
    message.senderName = "Ada Lovelace";
    const QString notificationID = service.queueMessage(message);
    ASSERT_TRUE(test::spinUntil([&] { return service.acknowledged().size() == 1 || outcome.has_value(); }));
    ASSERT_EQ(applied.size(), 1);
    EXPECT_EQ(applied[0].notificationID, notificationID);
    EXPECT_EQ(applied[0].title, "Ada");
    ASSERT_TRUE(applied[0].sender);
    EXPECT_EQ(applied[0].sender->displayName, "Ada Lovelace");
    EXPECT_TRUE(test::spinUntil([&] { return service.receivers().value(0).heartbeatsAnswered >= 2; }));
    EXPECT_FALSE(outcome.has_value());
    EXPECT_FALSE(service.events().join(' ').contains("refused"));

    source.cancel();
    ASSERT_TRUE(test::spinUntil([&] { return outcome.has_value(); }, 1s));
    EXPECT_TRUE(test::failureAs<CancellationError>(*outcome));
}
