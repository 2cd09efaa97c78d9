#pragma once

// The desktop's notification center, as the presenter and the shell use it: the
// shape of org.freedesktop.Notifications (show or replace, close, what is shown,
// a click, the server's capabilities). FreedesktopNotificationCenter is the one
// the program runs.

#include "core/Cancellation.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include <functional>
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
    // The label of the one action, which does what a click on the notification
    // does; empty: "Open".
    QString actionLabel;
    // The action is also offered as a button (buttonActionKey): GNOME Shell and
    // Plasma show none for a click on the notification itself.
    bool actionButton = false;

    bool operator==(const NotificationContent &) const = default;
};

// A notification to show at once. A request whose identifier equals a shown one replaces it.
struct NotificationRequest {
    QString identifier;
    NotificationContent content;

    bool operator==(const NotificationRequest &) const = default;
};

// The action key of a click on the notification itself.
inline const QString defaultActionKey = QStringLiteral("default");
// The action key of the button of a notification with actionButton.
inline const QString buttonActionKey = QStringLiteral("act");

// A person acted on a shown notification.
struct NotificationActivation {
    // defaultActionKey for a click on the notification itself.
    QString actionKey;
    NotificationRequest request;
    // The XDG activation token that came with the click, if any.
    QByteArray activationToken;
};

class NotificationCenter : public QObject {
    Q_OBJECT

public:
    // Which requests may show; one it refuses is dropped unshown.
    using ShowFilter = std::function<bool(const NotificationRequest &request)>;

    explicit NotificationCenter(QObject *parent = nullptr) : QObject(parent) {}

    // Whether a notification server answers (asked for its information and its
    // capabilities): false when none runs and the bus can start none; throws
    // PlatformError when the question cannot be answered.
    virtual QCoro::Task<bool> serverAnswers(CancellationToken token) = 0;
    // The server's capabilities ("body-markup", "actions", …); throws
    // PlatformError when it does not tell them.
    virtual QCoro::Task<QStringList> capabilities(CancellationToken token) = 0;
    // Shows a notification, or replaces the one shown under the same identifier;
    // throws PlatformError when refused.
    virtual QCoro::Task<void> show(NotificationRequest request, CancellationToken token) = 0;
    // Closes the notifications shown under `identifiers`; unknown ones are ignored.
    virtual void close(const QStringList &identifiers) = 0;
    // The notifications shown now, as posted, oldest first.
    virtual QList<NotificationRequest> shownNotifications() const = 0;
    // Sets the application badge (0 clears it); throws PlatformError when refused.
    virtual QCoro::Task<void> setBadgeCount(qint64 count, CancellationToken token) = 0;

    // None: every request shows.
    void setShowFilter(ShowFilter filter) { m_showFilter = std::move(filter); }

Q_SIGNALS:
    // A person clicked a shown notification or chose one of its actions; on the
    // main thread.
    void activated(const ombrix::NotificationActivation &activation);
    // The person closed a shown notification (not a time-out); on the main thread.
    void dismissed(const ombrix::NotificationRequest &request);

protected:
    bool mayShow(const NotificationRequest &request) const { return !m_showFilter || m_showFilter(request); }

private:
    ShowFilter m_showFilter;
};

} // namespace ombrix
