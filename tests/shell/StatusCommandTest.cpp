// `ombrix-notifications --status`, the real program, on a private session bus,
// asking this test process (the running copy) for its last delivery failure: a
// copy that had one, a copy that had none, and a copy of an earlier version,
// which does not know the question. And the command interrupted while a copy
// that never answers keeps it waiting: it ends by the signal, as a shell expects.

#include "core/AppIdentity.h"
#include "shell/DeliveryFailureLog.h"
#include "shell/ShellFakes.h"
#include "shell/SingleInstance.h"
#include "support/PrivateBus.h"
#include "support/ProgramRun.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QProcess>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace ombrix;
using namespace ombrix::test;
using namespace std::chrono_literals;

namespace {

// Runs --status while this process's event loop turns (it answers as the running
// copy); its standard output, or why there is none.
QString statusCommand() {
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), PrivateBus::instance().address());
    const auto finished = runToEnd(QStringLiteral(OMBRIX_APPLET), {QStringLiteral("--status")}, environment, 20s);
    return finished.out.isEmpty() ? finished.err : finished.out;
}

// A running copy of an earlier version: it answers Status and nothing more.
class EarlierCopy : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.quorvanta.ombrix.notifications.Applet")

public Q_SLOTS:
    Q_SCRIPTABLE QString Status() { return QStringLiteral("Reconnecting to Ombrix\u2026"); }
};

// A running copy that never answers (hung, or stopped): the calls to it wait in
// a thread that never turns its loop.
class Unanswering : public QThread {
public:
    ~Unanswering() override {
        m_release.release();
        wait();
    }

protected:
    void run() override { m_release.acquire(); }

private:
    QSemaphore m_release;
};

class HungCopy : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.quorvanta.ombrix.notifications.Applet")

public:
    explicit HungCopy(const QString &name) : m_name(name) {
        moveToThread(&m_thread);
        m_thread.start();
        auto bus = QDBusConnection::sessionBus();
        m_ready = bus.registerService(m_name) &&
                  bus.registerObject(SingleInstance::objectPath, SingleInstance::interfaceName, this,
                                     QDBusConnection::ExportScriptableSlots);
    }
    ~HungCopy() override {
        auto bus = QDBusConnection::sessionBus();
        bus.unregisterObject(SingleInstance::objectPath);
        bus.unregisterService(m_name);
    }
    bool ready() const { return m_ready; }

public Q_SLOTS:
    Q_SCRIPTABLE QString Status() { return QStringLiteral("Live notifications connected"); }

private:
    Unanswering m_thread;
    QString m_name;
    bool m_ready = false;
};

// Starts `arguments` (with this process's environment, so on the private bus)
// in a process group of its own, with the termination signals at their default.
pid_t spawn(const std::vector<std::string> &arguments) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&defaults, signal);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    std::vector<char *> argv;
    for (const auto &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, argv.front(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    return failed ? 0 : pid;
}

// The process's wait status once it has ended within `limit`; nullopt when it
// still runs (it is then killed, with its group).
std::optional<int> waitStatus(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    bool ended = false;
    spinUntil([&] { return ended = ended || ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (ended)
        return status;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
}

pid_t parentOf(quint32 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // "pid (name) state ppid …": the name may hold spaces, never ") ".
    const auto fields = stat.readAll().split(')').last().trimmed().split(' ');
    return fields.size() > 1 ? pid_t(fields.at(1).toInt()) : 0;
}

// Whether a process that `owner` is or started has connected to the session bus
// (the command then catches the termination signals: it does so before it connects).
bool onTheBus(pid_t owner) {
    auto *bus = QDBusConnection::sessionBus().interface();
    const auto names = bus->registeredServiceNames().value();
    for (const auto &name : names) {
        if (!name.startsWith(QLatin1Char(':')))
            continue;
        const quint32 pid = bus->servicePid(name).value();
        if (pid_t(pid) == owner || parentOf(pid) == owner)
            return true;
    }
    return false;
}

} // namespace

// Interrupted while it waits for a copy that does not answer, the command gives
// up and ends by that very signal: its parent sees it died of the signal, not an
// exit status.
TEST(StatusCommand, InterruptedItEndsByTheSignal) {
    PrivateBus::instance();
    const AppIdentity identity;
    HungCopy hung(identity.applicationID);
    ASSERT_TRUE(hung.ready());
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        const pid_t command = spawn({OMBRIX_APPLET, "--status"});
        ASSERT_NE(command, 0);
        ASSERT_TRUE(spinUntil([&] { return onTheBus(command); }, 10s)) << signal;
        spin(200ms); // it asks the copy, which never answers
        ::kill(command, signal);
        const auto status = waitStatus(command, 5s);
        ASSERT_TRUE(status.has_value()) << "did not end within 5 s of signal " << signal;
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal)
            << "signal " << signal << ": " << (WIFEXITED(*status) ? "exited " : "wait status ")
            << (WIFEXITED(*status) ? WEXITSTATUS(*status) : *status);
    }
}

