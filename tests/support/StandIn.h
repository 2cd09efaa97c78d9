#pragma once

// What the stand-in programs of tools/ share in a test: the process on the
// private session bus, ready once it has printed "ready", and ended (its name
// gone) at the end; and the calls to its /control interface.

#include "support/PrivateBus.h"
#include "support/Sync.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>

namespace ombrix::test {

inline bool nameRegistered(const QString &busName) {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(busName).value();
}

// Calls `method` of the control interface of the stand-in that owns `busName`;
// the call never starts one.
inline QDBusMessage callControl(const QString &busName, const QString &interface, const QString &method,
                                const QVariantList &arguments) {
    auto call = QDBusMessage::createMethodCall(busName, QStringLiteral("/control"), interface, method);
    call.setArguments(arguments);
    call.setAutoStartService(false);
    return QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
}

// The count a control method answered; uint(-1) for no answer.
inline uint answeredCount(const QDBusMessage &answer) {
    return answer.arguments().isEmpty() ? uint(-1) : answer.arguments().constFirst().toUInt();
}

class StandInProcess {
public:
    explicit StandInProcess(QString busName) : m_busName(std::move(busName)) {}
    ~StandInProcess() { stop(); }
    StandInProcess(const StandInProcess &) = delete;
    StandInProcess &operator=(const StandInProcess &) = delete;

    // Runs with this process's environment on the private bus.
    void start(const QString &program, const QStringList &arguments) {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), PrivateBus::instance().address());
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start(program, arguments);
        m_ready = m_process.waitForReadyRead(10'000) && m_process.readLine().trimmed() == "ready";
    }
    void stop() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(2000))
                m_process.kill();
            m_process.waitForFinished(1000);
        }
        spinUntil([this] { return !nameRegistered(m_busName); }, std::chrono::seconds(5));
    }
    bool ready() const { return m_ready; }
    void setReady(bool ready) { m_ready = ready; }

private:
    QString m_busName;
    QProcess m_process;
    bool m_ready = false;
};

} // namespace ombrix::test
