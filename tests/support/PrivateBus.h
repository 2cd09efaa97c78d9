#pragma once

// A private D-Bus session bus for one test program: started on first use, torn
// down at exit. Desktop services under test (a notification server, a secret
// store) are started on it as separate processes, never on the person's bus.

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

namespace ombrix::test {

class PrivateBus {
public:
    // Starts the bus (once per process) and points DBUS_SESSION_BUS_ADDRESS at it.
    // Must run before anything in the process touches the session bus.
    // Throws std::runtime_error when no bus can be started.
    static PrivateBus &instance();

    QString address() const { return m_address; }

    // Starts a helper process with this bus in its environment; ended at exit.
    QProcess *startService(const QString &program, const QStringList &arguments);

    ~PrivateBus();

private:
    PrivateBus();

    std::unique_ptr<QProcess> m_daemon;
    QString m_address;
    std::vector<std::unique_ptr<QProcess>> m_services;
};

} // namespace ombrix::test
