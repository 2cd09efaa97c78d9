// The live event stream: one long-lived request, on a session of its own, whose
// body is a sequence of one-line events. "ready" names the connection and starts
// the first drain; "delivery_hint" asks for another drain; "heartbeat" is answered
// with a heartbeat call; "closed" ends the stream. Lines are handled strictly in
// order: the next byte is not taken before the current line's work has finished.

#include "delivery/NotificationDeliveryWorker.h"

#include "protocol/Envelope.h"
#include "protocol/Json.h"
#include "protocol/ValueRules.h"

#include <QJsonValue>

#include <chrono>

namespace ombrix {

using namespace std::chrono_literals;

namespace {
// One session per stream: 45 s without data, 300 s in all.
constexpr http::SessionSettings streamSessionSettings{45s, 300s};
constexpr qsizetype maxLineBytes = 2048;
const QByteArray dataPrefix = QByteArrayLiteral("data: ");
const QString streamVersion = QStringLiteral("linux-notification-stream.v1");
const QString heartbeatSchema = QStringLiteral("linux_notification_heartbeat.v1");

// Invalidates the stream's session on every way out: failure, end of body,
// "closed", cancellation. That cancels whatever still runs on it.
class StreamSessionScope {
public:
    explicit StreamSessionScope(std::unique_ptr<http::Session> session) : m_session(std::move(session)) {}
    ~StreamSessionScope() { m_session->cancelAll(); }
    StreamSessionScope(const StreamSessionScope &) = delete;
    StreamSessionScope &operator=(const StreamSessionScope &) = delete;
    http::Session &session() { return *m_session; }

private:
    std::unique_ptr<http::Session> m_session;
};

// The decimal form of an integer from 1 to 2^64 - 1, exactly as it would be written.
bool isCanonicalGeneration(const QString &text) {
    if (text.isEmpty() || text.size() > 20)
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok);
    return ok && value != 0 && QString::number(value) == text;
}

QString stringMember(const QJsonObject &object, const QString &name) {
    const auto value = object.value(name);
    if (!value.isString())
        throw NotificationDeliveryFailure::response();
    return value.toString();
}
} // namespace

struct NotificationDeliveryWorker::StreamState {
    struct Connection {
        QString connectionID;
        QString generation;
    };

    WorkerSession session;
    ReadyCallback onReady;
    std::optional<Connection> connection;

    // The headers of every drain made from this stream.
    TextMap drainHeaders(const Connection &c) const {
        return {{QStringLiteral("Authorization"), session.authorization},
                {QStringLiteral("Ombrix-Notification-Connection"), c.connectionID},
                {QStringLiteral("Ombrix-Notification-Generation"), c.generation}};
    }
};

QCoro::Task<void> NotificationDeliveryWorker::holdStream(WorkerSession session, ReadyCallback onReady,
                                                         CancellationToken token) {
    // Opening: the request on a session of its own.
    StreamSessionScope scope(m_client.makeSession(streamSessionSettings));
    const auto url = resolveWithinOrigin(session.receiverPath + QStringLiteral("/stream"));
    if (!url)
        throw NotificationDeliveryFailure::response();
    http::Request call;
    call.url = *url;
    call.method = "GET";
    call.setHeader("Accept", "text/event-stream");
    call.setHeader("Authorization", session.authorization.toUtf8());
    auto opening = scope.session().open(call, token);
    const std::unique_ptr<http::BodyStream> body = co_await opening;

    // The head, in order.
    const auto &head = body->head();
    if (head.status < 100 || head.status > 999)
        throw NotificationDeliveryFailure::response();
    if (head.status != 200)
        throw NotificationDeliveryFailure::transport(head.status);
    if (head.mimeType() != "text/event-stream")
        throw NotificationDeliveryFailure::response();
    if (!envelope::forbidsCaching(head))
        throw NotificationDeliveryFailure::response();

    // Reading, byte by byte, from what the client has buffered.
    StreamState state{std::move(session), std::move(onReady), std::nullopt};
    QByteArray line;
    line.reserve(maxLineBytes);
    for (;;) {
        auto reading = body->read(token);
        const QByteArray bytes = co_await reading;
        if (bytes.isEmpty())
            throw NotificationDeliveryFailure::transport(503);
        for (const char byte : bytes) {
            token.throwIfCancelled();
            if (byte != '\n') {
                if (line.size() >= maxLineBytes)
                    throw NotificationDeliveryFailure::response();
                line.append(byte);
                continue;
            }
            if (line.isEmpty())
                continue;
            const QByteArray complete = line;
            line.resize(0);
            auto handling = handleStreamLine(complete, &state, token);
            co_await handling;
        }
    }
}

