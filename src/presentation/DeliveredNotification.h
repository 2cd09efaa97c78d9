#pragma once

// What a notification shown for a delivered message carries: the prefix of its
// request identifier and the keys of its user info. The presenter writes them;
// clearing, withdrawal and the applet's click answer read them back.

#include <QString>

namespace ombrix::delivered {

inline const QString requestPrefix = QStringLiteral("ombrix:v2:");

inline const QString receiverKey = QStringLiteral("ombrixReceiverId");
inline const QString notificationKey = QStringLiteral("ombrixNotificationId");
inline const QString revisionKey = QStringLiteral("ombrixNotificationRevision");
inline const QString groupKeyKey = QStringLiteral("ombrixGroupKey");
inline const QString targetKey = QStringLiteral("ombrixTarget");

} // namespace ombrix::delivered
