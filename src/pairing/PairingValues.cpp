#include "pairing/PairingValues.h"

#include "protocol/ValueRules.h"

#include <QRegularExpression>

namespace ombrix::pairing {

bool isPairingValue(const QJsonValue &value) {
    return value.isString() && rules::proof(value.toString());
}

bool isReceiverIdentifier(const QJsonValue &value) {
    return value.isString() && rules::identifier(value.toString());
}

std::optional<QUrl> approvalPage(const QJsonValue &value, const QString &host, const QString &reference) {
    if (!value.isString())
        return std::nullopt;
    const auto text = value.toString();

    // The generic URI split of RFC 3986, appendix B, on the text as written:
    // QUrl would normalise away the very details that decide here (an explicit
    // default port, an empty query, the letter case of the host).
    static const QRegularExpression split(
        QStringLiteral("\\A(?:([^:/?#]+):)?(?://([^/?#]*))?([^?#]*)(\\?[^#]*)?(?:#(.*))?\\z"),
        QRegularExpression::DotMatchesEverythingOption);
    const auto parts = split.match(text);
    if (!parts.hasMatch())
        return std::nullopt;

    const auto scheme = parts.captured(1);
    const bool hasAuthority = parts.capturedStart(2) >= 0;
    const auto authority = parts.captured(2);
    const auto path = parts.captured(3);
    const bool hasQuery = parts.capturedStart(4) >= 0;
    const bool hasFragment = parts.capturedStart(5) >= 0;
    const auto fragment = parts.captured(5);

    // The authority holds the host alone: no "user@", no "user:password@", no ":port".
    if (scheme != QLatin1String("https") || !hasAuthority || authority != host)
        return std::nullopt;
    if (path != QLatin1String("/notification-applet/connect") || hasQuery)
        return std::nullopt;
    if (!hasFragment || fragment != reference)
        return std::nullopt;

    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

} // namespace ombrix::pairing
