#pragma once

// The desktop's notification center over org.freedesktop.Notifications on the
// session bus. Every call is asynchronous; nothing waits in the constructor, and
// the server may be started by D-Bus activation on the first call.
//
// The protocol has no listing of shown notifications, so the center keeps its own
// list (request identifier, server id, content as posted) and stores it, without
// the texts, in a small file, so that replacement and withdrawal still reach
// notifications shown by an earlier run. The application badge goes out as a
// Unity launcher-entry signal.
//
// Server ids mean something only to the server instance that issued them: after
// the server restarts they name other programs' notifications. So the list is
// stored with the identity of its server (the bus's id and the unique name that
// owned org.freedesktop.Notifications), its ids are used only while that same
// server owns the name, and they are all forgotten the moment the owner changes.
// Signals are taken only from the current owner.
//
// A notification stays on the list until it is really gone: closed by the person
// (reason 2) or by a call (reason 3). One that expired (reason 1, or any other)
// may still be listed in the server's history: it is kept, marked expired, so
// that the next post under its identifier closes it and shows anew (a
// replacement would inherit the expired state and not pop up), and a withdrawal
// or clearing closes it too.

#include "core/Clock.h"
#include "core/SerialGate.h"
#include "presentation/FileWriter.h"
#include "presentation/NotificationCenter.h"
#include "presentation/NotificationServiceMonitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace ombrix {

class FreedesktopNotificationCenter : public NotificationCenter, public NotificationServiceMonitor {
    Q_OBJECT

public:
    // `applicationID`: the desktop-entry id. `deliveredListPath`: the file that
    // keeps the list of shown notifications (empty: kept in memory only).
    // `writer`: where the list is written, lazily (none: at once, on this thread).
    FreedesktopNotificationCenter(QDBusConnection bus, QString applicationID, QString deliveredListPath,
                                  QObject *parent = nullptr, FileWriter *writer = nullptr);
    ~FreedesktopNotificationCenter() override;

    // The icon each notification names (Notify's app_icon): the installed icon's
    // theme name `name` for the servers that look names up in the icon theme, its
    // `path` (empty: none installed) for the others. The application identifier
    // until set.
    void setApplicationIcon(QString name, QString path) {
        m_applicationIcon = std::move(name);
        m_applicationIconPath = std::move(path);
    }
    // What app_icon names for the server that calls itself `serverName`: Plasma,
    // GNOME Shell and xfce4-notifyd find a name in the icon theme (Plasma shows a
    // path as a large image beside the desktop entry's icon, and a name equal to
    // that icon not at all); dunst and mako search folders of their own, and an
    // absolute path is read by every server, so the others get the path.
    static QString iconFor(const QString &serverName, const QString &name, const QString &path);
    // The clock that tells a repeated click from a new one (the system's until set).
    void setClock(const Clock &clock) { m_clock = &clock; }
    // GetServerInformation, then GetCapabilities asked afresh; a server that is
    // not there and cannot be started (ServiceUnknown) is a no.
    QCoro::Task<bool> serverAnswers(CancellationToken token) override;
    // GetCapabilities, asked once and kept until serverAnswers() asks again.
    QCoro::Task<QStringList> capabilities(CancellationToken token) override;
    // Notify, with replaces_id when the identifier is shown; one that expired is
    // closed first and shown as new.
    QCoro::Task<void> show(NotificationRequest request, CancellationToken token) override;
    // CloseNotification, sent to the server that showed them.
    void close(const QStringList &identifiers) override;
    QList<NotificationRequest> shownNotifications() const override;
    // A Unity launcher-entry signal.
    QCoro::Task<void> setBadgeCount(qint64 count, CancellationToken token) override;

    // Whether a server owns org.freedesktop.Notifications or the bus can start
    // one (ListActivatableNames); with `start`, such a one is started
    // (StartServiceByName) and counts only when that succeeds.
    QCoro::Task<NotificationServiceState> checkService(CancellationToken token, bool start) override;

