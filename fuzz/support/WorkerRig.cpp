#include "support/WorkerRig.h"

#include "core/Clock.h"
#include "core/Errors.h"
#include "protocol/Json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>

namespace ombrix::fuzz {

namespace {

const QString sessionSchema = QStringLiteral("notification_worker_session.v2");
const QString pageSchema = QStringLiteral("notification_delivery_changes.v2");
const QString acknowledgmentSchema = QStringLiteral("notification_delivery_acknowledged.v2");
const QString badgeSchema = QStringLiteral("notification_badge.v1");
const QString heartbeatSchema = QStringLiteral("linux_notification_heartbeat.v1");
const QString later = QStringLiteral("2026-01-01T01:00:00Z");

class FixedClock final : public Clock {
public:
    double now() const override { return rigNow; }
    double uptime() const override { return 0; }
};

const FixedClock &rigClock() {
    static const FixedClock clock;
    return clock;
}

NotificationWorkerCredential rigCredential() {
    return {rigReceiver, QString(43, QLatin1Char('r')), QStringLiteral("7"), rigNow + 3600};
}

QJsonObject bodyOf(const http::Request &request) {
    if (!request.body)
        return {};
    return QJsonDocument::fromJson(*request.body).object();
}

class Body final : public http::BodyStream {
public:
    Body(http::ResponseHead head, QList<QByteArray> chunks) : m_head(std::move(head)), m_chunks(std::move(chunks)) {}
    const http::ResponseHead &head() const override { return m_head; }
    QCoro::Task<QByteArray> read(CancellationToken token) override {
        token.throwIfCancelled();
        co_return m_chunks.isEmpty() ? QByteArray() : m_chunks.takeFirst();
    }

private:
    http::ResponseHead m_head;
    QList<QByteArray> m_chunks;
};

} // namespace

class WorkerRig::Client final : public http::Client {
public:
    explicit Client(WorkerRig &rig) : m_rig(rig) {}

    class Session final : public http::Session {
    public:
        explicit Session(WorkerRig &rig) : m_rig(rig) {}
        QCoro::Task<http::Response> send(http::Request request, qint64 bodyCap, CancellationToken token) override {
            token.throwIfCancelled();
            m_rig.calls.append(QString::fromLatin1(request.method) + u' ' + request.url.path());
            std::optional<http::Response> given;
            if (m_rig.answer)
                given = m_rig.answer(request);
            http::Response response = given ? *given : m_rig.standardAnswer(request);
            if (response.body.size() > bodyCap) {
                response.body.truncate(bodyCap);
                response.bodyOverCap = true;
            }
            co_return response;
        }
        QCoro::Task<std::unique_ptr<http::BodyStream>> open(http::Request request, CancellationToken token) override {
            token.throwIfCancelled();
            m_rig.calls.append(QStringLiteral("OPEN ") + request.url.path());
            co_return std::make_unique<Body>(m_rig.streamHead, m_rig.streamChunks);
        }
        void cancelAll() override {}
        void finishAndClose() override {}

    private:
        WorkerRig &m_rig;
    };

    std::unique_ptr<http::Session> makeSession(http::SessionSettings) override {
        return std::make_unique<Session>(m_rig);
    }

private:
    WorkerRig &m_rig;
};

QByteArray envelope(const QString &schema, const QJsonObject &data) {
    return json::write({{"success", true}, {"meta", QJsonObject{{"schema", schema}}}, {"data", data}});
}

http::Response jsonAnswer(int status, QByteArray body, bool noStore) {
    http::Response response;
    response.status = status;
    response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    if (noStore)
        response.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("no-store")));
    response.body = std::move(body);
    return response;
}

http::Response answerFrom(const QByteArray &bytes) {
    static const int statuses[] = {200, 200, 200, 404, 401, 403, 500, 302, 99, 1000};
    const uchar pick = bytes.isEmpty() ? 0 : uchar(bytes.at(0));
    http::Response response = jsonAnswer(statuses[pick % 10], bytes.mid(1), (pick / 10) % 3 == 0);
    if ((pick / 10) % 3 == 1)
        response.headers.append(qMakePair(QByteArray("cache-control"), QByteArray("private, No-Store")));
    return response;
}

WorkerRig::WorkerRig() : m_client(std::make_unique<Client>(*this)) {
    streamHead.status = 200;
    streamHead.headers = {{"Content-Type", "text/event-stream; charset=utf-8"}, {"Cache-Control", "no-store"}};
}

WorkerRig::~WorkerRig() = default;

http::Client &WorkerRig::client() { return *m_client; }

std::unique_ptr<NotificationDeliveryWorker> WorkerRig::makeWorker(bool withBadge) {
    CredentialCallback credentials = [](CancellationToken) -> QCoro::Task<NotificationWorkerCredential> {
        co_return rigCredential();
    };
    ApplyCallback apply = [this](QString receiver, QList<NotificationDeliveryChange> changes,
                                 CancellationToken) -> QCoro::Task<void> {
        if (receiver != rigReceiver)
            propertyFailed("changes applied for another receiver", receiver);
        applied += changes;
        co_return;
    };
    BadgeCallback badge;
    if (withBadge) {
        badge = [this](NotificationBadge record, CancellationToken) -> QCoro::Task<void> {
            badges.append(record);
            co_return;
        };
    }
    auto session = std::shared_ptr<http::Session>(m_client->makeSession({}));
    return std::make_unique<NotificationDeliveryWorker>(*m_client, rigClock(), QUrl(QStringLiteral("https://ombrix.test")),
                                                        credentials, apply, badge, session);
}

http::Response WorkerRig::standardAnswer(const http::Request &request) const {
    const QString path = request.url.path();
    if (path.endsWith(QLatin1String("/worker-sessions"))) {
        return jsonAnswer(200, envelope(sessionSchema,
                                        {{"workerSession", QJsonObject{{"receiverId", rigReceiver},
                                                                       {"accessToken", QString(43, QLatin1Char('t'))},
                                                                       {"expiresAt", later},
                                                                       {"authorizationRevision", "7"}}}}));
    }
    if (path.endsWith(QLatin1String("/delivery-changes"))) {
        return jsonAnswer(200, envelope(pageSchema, {{"batchId", "batch_0123456789AB"},
                                                     {"receiptProof", QString(43, QLatin1Char('p'))},
                                                     {"changes", QJsonArray()},
                                                     {"nextCursor", QJsonValue::Null},
                                                     {"expiresAt", later}}));
    }
    if (path.endsWith(QLatin1String("/delivery-acknowledgments"))) {
        const auto batch = bodyOf(request).value(QStringLiteral("batchId"));
        return jsonAnswer(200, envelope(acknowledgmentSchema,
                                        {{"acknowledgment", QJsonObject{{"receiverId", rigReceiver},
                                                                        {"batchId", batch}}}}));
    }
    if (path.endsWith(QLatin1String("/badge"))) {
        return jsonAnswer(200, envelope(badgeSchema, {{"badge", QJsonObject{{"receiverId", rigReceiver},
                                                                            {"revision", "1"},
                                                                            {"unreadCount", 0}}}}));
    }
    if (path.endsWith(QLatin1String("/heartbeats"))) {
        const QStringList parts = path.split(u'/');
        const QString connection = parts.size() >= 2 ? parts.at(parts.size() - 2) : QString();
        return jsonAnswer(200, envelope(heartbeatSchema,
                                        {{"connectionId", connection},
                                         {"generation", bodyOf(request).value(QStringLiteral("generation"))}}));
    }
    return jsonAnswer(404, R"({"error":{"code":"not_found"}})");
}

} // namespace ombrix::fuzz
