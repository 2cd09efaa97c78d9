// The session's store with the real program on a private session bus: on a
// Plasma session KWallet (tools/fake-kwallet, started by the test or left for
// the bus to start), elsewhere the Secret Service (tools/fake-secret-service,
// here hiding its items while locked, as a locked KeePassXC database does).
// --status and --disconnect for each state of the store, and the applet at
// login, which never starts kwalletd and reads once the wallet opens.

#include "core/AppIdentity.h"
#include "credentials/ReceiverFixtures.h"
#include "credentials/ReceiverItemStore.h"
#include "credentials/ReceiverRecord.h"
#include "shell/SingleInstance.h"
#include "support/FakeKWallet.h"
#include "support/FakeSecretService.h"
#include "support/PrivateBus.h"
#include "support/ProgramRun.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

using namespace ombrix;
using namespace ombrix::test;
using namespace std::chrono_literals;

namespace {

const QString walletProgram = QStringLiteral(FAKE_KWALLET);
const QString secretsProgram = QStringLiteral(FAKE_SECRET_SERVICE);
const QString unlockText = QStringLiteral("Unlock your keyring to forget the Ombrix account");

// A home of its own, and the session's environment for the program: a Plasma
// session or an Xfce one. This process uses the same folders, so that a store
// the test (or the bus) starts keeps its files where the program looks.
struct Session {
    QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();

    explicit Session(bool plasma) {
        const auto data = home.filePath(QStringLiteral("data"));
        const auto config = home.filePath(QStringLiteral("config"));
        qputenv("XDG_DATA_HOME", data.toUtf8());
        qputenv("XDG_CONFIG_HOME", config.toUtf8());
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), PrivateBus::instance().address());
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_DATA_HOME"), data);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // Nothing answers there: delivery fails at once, after reading the credential.
        environment.insert(QStringLiteral("OMBRIX_CONNECT_TO"), QStringLiteral("127.0.0.1:9"));
        for (const auto *name : {"XDG_CURRENT_DESKTOP", "KDE_SESSION_VERSION", "KDE_FULL_SESSION", "DESKTOP_SESSION"})
            environment.remove(QString::fromLatin1(name));
        if (plasma) {
            environment.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("KDE"));
            environment.insert(QStringLiteral("KDE_SESSION_VERSION"), QStringLiteral("5"));
            environment.insert(QStringLiteral("KDE_FULL_SESSION"), QStringLiteral("true"));
        } else {
            environment.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("XFCE"));
        }
    }

    // The wallet's file, where kwalletd keeps it: a wallet made earlier.
    void makeWalletFile() const {
        const auto path = home.filePath(QStringLiteral("data/kwalletd/kdewallet.kwl"));
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write("made earlier");
    }
    QString startedFile() const { return home.filePath(QStringLiteral("kwalletd-started")); }
    bool walletStarted() const { return QFile::exists(startedFile()); }
};

Finished command(const Session &session, const QString &option, std::chrono::milliseconds limit = 20s) {
    return runToEnd(QStringLiteral(OMBRIX_APPLET), {option}, session.environment, limit);
}

// A receiver record that expires in 30 days and a half.
QByteArray record() {
    return receiver::storedForm(validRecord(double(QDateTime::currentSecsSinceEpoch()) + 30.5 * day));
}

QString keyringLine(const QString &status) {
    for (const auto &line : status.split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("Keyring:")))
            return line.mid(QStringLiteral("Keyring:").size()).trimmed();
    return QStringLiteral("(no keyring line in: %1)").arg(status);
}

// The running applet's status key, asked over the bus; empty when none answers.
QString appletStatus(const AppIdentity &identity) {
    auto call = QDBusMessage::createMethodCall(identity.applicationID, SingleInstance::objectPath,
                                               SingleInstance::interfaceName, QStringLiteral("Status"));
    const auto reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
               ? reply.arguments().constFirst().toString()
               : QString();
}

} // namespace

