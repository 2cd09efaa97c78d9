#pragma once

// The desktop's notification center, as the presenter and the shell use it.
// Implemented over org.freedesktop.Notifications, and in memory for tests.

#include "core/Cancellation.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include <optional>

namespace ombrix {

// The identity of the person a message comes from, carried into the shown
// notification (derived from a donated incoming-message interaction).
struct NotificationSenderIdentity {
    QString senderIdentifier;
    QString displayName;
    QString conversationIdentifier;

    bool operator==(const NotificationSenderIdentity &) const = default;
};

struct NotificationContent {
    QString title;
    QString body;
    // The desktop's default sound; otherwise silent.
    bool defaultSound = false;
    QString threadIdentifier;
    // Text keys to a text, or to a map of text to text.
    QVariantMap userInfo;
    std::optional<qint64> badge;
    std::optional<NotificationSenderIdentity> sender;

    bool operator==(const NotificationContent &) const = default;
};

// A notification to show at once. A request whose identifier equals a shown one replaces it.
struct NotificationRequest {
    QString identifier;
    NotificationContent content;

    bool operator==(const NotificationRequest &) const = default;
};

// The user acted on a notification.
struct NotificationResponse {
    // defaultActionIdentifier for a click on the notification itself.
    QString actionIdentifier;
    NotificationRequest request;
    // XDG activation token that came with the click, if any.
    QByteArray activationToken;
};

inline const QString defaultActionIdentifier = QStringLiteral("default");

// Presentation options answered by the delegate.
enum PresentationOption : int { presentNone = 0, presentList = 8, presentBanner = 16 };
using PresentationOptions = int;

// Receives the center's two callbacks, on the main thread.
class NotificationCenterDelegate {
public:
    virtual ~NotificationCenterDelegate() = default;
    // How to present a notification about to be shown; presentNone hides it.
    virtual PresentationOptions willPresent(const NotificationRequest &request) = 0;
    // The user acted on a notification. Returning is the completion.
    virtual void didReceive(const NotificationResponse &response) = 0;
};

class NotificationCenter {
public:
    virtual ~NotificationCenter() = default;

    // Not owned; may be null.
    virtual void setDelegate(NotificationCenterDelegate *delegate) = 0;
    // Whether notifications may be shown; throws PlatformError when the question
    // cannot be answered (for example, no notification service).
    virtual QCoro::Task<bool> requestAuthorization(CancellationToken token) = 0;
    // Shows (or replaces) a notification; throws PlatformError when refused.
    virtual QCoro::Task<void> add(NotificationRequest request, CancellationToken token) = 0;
    // The notifications shown now, as posted; never fails.
    virtual QCoro::Task<QList<NotificationRequest>> deliveredNotifications(CancellationToken token) = 0;
    // The requests not yet shown (always empty where nothing is scheduled); never fails.
    virtual QCoro::Task<QList<NotificationRequest>> pendingNotificationRequests(CancellationToken token) = 0;
    // Unknown identifiers are ignored.
    virtual void removeDeliveredNotifications(const QStringList &identifiers) = 0;
    virtual void removePendingNotificationRequests(const QStringList &identifiers) = 0;
    // Sets the application badge (0 clears it); throws PlatformError when refused.
    virtual QCoro::Task<void> setBadgeCount(qint64 count, CancellationToken token) = 0;
};

} // namespace ombrix
