#include "support/PrivateBus.h"

#include <QProcessEnvironment>

#include <stdexcept>

namespace ombrix::test {

PrivateBus &PrivateBus::instance() {
    static PrivateBus bus;
    return bus;
}

PrivateBus::PrivateBus() : m_daemon(std::make_unique<QProcess>()) {
    m_daemon->setProgram(QStringLiteral("dbus-daemon"));
    m_daemon->setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                            QStringLiteral("--print-address=1")});
    m_daemon->setProcessChannelMode(QProcess::ForwardedErrorChannel);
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