TEST(KWalletSession, StatusAndDisconnectFollowTheWalletAndNeverStartKWalletUnasked) {
    PrivateBus::instance();
    const AppIdentity identity;
    const auto folder = identity.applicationID;
    const auto key = QString::fromLatin1(receiverItemAccount);
    const struct {
        const char *why;
        bool onDemand;      // kwalletd not running: the bus may start it
        const char *wallet; // absent, closed, open
        bool item;
        const char *dialog;
        const char *status;
        int code;
        bool dialogShown;
    } cases[] = {
        {"the wallet opened by PAM", false, "open", true, "dismiss",
         "KWallet, wallet kdewallet open; receiver item present, expires in 30 days", 0, false},
        {"the wallet closed, dialog approved", false, "closed", true, "approve",
         "KWallet, wallet kdewallet closed; receiver item present", 0, true},
        {"the wallet closed, dialog refused", false, "closed", true, "dismiss",
         "KWallet, wallet kdewallet closed; receiver item present", 1, true},
        {"kwalletd not running, dialog refused", true, "closed", false, "dismiss",
         "KWallet, kwalletd5 not running; wallet kdewallet closed; whether the receiver item is there cannot be seen",
         1, true},
        {"no wallet yet", true, "absent", false, "approve", "KWallet, no wallet yet; no receiver item", 0, false},
    };
    for (const auto &c : cases) {
        Session session(true);
        const QStringList arguments{QStringLiteral("--wallet"), QString::fromLatin1(c.wallet),
                                    QStringLiteral("--dialog"), QString::fromLatin1(c.dialog)};
        if (c.onDemand && QByteArray(c.wallet) != "absent")
            session.makeWalletFile();
        std::optional<FakeKWallet> wallet;
        if (c.onDemand)
            wallet.emplace(walletProgram, arguments, session.startedFile());
        else
            wallet.emplace(walletProgram, arguments);
        ASSERT_TRUE(wallet->ready()) << c.why;
        if (c.item)
            FakeKWallet::addEntry(folder, key, record());

        const auto status = command(session, QStringLiteral("--status"));
        EXPECT_EQ(keyringLine(status.out), QString::fromLatin1(c.status)) << c.why << "\n" << status.out.toStdString();
        EXPECT_FALSE(session.walletStarted()) << c.why << ": --status started kwalletd";
        EXPECT_FALSE(FakeSecretService::registered()) << c.why;

        const auto disconnect = command(session, QStringLiteral("--disconnect"));
        EXPECT_EQ(disconnect.code, c.code) << c.why << ": " << disconnect.out.toStdString() << disconnect.err.toStdString();
        EXPECT_EQ(disconnect.err.contains(unlockText), c.code == 1) << c.why << ": " << disconnect.err.toStdString();
        // The person's action may start kwalletd for its dialog; nothing else does.
        EXPECT_EQ(session.walletStarted(), c.onDemand && c.dialogShown) << c.why;
        if (FakeKWallet::registered()) {
            EXPECT_EQ(FakeKWallet::count(QStringLiteral("DialogsShown")), c.dialogShown ? 1u : 0u) << c.why;
            EXPECT_EQ(FakeKWallet::count(QStringLiteral("EntryCount")), c.item && c.code != 0 ? 1u : 0u) << c.why;
        }
        EXPECT_FALSE(FakeSecretService::registered()) << c.why << ": a Secret Service was started on a KWallet session";
    }
}

