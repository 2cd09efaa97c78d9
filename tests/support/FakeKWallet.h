#pragma once

// tools/fake-kwallet on the private session bus, for one test: started when
// made (or left for the bus to start at the first call that may start it),
// ended (and its name gone) when destroyed. Its wallet dialog is answered as
// the test says, which a real kwalletd cannot do without a display.

#include "support/StandIn.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include <csignal>

namespace ombrix::test {

class FakeKWallet {
public:
    static inline const QString busName = QStringLiteral("org.kde.kwalletd5");

    // Started now with `arguments` (--wallet absent|closed|open, --dialog ...).
    // It runs with this process's environment (its wallet file goes under
    // this process's XDG_DATA_HOME).
    explicit FakeKWallet(const QString &program, const QStringList &arguments = {}) : m_process(busName) {
        m_process.start(program, arguments);
    }
    // Not started: the bus starts it at the first call that may start it, and
    // adds a line to `startedFile` then.
    FakeKWallet(const QString &program, const QStringList &arguments, const QString &startedFile)
        : m_process(busName), m_onDemand(true) {
        m_process.setReady(PrivateBus::instance().addActivatable(
            busName, program, arguments + QStringList{QStringLiteral("--started-file"), startedFile}));
    }
    ~FakeKWallet() {
        if (m_onDemand) {
            PrivateBus::instance().removeActivatable(busName);
            const auto pid = QDBusConnection::sessionBus().interface()->servicePid(busName).value();
            if (pid > 0)
                ::kill(pid_t(pid), SIGTERM);
        }
        m_process.stop();
    }
    FakeKWallet(const FakeKWallet &) = delete;
    FakeKWallet &operator=(const FakeKWallet &) = delete;

    bool ready() const { return m_process.ready(); }

    static bool registered() { return nameRegistered(busName); }

    // Calls the fake's control interface.
    static QDBusMessage control(const QString &method, const QVariantList &arguments = {}) {
        return callControl(busName, QStringLiteral("com.quorvanta.ombrix.FakeKWallet"), method, arguments);
    }
    static uint count(const QString &method) { return answeredCount(control(method)); }
    static void addEntry(const QString &folder, const QString &key, const QByteArray &value, int type = 2) {
        control(QStringLiteral("AddEntry"), {folder, key, value, type});
    }
    static QByteArray entry(const QString &folder, const QString &key) {
        const auto answer = control(QStringLiteral("Entry"), {folder, key});
        return answer.arguments().isEmpty() ? QByteArray() : answer.arguments().constFirst().toByteArray();
    }
    // "approve", "dismiss" or "never", after `delay` ms.
    static void answerDialogs(const QString &answer, uint delay = 0) {
        control(QStringLiteral("SetDialogAnswer"), {answer, delay});
    }

private:
    StandInProcess m_process;
    bool m_onDemand = false;
};

} // namespace ombrix::test
