// The envelope of every JSON call the worker makes: where a call may go, what it
// carries, and what an answer must look like before its "data" is trusted.

#include "delivery/NotificationDeliveryWorker.h"

#include "delivery/DeliveryLog.h"
#include "protocol/Envelope.h"
#include "protocol/Json.h"

namespace ombrix {

namespace {
constexpr qint64 maxAnswerBytes = 1'048'576;
} // namespace

std::optional<QUrl> NotificationDeliveryWorker::resolveWithinOrigin(const QString &path) const {
    const QUrl reference(path, QUrl::StrictMode);
    if (!reference.isValid())
        return std::nullopt;
    const QUrl resolved = m_origin.resolved(reference);
    if (!resolved.isValid())
        return std::nullopt;
    // An absent port is -1, so it equals only another absent port.
    if (resolved.scheme() != m_origin.scheme() || resolved.host() != m_origin.host()
        || resolved.port() != m_origin.port())
        return std::nullopt;
    return resolved;
}

QCoro::Task<QJsonObject> NotificationDeliveryWorker::request(QString path, QByteArray method, TextMap headers,
                                                             std::optional<TextMap> body, QString schema,
                                                             CancellationToken token) {
    // Where the call goes: inside the origin, or nowhere.
    const auto url = resolveWithinOrigin(path);
    if (!url)
        throw NotificationDeliveryFailure::response("call path leaves the service origin");

    // What it carries.
    http::Request call;
    call.url = *url;
    call.method = method;
    call.setHeader("Accept", "application/json");
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        call.setHeader(it.key().toUtf8(), it.value().toUtf8());
    if (body) {
        call.body = json::writeStrings(*body);
        // Set last, so that this value wins over a caller's.
        call.headers.removeIf([](const auto &header) {
            return header.first.compare("Content-Type", Qt::CaseInsensitive) == 0;
        });
        call.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    }

    // Send and wait for the whole answer.
    auto sending = m_session->send(call, maxAnswerBytes, token);
    const http::Response answer = co_await sending;

    // The call by its schema (a name of ours): its path holds the receiver's identifier.
    qCDebug(lcDelivery, "%s %s: status %d", method.constData(), qUtf8Printable(schema), answer.status);

    if (answer.status < 100 || answer.status > 999)
        throw NotificationDeliveryFailure::response("answer status out of range");
    envelope::throwIfBusy(answer, m_clock.now(), "answer status 429 or 503 (busy)");
    // Any other body is read whatever the status: a refusal carries the error envelope.
    const QJsonObject top = envelope::body(answer, maxAnswerBytes);
    if (answer.status != 200) {
        if (envelope::errorCode(top) == QLatin1String("invalid_cursor"))
            throw NotificationDeliveryFailure::expiredCursor("cursor expired (invalid_cursor)");
        throw NotificationDeliveryFailure::transport(answer.status, "answer status not 200");
    }
    co_return envelope::open(answer, top, envelope::worker(schema, maxAnswerBytes)).data;
}

} // namespace ombrix
