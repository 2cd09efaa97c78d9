#include "shell/ClickRouting.h"

#include "presentation/DeliveredNotification.h"
#include "protocol/ValueRules.h"

#include <QUrlQuery>

namespace ombrix::clicks {

bool showsRequest(const QString &requestIdentifier) {
    return requestIdentifier == previewIdentifier || requestIdentifier == connectReminderIdentifier ||
           requestIdentifier == keyringReminderIdentifier || requestIdentifier.startsWith(delivered::requestPrefix);
}

std::optional<QUrl> conversationPage(const QString &host, const QVariantMap &userInfo) {
    const auto entry = userInfo.value(delivered::notificationKey);
    if (entry.typeId() != QMetaType::QString)
        return std::nullopt;
    const auto identifier = entry.toString();
    if (!rules::identifier(identifier))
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
