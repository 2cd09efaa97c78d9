#pragma once

#include "protocol/DeliveryModel.h"

#include <QJsonObject>
#include <QString>

namespace ombrix {

// Reads the service's "badge" object for `receiver`: exactly "receiverId" (equal to
// `receiver`), "revision" (1-40 digits, no leading zero) and "unreadCount" (a whole
// JSON number from 0 to 2^53 - 1). Fails with NotificationDeliveryFailure::response.
NotificationBadge decodeNotificationBadge(const QJsonObject &object, const QString &receiver);

} // namespace ombrix
