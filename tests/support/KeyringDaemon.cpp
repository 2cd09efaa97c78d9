#include "support/KeyringDaemon.h"

#include "support/PrivateBus.h"
#include "support/Sync.h"

#include <QDBusConnection>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QFile>

#include <csignal>
#include <sys/types.h>

using namespace std::chrono_literals;

namespace {

// A Secret Service secret: session, parameters, value, content type.
struct KeyringSecret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

} // namespace

Q_DECLARE_METATYPE(KeyringSecret)

namespace {

QDBusArgument &operator<<(QDBusArgument &argument, const KeyringSecret &secret) {
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.contentType;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, KeyringSecret &secret) {
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    argument.endStructure();
    return argument;
}

const QString secretsPath = QStringLiteral("/org/freedesktop/secrets");
const QString serviceInterface = QStringLiteral("org.freedesktop.Secret.Service");

QDBusMessage callSecrets(const QString &interface, const QString &method, const QVariantList &arguments) {
    auto call = QDBusMessage::createMethodCall(ombrix::test::KeyringDaemon::busName, secretsPath, interface, method);
    call.setArguments(arguments);
    return QDBusConnection::sessionBus().call(call, QDBus::Block, 10'000);
}

QDBusObjectPath defaultCollection() {
    const auto answer = callSecrets(serviceInterface, QStringLiteral("ReadAlias"), {QStringLiteral("default")});
    return answer.arguments().isEmpty() ? QDBusObjectPath()
                                        : qdbus_cast<QDBusObjectPath>(answer.arguments().constFirst());
}

} // namespace

namespace ombrix::test {

bool KeyringDaemon::lock() {
    const auto answer = callSecrets(serviceInterface, QStringLiteral("Lock"),
                                    {QVariant::fromValue(QList<QDBusObjectPath>{defaultCollection()})});
    return answer.type() == QDBusMessage::ReplyMessage;
}

bool KeyringDaemon::unlock() {
    qDBusRegisterMetaType<KeyringSecret>();
    const auto opened = callSecrets(serviceInterface, QStringLiteral("OpenSession"),
                                    {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))});
    if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() != 2)
        return false;
    const auto session = qdbus_cast<QDBusObjectPath>(opened.arguments().at(1));
    const KeyringSecret master{session, {}, password, QStringLiteral("text/plain")};
    const auto answer = callSecrets(QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
                                    QStringLiteral("UnlockWithMasterPassword"),
                                    {QVariant::fromValue(defaultCollection()), QVariant::fromValue(master)});
    return answer.type() == QDBusMessage::ReplyMessage;
}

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

bool KeyringDaemon::startOnDemand(bool unlocked) {
    auto &bus = PrivateBus::instance();
    if (!unlocked)
        return bus.addActivatable(busName, QStringLiteral("gnome-keyring-daemon"),
                                  {QStringLiteral("--foreground"), QStringLiteral("--components=secrets")});
    // The password on standard input, as start() gives it.
    return bus.addActivatable(
        busName, QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"),
         QStringLiteral("printf %s \"$0\" | exec gnome-keyring-daemon --foreground --unlock --components=secrets"),
         QString::fromLatin1(password)});
}

bool KeyringDaemon::stop() {
    PrivateBus::instance().removeActivatable(busName);
    if (m_daemon && m_daemon->state() != QProcess::NotRunning) {
        m_daemon->terminate();
        m_daemon->waitForFinished(5000);
    } else if (registered()) {
        // Started by the bus: ended by the process id the bus knows it by.
        const auto pid = QDBusConnection::sessionBus().interface()->servicePid(busName).value();
        if (pid > 0)
            ::kill(pid_t(pid), SIGTERM);
    }
    return spinUntil([] { return !registered(); }, 5s);
}

bool KeyringDaemon::registered() {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(busName).value();
}

} // namespace ombrix::test
