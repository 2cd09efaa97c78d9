#pragma once

// The desktop's notification center over org.freedesktop.Notifications on the
// session bus. Every call is asynchronous; nothing waits in the constructor, and
// the server may be started by D-Bus activation on the first call.
//
// The protocol has no listing of shown notifications, so the center keeps its own
// list (request identifier, server id, content as posted) and stores it in a small
// file, so that replacement and withdrawal still reach notifications shown by an
// earlier run. The application badge goes out as a Unity launcher-entry signal.

#include "core/SerialGate.h"
#include "presentation/FileWriter.h"
#include "presentation/NotificationCenter.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace ombrix {

class FreedesktopNotificationCenter : public QObject, public NotificationCenter {
    Q_OBJECT

public:
    // `applicationId`: the desktop-entry id. `deliveredListPath`: the file that
    // keeps the list of shown notifications (empty: kept in memory only).
    // `writer`: where the list is written, lazily (none: at once, on this thread).
    FreedesktopNotificationCenter(QDBusConnection bus, QString applicationId, QString deliveredListPath,
                                  QObject *parent = nullptr, FileWriter *writer = nullptr);
    ~FreedesktopNotificationCenter() override;

    void setDelegate(NotificationCenterDelegate *delegate) override { m_delegate = delegate; }
    QCoro::Task<bool> requestAuthorization(CancellationToken token) override;
    QCoro::Task<void> add(NotificationRequest request, CancellationToken token) override;
    QCoro::Task<QList<NotificationRequest>> deliveredNotifications(CancellationToken token) override;
    QCoro::Task<QList<NotificationRequest>> pendingNotificationRequests(CancellationToken token) override;
    void removeDeliveredNotifications(const QStringList &identifiers) override;
    void removePendingNotificationRequests(const QStringList &identifiers) override;
    QCoro::Task<void> setBadgeCount(qint64 count, CancellationToken token) override;

    static inline const QString serviceName = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");
    static inline const QString interfaceName = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString launcherPath = QStringLiteral("/com/quorvanta/ombrix/notifications/launcher");
    static inline const QString applicationName = QStringLiteral("Ombrix Notifications");

private Q_SLOTS:
    void onActionInvoked(uint id, const QString &actionKey);
    void onNotificationClosed(uint id, uint reason);
    void onActivationToken(uint id, const QString &activationToken);

private:
    struct Shown {
        uint serverId = 0;
        NotificationRequest request;
    };

    QCoro::Task<QDBusMessage> call(QString method, QList<QVariant> arguments, CancellationToken token);
    QCoro::Task<QStringList> capabilities(CancellationToken token);
    qsizetype indexOfIdentifier(const QString &identifier) const;
    qsizetype indexOfServerId(uint serverId) const;
    void forget(qsizetype index);
    void load();
    void store();
    QByteArray encoded() const;

    QDBusConnection m_bus;
    QString m_applicationId;
    QString m_deliveredListPath;
    FileWriter *m_writer = nullptr;
    NotificationCenterDelegate *m_delegate = nullptr;
    // Shown notifications, oldest first.
    QList<Shown> m_shown;
    // Activation tokens waiting for the click they came with, by server id.
    QHash<uint, QByteArray> m_activationTokens;
    std::optional<QStringList> m_capabilities;
    // Posts under way, by request identifier: a later post of the same
    // identifier waits for the earlier ones, so that it replaces what they showed.
    QHash<QString, std::shared_ptr<SerialGate>> m_posting;
};

} // namespace ombrix