    static inline const QString serviceName = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");
    static inline const QString interfaceName = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString launcherPath = QStringLiteral("/com/quorvanta/ombrix/notifications/launcher");

    // The most entries the list keeps; past that the oldest go.
    static constexpr qsizetype maximumShown = 300;
    // A click on the same notification again within this time is the same click
    // told twice (GNOME Shell 43 does so for a replaced notification).
    static constexpr double repeatedClickSeconds = 2.0;

    struct Shown {
        uint serverID = 0;
        NotificationRequest request;
        // The popup timed out: the server may still list it, but a replacement
        // would not pop up.
        bool expired = false;
        bool operator==(const Shown &) const = default;
    };
    // The server instance that issued the ids of the list.
    struct Server {
        QString busID;
        QString owner;
        bool operator==(const Server &) const = default;
    };
    // The list as its file keeps it: the server, and the shown notifications
    // (oldest first) by request identifier, server id, thread, user info and
    // whether it expired.
    struct DeliveredList {
        Server server;
        QList<Shown> shown;
        bool operator==(const DeliveredList &) const = default;
    };
    // The list a file holds; nothing when the file is not a list of this version.
    static std::optional<DeliveredList> readDeliveredList(const QByteArray &bytes);
    static QByteArray encodeDeliveredList(const DeliveredList &list);

private Q_SLOTS:
    void onActionInvoked(uint id, const QString &actionKey, const QDBusMessage &message);
    void onNotificationClosed(uint id, uint reason, const QDBusMessage &message);
    void onActivationToken(uint id, const QString &activationToken, const QDBusMessage &message);
    void onOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner);

private:
    QCoro::Task<QDBusMessage> call(QString method, QList<QVariant> arguments, CancellationToken token);
    // Learns who owns the name now (and the bus's id, once) and keeps the list's
    // ids only when they come from that server.
    QCoro::Task<void> identifyServer(CancellationToken token);
    // GetServerInformation's name, asked once per server; empty when it does not say.
    QCoro::Task<QString> serverName(CancellationToken token);
    // Makes `server` the issuer of the list's ids; the ids of another are dropped.
    void adoptServer(const Server &server);
    // Whether a signal came from the server that issued the list's ids.
    bool fromListServer(const QDBusMessage &message) const;
    QCoro::Task<void> closeOnceIdentified(QList<uint> serverIDs);
    void record(uint serverID, const NotificationRequest &request);
    qsizetype indexOfIdentifier(const QString &identifier) const;
    qsizetype indexOfServerID(uint serverID) const;
    void forget(qsizetype index);
    void load();
    void store();
    QByteArray encoded() const;

    QDBusConnection m_bus;
    QString m_applicationID;
    QString m_applicationIcon;
    QString m_applicationIconPath;
    // The name the server of the list gave itself (GetServerInformation), once asked.
    std::optional<QString> m_serverName;
    QString m_deliveredListPath;
    FileWriter *m_writer = nullptr;
    // Shown notifications, oldest first, all issued by m_server.
    QList<Shown> m_shown;
    Server m_server;
    // Whether m_server was seen to own the name in this run (a list read from the
    // file is not until then). The bus's id, once asked.
    bool m_serverKnown = false;
    QString m_busID;
    // Activation tokens waiting for the click they came with, by server id.
    QHash<uint, QByteArray> m_activationTokens;
    std::optional<QStringList> m_capabilities;
    // Posts under way, by request identifier: a later post of the same
    // identifier waits for the earlier ones, so that it replaces what they showed.
    QHash<QString, std::shared_ptr<SerialGate>> m_posting;
    SystemClock m_systemClock;
    const Clock *m_clock = &m_systemClock;
    // The last click signalled: its server id and when (uptime, seconds).
    std::optional<std::pair<uint, double>> m_lastClick;
};

} // namespace ombrix
