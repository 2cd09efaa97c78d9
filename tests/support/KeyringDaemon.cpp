#include "support/KeyringDaemon.h"

#include "support/PrivateBus.h"
#include "support/Sync.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>

using namespace std::chrono_literals;

namespace ombrix::test {

KeyringDaemon::KeyringDaemon() {
    const auto home = m_folder.filePath(QStringLiteral("home"));
    const auto data = m_folder.filePath(QStringLiteral("data"));
    const auto runtime = m_folder.filePath(QStringLiteral("runtime"));
    for (const auto &path : {home, data, runtime})
        QDir().mkpath(path);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_DATA_HOME", data.toUtf8());
    qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
    PrivateBus::instance();
}

bool KeyringDaemon::start() {
    m_daemon = PrivateBus::instance().startService(
        QStringLiteral("gnome-keyring-daemon"),
        {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
    // The password of the login keyring (made on the first start), on standard input.
    m_daemon->write(password);
    m_daemon->closeWriteChannel();
    return spinUntil([] { return registered(); }, 10s);
}

bool KeyringDaemon::stop() {
    if (!m_daemon)
        return !registered();
    m_daemon->terminate();
    m_daemon->waitForFinished(5000);
    return spinUntil([] { return !registered(); }, 5s);
}

bool KeyringDaemon::registered() {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(busName).value();
}

} // namespace ombrix::test
