// `ombrix-notifications --status`, the real program, on a private session bus,
// asking this test process (the running copy) for its last delivery failure: a
// copy that had one, a copy that had none, and a copy of an earlier version,
// which does not know the question.

#include "core/AppIdentity.h"
#include "shell/DeliveryFailureLog.h"
#include "shell/ShellFakes.h"
#include "shell/SingleInstance.h"
#include "support/PrivateBus.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QProcess>
#include <QTemporaryDir>

using namespace ombrix;
using namespace ombrix::test;
using namespace std::chrono_literals;

namespace {

// Runs --status while this process's event loop turns (it answers as the running
// copy); its standard output.
QString statusCommand() {
    QProcess child;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), PrivateBus::instance().address());
    child.setProcessEnvironment(environment);
    child.start(QStringLiteral(OMBRIX_APPLET), {QStringLiteral("--status")});
    if (!child.waitForStarted(5000))
        return QStringLiteral("(did not start)");
    if (!spinUntil([&] { return child.state() == QProcess::NotRunning; }, 20s)) {
        child.kill();
        child.waitForFinished(2000);
        return QStringLiteral("(did not end in time)");
    }
    return QString::fromUtf8(child.readAllStandardOutput());
}

// A running copy of an earlier version: it answers Status and nothing more.
class EarlierCopy : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.quorvanta.ombrix.notifications.Applet")

public Q_SLOTS:
    Q_SCRIPTABLE QString Status() { return QStringLiteral("Reconnecting to Ombrix\u2026"); }
};

} // namespace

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
