// The live event stream: one long-lived request, on a session of its own, whose
// body is a sequence of one-line events. "ready" names the connection and starts
// the first drain; "delivery_hint" asks for another drain; "heartbeat" is answered
// with a heartbeat call; "closed" ends the stream. Lines are handled strictly in
// order: the next byte is not taken before the current line's work has finished.

#include "delivery/NotificationDeliveryWorker.h"

#include "delivery/DeliveryLog.h"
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

// `rule` names the member.
QString stringMember(const QJsonObject &object, const QString &name, FailureReason rule) {
    const auto value = object.value(name);
    if (!value.isString())
        throw NotificationDeliveryFailure::response(rule);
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
        throw NotificationDeliveryFailure::response("stream path leaves the service origin");
    http::Request call;
    call.url = *url;
    call.method = "GET";
    call.setHeader("Accept", "text/event-stream");
    call.setHeader("Authorization", session.authorization.toUtf8());
    auto opening = scope.session().open(call, token);
    const std::unique_ptr<http::BodyStream> body = co_await opening;

    // The head, in order.
    const auto &head = body->head();
    qCDebug(lcDelivery, "GET stream: status %d", head.status);
    if (head.status < 100 || head.status > 999)
        throw NotificationDeliveryFailure::response("stream: status out of range");
    envelope::throwIfBusy(head, m_clock.now(), "stream: status 429 or 503 (busy)");
    if (head.status != 200)
        throw NotificationDeliveryFailure::transport(head.status, "stream: status not 200");
    if (head.mimeType() != "text/event-stream")
        throw NotificationDeliveryFailure::response("stream: content type not text/event-stream");
    if (!envelope::forbidsCaching(head))
        throw NotificationDeliveryFailure::response("stream: allows caching (no no-store)");

    // Reading, byte by byte, from what the client has buffered.
    StreamState state{std::move(session), std::move(onReady), std::nullopt};
    QByteArray line;
    line.reserve(maxLineBytes);
    for (;;) {
        auto reading = body->read(token);
        const QByteArray bytes = co_await reading;
        if (bytes.isEmpty())
            throw NotificationDeliveryFailure::transport(503, "stream: ended without a closed event");
        for (const char byte : bytes) {
            token.throwIfCancelled();
            if (byte != '\n') {
                if (line.size() >= maxLineBytes)
                    throw NotificationDeliveryFailure::response("stream: line over 2048 bytes");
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
        throw NotificationDeliveryFailure::response("stream: line not a data line");
    const auto document = json::read(line.mid(dataPrefix.size()), json::From::service);
    if (!document.isObject())
        throw NotificationDeliveryFailure::response("stream: event not a JSON object");
    const QJsonObject event = document.object();
    const auto version = event.value(QStringLiteral("version"));
    if (!version.isString() || version.toString() != streamVersion)
        throw NotificationDeliveryFailure::response("stream: event version not linux-notification-stream.v1");

    // A credential renewed or replaced while the stream is open ends it.
    auto checking = expectUnchangedCredential(
        state->session.credential, NotificationDeliveryFailure::response("stream: credential changed while open"),
        token);
    co_await checking;

    // Dispatch. The type is named in the log only when it is one of ours.
    const auto typeValue = event.value(QStringLiteral("type"));
    const QString type = typeValue.isString() ? typeValue.toString() : QString();
    static const QStringList knownTypes{QStringLiteral("ready"), QStringLiteral("closed"),
                                        QStringLiteral("delivery_hint"), QStringLiteral("heartbeat")};
    if (knownTypes.contains(type))
        qCDebug(lcDelivery, "stream event: %s", qUtf8Printable(type));

    if (typeValue.isString() && type == QLatin1String("ready")) {
        if (state->connection)
            throw NotificationDeliveryFailure::response("stream: ready twice");
        if (stringMember(event, QStringLiteral("receiverId"), "stream: ready receiverId not a string")
            != state->session.credential.receiverID)
            throw NotificationDeliveryFailure::response("stream: ready receiverId not the credential's");
        const QString connectionID =
            stringMember(event, QStringLiteral("connectionId"), "stream: ready connectionId not a string");
        if (!rules::identifier(connectionID))
            throw NotificationDeliveryFailure::response("stream: ready connectionId");
        const QString generation =
            stringMember(event, QStringLiteral("generation"), "stream: ready generation not a string");
        if (!isCanonicalGeneration(generation))
            throw NotificationDeliveryFailure::response("stream: ready generation not a canonical number");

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

    if (typeValue.isString() && type == QLatin1String("closed")) {
        const auto closed = NotificationDeliveryFailure::transport(503, "stream: closed by the service");
        // Once the stream was ready, closing it is the service's ordinary way to end it.
        throw state->connection ? closed.asOrdinaryEnd() : closed;
    }

    if (!state->connection)
        throw NotificationDeliveryFailure::response("stream: event before ready");
    if (stringMember(event, QStringLiteral("generation"), "stream: event generation not a string")
        != state->connection->generation)
        throw NotificationDeliveryFailure::response("stream: event generation not the connection's");

    if (typeValue.isString() && type == QLatin1String("delivery_hint")) {
        auto draining = drain(state->session.receiverPath, state->session.credential,
                              state->drainHeaders(*state->connection), token);
        co_await draining;
        co_return;
    }
    if (typeValue.isString() && type == QLatin1String("heartbeat")) {
        const QString heartbeatID =
            stringMember(event, QStringLiteral("heartbeatId"), "stream: heartbeatId not a string");
        if (!rules::identifier(heartbeatID))
            throw NotificationDeliveryFailure::response("stream: heartbeatId");
        auto answering = sendHeartbeat(heartbeatID, state, token);
        co_await answering;
        co_return;
    }
    throw NotificationDeliveryFailure::response("stream: event type unknown");
}

QCoro::Task<void> NotificationDeliveryWorker::sendHeartbeat(QString heartbeatID, StreamState *state,
                                                            CancellationToken token) {
    const auto &connection = *state->connection;
    const QString path = state->session.receiverPath + QStringLiteral("/streams/") + connection.connectionID
        + QStringLiteral("/heartbeats");
    const TextMap body{{QStringLiteral("generation"), connection.generation},
                       {QStringLiteral("heartbeatId"), heartbeatID}};
    QJsonObject answer;
    try {
        auto sending = request(path, "POST", {{QStringLiteral("Authorization"), state->session.authorization}},
                               body, heartbeatSchema, token);
        answer = co_await sending;
    } catch (const NotificationDeliveryFailure &failure) {
        throw failure.during("heartbeat");
    }
    const auto connectionID = answer.value(QStringLiteral("connectionId"));
    const auto generation = answer.value(QStringLiteral("generation"));
    if (!connectionID.isString() || connectionID.toString() != connection.connectionID || !generation.isString()
        || generation.toString() != connection.generation)
        throw NotificationDeliveryFailure::response("heartbeat: answer not this connection's");
}

} // namespace ombrix
