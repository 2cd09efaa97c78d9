// The real applet started with the session (--autostart) on a private session
// bus, with tools/fake-notification-server and an unlocked gnome-keyring that
// holds no account: a notification says the account is not connected, its
// click begins pairing, and once the person has dismissed it, the next login
// start shows none.

#include "support/KeyringDaemon.h"
#include "support/PrivateBus.h"
#include "support/Sync.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace ombrix;
using namespace ombrix::test;
using namespace std::chrono_literals;

namespace {

const QString notifications = QStringLiteral("org.freedesktop.Notifications");

QDBusMessage server(const QString &method, const QList<QVariant> &arguments = {}) {
    auto call = QDBusMessage::createMethodCall(notifications, QStringLiteral("/control"),
                                               QStringLiteral("com.quorvanta.ombrix.FakeNotificationServer"), method);
    call.setArguments(arguments);
    return QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
}

// The Notify calls the server received whose summary is `summary`.
QList<QJsonObject> notified(const QString &summary) {
    QList<QJsonObject> found;
    const auto calls = QJsonDocument::fromJson(server(QStringLiteral("Calls")).arguments().value(0).toString().toUtf8());
    for (const auto &value : calls.array()) {
        const auto call = value.toObject();
        if (call.value(QLatin1String("method")).toString() == QLatin1String("Notify") &&
            call.value(QLatin1String("summary")).toString() == summary)
            found.append(call);
    }
    return found;
}

class Applet {
public:
    explicit Applet(const QProcessEnvironment &environment) {
        m_process.setProgram(QStringLiteral(OMBRIX_APPLET));
        m_process.setArguments({QStringLiteral("--autostart")});
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&m_process, &QProcess::readyRead, [this] { m_output += m_process.readAll(); });
        m_process.start();
    }
    ~Applet() {
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished(2000);
    }
    bool says(const QByteArray &line, std::chrono::milliseconds limit = 20s) {
        const bool said = spinUntil([&] { return m_output.contains(line); }, limit);
        if (!said)
            ADD_FAILURE() << "waited for \"" << line.toStdString() << "\" in:\n" << m_output.toStdString();
        return said;
    }

private:
    QProcess m_process;
    QByteArray m_output;
};

} // namespace

TEST(LoginReminder, SaysTheAccountIsNotConnectedUntilDismissedAndItsClickBeginsPairing) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    KeyringDaemon keyring;
    ASSERT_TRUE(keyring.start());
    auto &bus = PrivateBus::instance();
    if (!QDBusConnection::sessionBus().interface()->isServiceRegistered(notifications))
        bus.startService(QStringLiteral(FAKE_NOTIFICATION_SERVER), {});
    ASSERT_TRUE(spinUntil([] { return QDBusConnection::sessionBus().interface()->isServiceRegistered(notifications).value(); }));
    server(QStringLiteral("ClearCalls"));

    auto environment = QProcessEnvironment::systemEnvironment();
    for (const auto *name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID", "WAYLAND_DISPLAY", "DISPLAY"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    environment.insert(QStringLiteral("LANGUAGE"), QString());
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
    // Nothing leaves the machine: pairing begins and fails there.
    environment.insert(QStringLiteral("OMBRIX_CONNECT_TO"), QStringLiteral("127.0.0.1:9"));
    const QString summary = QStringLiteral("Ombrix account not connected");

    {
        // The first login: the reminder, with its action; its button begins pairing.
        Applet applet(environment);
        ASSERT_TRUE(applet.says("status: Connect to Ombrix to receive notifications"));
        ASSERT_TRUE(spinUntil([&] { return notified(summary).size() == 1; }, 10s));
        const auto reminder = notified(summary).first();
        EXPECT_EQ(reminder.value(QLatin1String("body")).toString(),
                  QStringLiteral("Connect to Ombrix to receive notifications"));
        // A click on it and its button do the same.
        EXPECT_EQ(reminder.value(QLatin1String("actions")).toArray(),
                  (QJsonArray{QStringLiteral("default"), QStringLiteral("Connect to Ombrix"), QStringLiteral("act"),
                              QStringLiteral("Connect to Ombrix")}));
        server(QStringLiteral("EmitActionInvoked"),
               {QVariant::fromValue(uint(reminder.value(QLatin1String("id")).toInteger())), QStringLiteral("act")});
        EXPECT_TRUE(applet.says("status: Requesting notification access\u2026"));
    }
    {
        // The next: again, until the person dismisses it.
        Applet applet(environment);
        ASSERT_TRUE(spinUntil([&] { return notified(summary).size() == 2; }, 20s));
        server(QStringLiteral("EmitNotificationClosed"),
               {QVariant::fromValue(uint(notified(summary).last().value(QLatin1String("id")).toInteger())),
                QVariant::fromValue(2u)});
        EXPECT_TRUE(applet.says("the reminder to connect was dismissed"));
    }
    {
        // After that: not connected, and no reminder.
        Applet applet(environment);
        ASSERT_TRUE(applet.says("status: Connect to Ombrix to receive notifications"));
        spin(1s);
        EXPECT_EQ(notified(summary).size(), 2);
    }
    EXPECT_TRUE(keyring.stop());
}
