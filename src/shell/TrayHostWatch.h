#pragma once

// Follows the StatusNotifierItem tray on the session bus: present while someone
// owns org.kde.StatusNotifierWatcher and it says a host is registered. Asked of
// the bus directly, never of Qt: Qt chooses between its D-Bus tray and the X11
// one once, when its first tray icon is made, and keeps that choice.

#include "core/Cancellation.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

namespace ombrix {

class TrayHostWatch : public QObject {
    Q_OBJECT

public:
    static inline const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
    static inline const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");

    explicit TrayHostWatch(QDBusConnection bus, QObject *parent = nullptr);
    ~TrayHostWatch() override;

    // Begins to watch; hostChanged follows once the bus has answered.
    void start();
    bool hostPresent() const { return m_present; }

Q_SIGNALS:
    void hostChanged(bool present);

private Q_SLOTS:
    void hostsChanged();

private:
    QCoro::Task<void> check(CancellationToken token);
    void recheck();
    void setPresent(bool present);

    QDBusConnection m_bus;
    QDBusServiceWatcher m_owner;
    CancellationSource m_checking;
    bool m_present = false;
};

} // namespace ombrix
