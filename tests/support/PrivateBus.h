#pragma once

// A private D-Bus session bus for one test program: started on first use, torn
// down at exit. Desktop services under test (a notification server, a secret
// store) are started on it as separate processes, never on the person's bus.
//
// The bus starts on demand only what a test puts in its own service folder
// (none of the system's services): a test that wants "no secret store" gets
// none, and one that wants a store the bus starts at its first use adds one.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace ombrix::test {

// The configuration of a session bus like the standard one, but whose only
// service folder is `serviceFolder`.
QByteArray sessionBusConfiguration(const QString &serviceFolder);

class PrivateBus {
public:
    // Starts the bus (once per process) and points DBUS_SESSION_BUS_ADDRESS at it.
    // Must run before anything in the process touches the session bus.
    // Throws std::runtime_error when no bus can be started.
    static PrivateBus &instance();

    QString address() const { return m_address; }

    // Starts a helper process with this bus in its environment; ended at exit.
    QProcess *startService(const QString &program, const QStringList &arguments);

    // Lets the bus start `program` with `arguments` when someone first asks for
    // `name`. The program runs with this process's environment as it is now
    // (HOME, XDG_* folders) and this bus. False when the bus did not take it.
    bool addActivatable(const QString &name, const QString &program, const QStringList &arguments);
    // Takes it back; a program the bus started stays until it ends.
    bool removeActivatable(const QString &name);

    ~PrivateBus();

private:
    PrivateBus();
    bool reload();

    QTemporaryDir m_folder;
    std::unique_ptr<QProcess> m_daemon;
    QString m_address;
    std::vector<std::unique_ptr<QProcess>> m_services;
};

} // namespace ombrix::test
