#pragma once

// tools/fake-secret-service on the private session bus, for one test: started
// when made, ended (and its name gone) when destroyed. Its prompts are answered
// as the test says, which a real store cannot do without a display.

#include "support/PrivateBus.h"
#include "support/Sync.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>

namespace ombrix::test {

class FakeSecretService {
public:
    static inline const QString busName = QStringLiteral("org.freedesktop.secrets");

    FakeSecretService(const QString &program, const QStringList &arguments = {}) {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), PrivateBus::instance().address());
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start(program, arguments);
        m_ready = m_process.waitForReadyRead(10'000) && m_process.readLine().trimmed() == "ready";
    }
    ~FakeSecretService() {
        m_process.terminate();
        if (!m_process.waitForFinished(2000))
            m_process.kill();
        m_process.waitForFinished(1000);
        spinUntil([] { return !registered(); }, std::chrono::seconds(5));
    }
    FakeSecretService(const FakeSecretService &) = delete;
    FakeSecretService &operator=(const FakeSecretService &) = delete;

    bool ready() const { return m_ready; }

    static bool registered() {
        return QDBusConnection::sessionBus().interface()->isServiceRegistered(busName).value();
    }

    // Calls the fake's control interface.
    static QDBusMessage control(const QString &method, const QVariantList &arguments = {}) {
        auto call = QDBusMessage::createMethodCall(busName, QStringLiteral("/control"),
                                                   QStringLiteral("com.quorvanta.ombrix.FakeSecretService"), method);
        call.setArguments(arguments);
        return QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    }
    static uint count(const QString &method) {
        const auto answer = control(method);
        return answer.arguments().isEmpty() ? uint(-1) : answer.arguments().constFirst().toUInt();
    }
    static QString addItem(const QMap<QString, QString> &attributes) {
        qDBusRegisterMetaType<QMap<QString, QString>>();
        const auto answer = control(QStringLiteral("AddItem"), {QVariant::fromValue(attributes)});
        return answer.arguments().isEmpty() ? QString()
                                            : qdbus_cast<QDBusObjectPath>(answer.arguments().constFirst()).path();
    }
    // "approve", "dismiss" or "never", after `delay` ms.
    static void answerPrompts(const QString &answer, uint delay = 0) {
        control(QStringLiteral("SetPromptAnswer"), {answer, delay});
    }

private:
    QProcess m_process;
    bool m_ready = false;
};

} // namespace ombrix::test
