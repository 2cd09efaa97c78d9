#include "shell/ClickRouting.h"

#include <QUrlQuery>

namespace ombrix::clicks {

namespace {

bool isNotificationIdentifier(const QString &text) {
    if (text.size() < 16 || text.size() > 128)
        return false;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-'))
            return false;
    }
    return true;
}

} // namespace

PresentationOptions presentationFor(const QString &requestIdentifier) {
    if (requestIdentifier == previewIdentifier || requestIdentifier.startsWith(deliveredPrefix))
        return presentBanner | presentList;
    return presentNone;
}

std::optional<QUrl> conversationPage(const QString &host, const QVariantMap &userInfo) {
    const auto entry = userInfo.value(notificationIdKey);
    if (entry.typeId() != QMetaType::QString)
        return std::nullopt;
    const auto identifier = entry.toString();
    if (!isNotificationIdentifier(identifier))
        return std::nullopt;

    QUrl page;
    page.setScheme(QStringLiteral("https"));
    page.setHost(host);
    page.setPath(QStringLiteral("/conversations/"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("notificationId"), identifier);
    page.setQuery(query);
    if (!page.isValid())
        return std::nullopt;
    return page;
}

} // namespace ombrix::clicks