QCoro::Task<void> NotificationDeliveryWorker::handleStreamLine(QByteArray line, StreamState *state,
                                                               CancellationToken token) {
    // A "data: " line holding an object of this stream's version.
    if (!line.startsWith(dataPrefix))
        throw NotificationDeliveryFailure::response();
    const auto document = json::read(line.mid(dataPrefix.size()), json::From::service);
    if (!document.isObject())
        throw NotificationDeliveryFailure::response();
    const QJsonObject event = document.object();
    const auto version = event.value(QStringLiteral("version"));
    if (!version.isString() || version.toString() != streamVersion)
        throw NotificationDeliveryFailure::response();

    // A credential renewed or replaced while the stream is open ends it.
    auto checking = expectUnchangedCredential(state->session.credential, NotificationDeliveryFailure::response(),
                                              token);
    co_await checking;

    // Dispatch.
    const auto typeValue = event.value(QStringLiteral("type"));
    const QString type = typeValue.isString() ? typeValue.toString() : QString();

    if (typeValue.isString() && type == QLatin1String("ready")) {
        if (state->connection)
            throw NotificationDeliveryFailure::response();
        if (stringMember(event, QStringLiteral("receiverId")) != state->session.credential.receiverID)
            throw NotificationDeliveryFailure::response();
        const QString connectionID = stringMember(event, QStringLiteral("connectionId"));
        if (!rules::identifier(connectionID))
            throw NotificationDeliveryFailure::response();
        const QString generation = stringMember(event, QStringLiteral("generation"));
        if (!isCanonicalGeneration(generation))
            throw NotificationDeliveryFailure::response();

        const StreamState::Connection connection{connectionID, generation};
        auto draining = drain(state->session.receiverPath, state->session.credential,
                              state->drainHeaders(connection), token);
        co_await draining;
        // Ready and caught up: told once, only after the first drain succeeded.
        auto telling = state->onReady();
        co_await telling;
        state->connection = connection;
        co_return;
    }

    if (typeValue.isString() && type == QLatin1String("closed"))
        throw NotificationDeliveryFailure::transport(503);

    if (!state->connection)
        throw NotificationDeliveryFailure::response();
    if (stringMember(event, QStringLiteral("generation")) != state->connection->generation)
        throw NotificationDeliveryFailure::response();

    if (typeValue.isString() && type == QLatin1String("delivery_hint")) {
        auto draining = drain(state->session.receiverPath, state->session.credential,
                              state->drainHeaders(*state->connection), token);
        co_await draining;
        co_return;
    }
    if (typeValue.isString() && type == QLatin1String("heartbeat")) {
        const QString heartbeatID = stringMember(event, QStringLiteral("heartbeatId"));
        if (!rules::identifier(heartbeatID))
            throw NotificationDeliveryFailure::response();
        auto answering = sendHeartbeat(heartbeatID, state, token);
        co_await answering;
        co_return;
    }
    throw NotificationDeliveryFailure::response();
}

QCoro::Task<void> NotificationDeliveryWorker::sendHeartbeat(QString heartbeatID, StreamState *state,
                                                            CancellationToken token) {
    const auto &connection = *state->connection;
    const QString path = state->session.receiverPath + QStringLiteral("/streams/") + connection.connectionID
        + QStringLiteral("/heartbeats");
    const TextMap body{{QStringLiteral("generation"), connection.generation},
                       {QStringLiteral("heartbeatId"), heartbeatID}};
    auto sending = request(path, "POST", {{QStringLiteral("Authorization"), state->session.authorization}}, body,
                           heartbeatSchema, token);
    const QJsonObject answer = co_await sending;
    const auto connectionID = answer.value(QStringLiteral("connectionId"));
    const auto generation = answer.value(QStringLiteral("generation"));
    if (!connectionID.isString() || connectionID.toString() != connection.connectionID || !generation.isString()
        || generation.toString() != connection.generation)
        throw NotificationDeliveryFailure::response();
}

} // namespace ombrix
