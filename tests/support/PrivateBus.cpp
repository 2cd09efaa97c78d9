#include "support/PrivateBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <csignal>
#include <stdexcept>
#include <sys/prctl.h>

namespace ombrix::test {

QByteArray sessionBusConfiguration(const QString &serviceFolder) {
    return QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>%1</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
        .arg(serviceFolder.toHtmlEscaped())
        .toUtf8();
}

namespace {

// A service file's Exec line: every argument quoted, as the bus unquotes them.
QString execLine(const QString &program, const QStringList &arguments) {
    QStringList words{program};
    words += arguments;
    for (auto &word : words)
        word = QLatin1Char('\'') + QString(word).replace(QLatin1Char('\''), QLatin1String("'\\''")) + QLatin1Char('\'');
    return words.join(QLatin1Char(' '));
}

} // namespace

PrivateBus &PrivateBus::instance() {
    static PrivateBus bus;
    return bus;
}

PrivateBus::PrivateBus() : m_daemon(std::make_unique<QProcess>()) {
    const auto services = m_folder.filePath(QStringLiteral("services"));
    const auto config = m_folder.filePath(QStringLiteral("session.conf"));
    QFile file(config);
    if (!m_folder.isValid() || !QDir().mkpath(services) || !file.open(QIODevice::WriteOnly)
        || file.write(sessionBusConfiguration(services)) < 0)
        throw std::runtime_error("could not write the private bus's configuration");
    file.close();
    m_daemon->setProgram(QStringLiteral("dbus-daemon"));
    m_daemon->setArguments({QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                            QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    m_daemon->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A test process that aborts (a sanitizer's report) runs no destructor:
    // the bus ends with it all the same, rather than lingering on the machine.
    m_daemon->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_daemon->start();
    if (!m_daemon->waitForStarted(5000) || !m_daemon->waitForReadyRead(5000))
        throw std::runtime_error("could not start a private dbus-daemon (is the dbus package installed?)");
    m_address = QString::fromUtf8(m_daemon->readLine()).trimmed();
    if (m_address.isEmpty())
        throw std::runtime_error("the private dbus-daemon printed no address");
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toUtf8());
}

QProcess *PrivateBus::startService(const QString &program, const QStringList &arguments) {
    auto process = std::make_unique<QProcess>();
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->start(program, arguments);
    if (!process->waitForStarted(5000))
        throw std::runtime_error("could not start " + program.toStdString());
    m_services.push_back(std::move(process));
    return m_services.back().get();
}

bool PrivateBus::addActivatable(const QString &name, const QString &program, const QStringList &arguments) {
    // What the started program sees: this process's environment now, on this bus.
    const auto bus = QStringLiteral("org.freedesktop.DBus");
    auto update = QDBusMessage::createMethodCall(bus, QStringLiteral("/org/freedesktop/DBus"), bus,
                                                 QStringLiteral("UpdateActivationEnvironment"));
    qDBusRegisterMetaType<QMap<QString, QString>>();
    QMap<QString, QString> environment;
    const auto current = QProcessEnvironment::systemEnvironment();
    for (const auto &key : current.keys())
        if (!key.startsWith(QLatin1String("DBUS_STARTER_")))
            environment.insert(key, current.value(key));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    update << QVariant::fromValue(environment);
    if (QDBusConnection::sessionBus().call(update, QDBus::Block, 5000).type() != QDBusMessage::ReplyMessage)
        return false;

    QFile file(m_folder.filePath(QStringLiteral("services/") + name + QStringLiteral(".service")));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The bus runs it by its full path; it does not search PATH.
    const auto found = QStandardPaths::findExecutable(program);
    file.write("[D-BUS Service]\nName=" + name.toUtf8() + "\nExec="
               + execLine(found.isEmpty() ? program : found, arguments).toUtf8() + "\n");
    file.close();
    return reload();
}

bool PrivateBus::removeActivatable(const QString &name) {
    QFile::remove(m_folder.filePath(QStringLiteral("services/") + name + QStringLiteral(".service")));
    return reload();
}

bool PrivateBus::reload() {
    const auto bus = QStringLiteral("org.freedesktop.DBus");
    const auto reply = QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall(bus, QStringLiteral("/org/freedesktop/DBus"), bus, QStringLiteral("ReloadConfig")),
        QDBus::Block, 5000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

PrivateBus::~PrivateBus() {
    for (auto &service : m_services) {
        service->terminate();
        if (!service->waitForFinished(2000))
            service->kill();
        service->waitForFinished(1000);
    }
    m_daemon->terminate();
    if (!m_daemon->waitForFinished(2000))
        m_daemon->kill();
    m_daemon->waitForFinished(1000);
}

} // namespace ombrix::test
