#pragma once

// gnome-keyring-daemon on the private session bus, unlocked, its keyrings in a
// temporary folder (the person's own keyring is never touched). It can be
// stopped and started again on the same keyrings.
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
    // Whether the daemon ended and gave up its name within 5 s.
    bool stop();

    static bool registered();

private:
    QTemporaryDir m_folder;
    QProcess *m_daemon = nullptr;
};

} // namespace ombrix::test
