// The envelope of every JSON call the worker makes: where a call may go, what it
// carries, and what an answer must look like before its "data" is trusted.

#include "delivery/NotificationDeliveryWorker.h"

#include "protocol/Json.h"

#include <QJsonValue>
#include <QSet>

#include <chrono>

namespace ombrix {

using namespace std::chrono_literals;

namespace {
constexpr qint64 maxAnswerBytes = 1'048'576;
constexpr std::chrono::milliseconds requestTimeout = 60s;

QSet<QString> memberNames(const QJsonObject &object) {
    const auto keys = object.keys();
    return QSet<QString>(keys.cbegin(), keys.cend());
}

// The error envelope's one recognised code.
bool carriesInvalidCursor(const QJsonObject &answer) {
    const auto error = answer.value(QStringLiteral("error"));
    if (!error.isObject())
        return false;
    const auto code = error.toObject().value(QStringLiteral("code"));
    return code.isString() && code.toString() == QLatin1String("invalid_cursor");
}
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
    // 1-2. Where the call goes: inside the origin, or nowhere.
    const auto url = resolveWithinOrigin(path);
    if (!url)
        throw NotificationDeliveryFailure::response();

    // 3-6. What it carries.
    http::Request call;
    call.url = *url;
    call.method = method;
    call.timeout = requestTimeout;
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

    // 7. Send and wait for the whole answer.
    auto sending = m_session->send(call, maxAnswerBytes, token);
    const http::Response answer = co_await sending;

    // Checking the answer; the first broken rule decides.
    if (answer.bodyOverCap || answer.body.size() > maxAnswerBytes)
        throw NotificationDeliveryFailure::response();
    if (answer.status < 100 || answer.status > 999)
        throw NotificationDeliveryFailure::response();
    const auto document = json::read(answer.body);
    if (!document.isObject())
        throw NotificationDeliveryFailure::response();
    const QJsonObject envelope = document.object();

    if (answer.status != 200) {
        if (carriesInvalidCursor(envelope))
            throw NotificationDeliveryFailure::expiredCursor();
        throw NotificationDeliveryFailure::transport(answer.status);
    }

    const auto cacheControl = answer.header("Cache-Control");
    if (!cacheControl || !cacheControl->toLower().contains("no-store"))
        throw NotificationDeliveryFailure::response();
    static const QSet<QString> envelopeMembers{QStringLiteral("success"), QStringLiteral("meta"),
                                               QStringLiteral("data")};
    if (memberNames(envelope) != envelopeMembers)
        throw NotificationDeliveryFailure::response();
    const auto success = envelope.value(QStringLiteral("success"));
    if (!success.isBool() || !success.toBool())
        throw NotificationDeliveryFailure::response();
    const auto meta = envelope.value(QStringLiteral("meta"));
    if (!meta.isObject())
        throw NotificationDeliveryFailure::response();
    const auto schemaName = meta.toObject().value(QStringLiteral("schema"));
    if (!schemaName.isString() || schemaName.toString() != schema)
        throw NotificationDeliveryFailure::response();
    const auto data = envelope.value(QStringLiteral("data"));
    if (!data.isObject())
        throw NotificationDeliveryFailure::response();
    co_return data.toObject();
}

} // namespace ombrix