TEST(KWalletSession, TheAppletAtLoginNeverStartsKWalletAndReadsOnceTheWalletOpens) {
    // Delivery needs a notification server before it reads anything.
    PrivateBus::instance().startService(QStringLiteral(FAKE_NOTIFICATION_SERVER), {});
    const AppIdentity identity;
    const struct {
        const char *why;
        bool walletMade;
        const char *atLogin;
        const char *opened; // the status once PAM (or the person) opens the wallet; none: nothing opens
        bool connect;       // then --connect, whose KWallet dialog is refused
    } cases[] = {
        {"no wallet yet", false, "connect-needed", nullptr, false},
        {"kwalletd not running", true, "wallet-closed", "reconnecting", false},
        {"kwalletd not running, Connect refused", true, "wallet-closed", nullptr, true},
    };
    for (const auto &c : cases) {
        Session session(true);
        if (c.walletMade)
            session.makeWalletFile();
        FakeKWallet wallet(walletProgram,
                           {QStringLiteral("--wallet"), QStringLiteral("closed"), QStringLiteral("--dialog"),
                            QStringLiteral("dismiss")},
                           session.startedFile());
        ASSERT_TRUE(wallet.ready()) << c.why;

        QProcess applet;
        applet.setProcessEnvironment(session.environment);
        applet.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        applet.setStandardOutputFile(QProcess::nullDevice());
        applet.start(QStringLiteral(OMBRIX_APPLET), {QStringLiteral("--autostart")});
        ASSERT_TRUE(applet.waitForStarted(5000)) << c.why;
        EXPECT_TRUE(spinUntil([&] { return appletStatus(identity) == QLatin1String(c.atLogin); }, 15s))
            << c.why << ": " << appletStatus(identity).toStdString();
        // A while longer: still nothing starts kwalletd.
        spinUntil([] { return false; }, 1500ms);
        EXPECT_FALSE(session.walletStarted()) << c.why << ": the applet started kwalletd at login";
        EXPECT_FALSE(FakeSecretService::registered()) << c.why;

        if (c.opened) {
            // As pam_kwallet does: kwalletd starts, and the wallet opens with the
            // item in it.
            auto start = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                        QStringLiteral("/org/freedesktop/DBus"),
                                                        QStringLiteral("org.freedesktop.DBus"),
                                                        QStringLiteral("StartServiceByName"));
            start << FakeKWallet::busName << 0u;
            ASSERT_EQ(QDBusConnection::sessionBus().call(start, QDBus::Block, 10'000).type(), QDBusMessage::ReplyMessage);
            FakeKWallet::addEntry(identity.applicationID, QString::fromLatin1(receiverItemAccount), record());
            FakeKWallet::control(QStringLiteral("SetOpen"), {true});
            EXPECT_TRUE(spinUntil([&] { return appletStatus(identity) == QLatin1String(c.opened); }, 15s))
                << c.why << ": " << appletStatus(identity).toStdString();
            EXPECT_EQ(FakeKWallet::count(QStringLiteral("DialogsShown")), 0u) << c.why;
        }
        if (c.connect) {
            // The person's action: kwalletd is started for its dialog.
            const auto forwarded = command(session, QStringLiteral("--connect"));
            EXPECT_EQ(forwarded.code, 0) << c.why << ": " << forwarded.err.toStdString();
            EXPECT_TRUE(spinUntil([] { return FakeKWallet::registered() &&
                                              FakeKWallet::count(QStringLiteral("DialogsShown")) == 1; }, 10s))
                << c.why;
            spinUntil([] { return false; }, 500ms);
            EXPECT_EQ(appletStatus(identity), QStringLiteral("wallet-closed")) << c.why;
        }
        applet.terminate();
        EXPECT_TRUE(applet.waitForFinished(10'000)) << c.why;
    }
}

TEST(SecretServiceSession, ALockedCollectionThatHidesItsItemsIsUnlockedBeforeNothingCountsAsGone) {
    PrivateBus::instance();
    const AppIdentity identity;
    const QMap<QString, QString> attributes{{QStringLiteral("server"), identity.applicationID},
                                            {QStringLiteral("user"), QString::fromLatin1(receiverItemAccount)}};
    const struct {
        const char *why;
        const char *answer;
        int code;
        uint left;
    } cases[] = {
        {"unlock refused", "dismiss", 1, 1},
        {"unlocked", "approve", 0, 0},
    };
    for (const auto &c : cases) {
        Session session(false);
        FakeSecretService store(secretsProgram, {QStringLiteral("--locked"), QStringLiteral("--hides-locked")});
        ASSERT_TRUE(store.ready()) << c.why;
        ASSERT_FALSE(FakeSecretService::addItem(attributes).isEmpty());
        FakeSecretService::answerPrompts(QString::fromLatin1(c.answer), 100);

        const auto status = command(session, QStringLiteral("--status"));
        EXPECT_EQ(keyringLine(status.out),
                  QStringLiteral("Secret Service, locked; whether the receiver item is there cannot be seen"))
            << c.why;
        EXPECT_EQ(FakeSecretService::count(QStringLiteral("PromptsShown")), 0u) << c.why;
        // KeePassXC answers a search of a locked database with its unlock dialog.
        EXPECT_EQ(FakeSecretService::count(QStringLiteral("Searches")), 0u) << c.why << ": --status searched a locked collection";

        const auto disconnect = command(session, QStringLiteral("--disconnect"));
        EXPECT_EQ(disconnect.code, c.code) << c.why << ": " << disconnect.out.toStdString() << disconnect.err.toStdString();
        EXPECT_EQ(disconnect.err.contains(unlockText), c.code == 1) << c.why;
        EXPECT_EQ(FakeSecretService::count(QStringLiteral("PromptsShown")), 1u) << c.why;
        EXPECT_EQ(FakeSecretService::count(QStringLiteral("ItemCount")), c.left) << c.why;
    }
}
