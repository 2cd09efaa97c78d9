#pragma once

// "Show Test Notification": one local notification, posted at once, to see
// whether this application's notifications reach the desktop at all.

#include "core/AppIdentity.h"
#include "presentation/NotificationCenter.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

namespace ombrix {

namespace preview {
inline const QString &title = applicationName;
inline const QString body =
    QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "This is a test notification. Click to open Ombrix Beta."));
inline const QString requestFailedMessage =
    QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "The notification request failed. Try again."));
inline const QString noNotificationServiceMessage =
    QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "No desktop notification service is running. Start one to see the preview."));
inline const QString notDeliveredMessage =
    QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "The test notification could not be delivered."));
} // namespace preview

// Asks whether a notification server answers, then shows the test notification
// under its fixed identifier (replacing an earlier one); tells `showMessage` why
// when it cannot.
QCoro::Task<void> showTestNotification(NotificationCenter &center, std::function<void(const QString &)> showMessage);

} // namespace ombrix