// Ctrl-C in a terminal reaches the whole foreground group: the shell and the
// command. A shell lets a loop go on when the command took Ctrl-C as its own
// and exited; the loop stops only when the command died of it.
TEST(StatusCommand, CtrlCStopsAShellLoopAroundIt) {
    PrivateBus::instance();
    const AppIdentity identity;
    HungCopy hung(identity.applicationID);
    ASSERT_TRUE(hung.ready());
    const pid_t shell = spawn({"/bin/bash", "-c", "while :; do \"$0\" --status; done", OMBRIX_APPLET});
    ASSERT_NE(shell, 0);
    ASSERT_TRUE(spinUntil([&] { return onTheBus(shell); }, 10s));
    spin(200ms);
    ::kill(-shell, SIGINT);
    const auto status = waitStatus(shell, 10s);
    ASSERT_TRUE(status.has_value()) << "the loop went on after Ctrl-C";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << *status;
}

TEST(StatusCommand, ShowsTheRunningCopysLastFailureOverTheBus) {
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    PrivateBus::instance();
    const AppIdentity identity;
    TestClock clock;
    DeliveryFailureLog failures(clock);
    {
        SingleInstance instance(identity.applicationID);
        ASSERT_EQ(instance.claim(), SingleInstance::Role::primary);
        instance.setAnswers(SingleInstance::Answers{[] { return QStringLiteral("Reconnecting to Ombrix\u2026"); },
                                                    {},
                                                    [&failures] { return failures.answer(); }});

        // The bus carries the line's name; --status prints the line in English.
        EXPECT_EQ(instance.Status(), QStringLiteral("reconnecting"));
        auto output = statusCommand();
        EXPECT_TRUE(output.contains(QStringLiteral("running \u2014 Reconnecting to Ombrix\u2026\n"))) << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("\nLast failure:         none since the applet started\n")))
            << output.toStdString();

        failures.failed({QStringLiteral("transport"), QStringLiteral("worker session: answer status not 200"), 503});
        clock.monotonic += 125;
        output = statusCommand();
        EXPECT_TRUE(output.contains(QStringLiteral("\nLast failure:         transport (HTTP 503): worker session: "
                                                   "answer status not 200, 2 minutes ago\n")))
            << output.toStdString();
    }

    EarlierCopy earlier;
    auto bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.registerService(identity.applicationID));
    ASSERT_TRUE(bus.registerObject(SingleInstance::objectPath, SingleInstance::interfaceName, &earlier,
                                   QDBusConnection::ExportScriptableSlots));
    const auto output = statusCommand();
    bus.unregisterObject(SingleInstance::objectPath);
    bus.unregisterService(identity.applicationID);
    EXPECT_TRUE(output.contains(QStringLiteral("running \u2014 Reconnecting to Ombrix\u2026\n")))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("\nLast failure:         not told by this version of the applet\n")))
        << output.toStdString();
}

#include "StatusCommandTest.moc"
