#pragma once

// gnome-keyring-daemon on the private session bus, unlocked, its keyrings in a
// temporary folder (the person's own keyring is never touched). It can be
// stopped and started again on the same keyrings, or left for the bus to start
// at the first use of its name.
//
// Making one points HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR of this process at
// the temporary folder and starts the private bus, so that a store the bus
// starts on demand lives there too: make it before anything touches the bus.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace ombrix::test {

class KeyringDaemon {
public:
    static inline const QString busName = QStringLiteral("org.freedesktop.secrets");
    static inline const QByteArray password = "ombrix-test-keyring";

    KeyringDaemon();

    // Whether the daemon took its name on the bus within 10 s.
    bool start();
    // Lets the bus start the daemon when its name is first asked for, instead
    // of starting it now: unlocked with the password (as a login does), or
    // locked (as when D-Bus starts it for the first program that asks). False
    // when the bus did not take it.
    bool startOnDemand(bool unlocked);
    // Whether the daemon (whoever started it) ended and gave up its name within
    // 5 s; the bus no longer starts it on demand.
    bool stop();

    static bool registered();

    // Locks the default keyring; unlocks it with the password, without a prompt
    // (a prompt needs a prompter on a display). Whether the daemon agreed.
    static bool lock();
    static bool unlock();

private:
    QTemporaryDir m_folder;
    QProcess *m_daemon = nullptr;
};

} // namespace ombrix::test
