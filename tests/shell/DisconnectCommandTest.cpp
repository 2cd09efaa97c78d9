// `ombrix-notifications --disconnect`, the real program, on a private session
// bus: with gnome-keyring (whose prompt cannot be shown here, so a locked item
// stays locked), and with tools/fake-secret-service, whose prompt the test
// answers, in this process or through a running copy (this test process).
// It never exits 0 with the receiver item still there.

#include "credentials/QtKeychainItemStore.h"
#include "credentials/SecretService.h"
#include "presentation/DeliveryLedger.h"
#include "shell/DesktopStatusWindow.h"
#include "shell/NotificationsApp.h"
#include "shell/ShellFakes.h"
#include "shell/SingleInstance.h"
#include "shell/SupportCommands.h"
#include "support/FakeSecretService.h"
#include "support/KeyringDaemon.h"
#include "support/PrivateBus.h"
#include "support/ProgramRun.h"
#include "support/Sync.h"
#include "support/doubles/InMemoryInteractionStore.h"
#include "support/doubles/InMemoryItemStore.h"
#include "support/doubles/InMemoryNotificationCenter.h"
#include "support/doubles/MemorySettings.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Each test starts the built program as a child process, or clicks the button in the status
// window, and then judges the result from outside: exit code or message, output, items left in the
// keyring, and whether the ledger file is still there. The data home comes first, then the keyring
// service, the receiver item and the answer its prompts will get, because the program reads all of
// these as soon as it runs. In two of the tests a NotificationsApp lives in this process, reached
// over the bus in one and through its window in the other. The event loop here has to keep turning
// while a test waits, since the app answers from it.
extern char **environ;

using namespace ombrix;
using namespace ombrix::test;
using namespace std::chrono_literals;

namespace {

const QString fakeStore = QStringLiteral(FAKE_SECRET_SERVICE);
// Compared with contains on the error output, so it carries no full stop; the status window's
// message further down is compared whole and has one.
const QString unlockText = QStringLiteral("Unlock your keyring to forget the Ombrix account");

// The attributes must be the ones QtKeychainItemStore writes: the first test adds its item through
// that store and finds it again with this map. The fake service's items get the same map, so that
// the program finds them too.
QMap<QString, QString> receiverAttributes(const AppIdentity &identity) {
    return {{QStringLiteral("server"), identity.applicationID},
            {QStringLiteral("user"), QString::fromLatin1(receiverItemAccount)}};
}

// Runs the program with --disconnect on the private bus while this process's
// event loop turns (it may be the running copy that answers). `whileRunning`
// runs once the program has started.
Finished disconnectCommand(std::chrono::milliseconds limit = 20s, std::function<void(QProcess &)> whileRunning = {}) {
    // The environment is read anew at each call, so an XDG_DATA_HOME set by a test reaches the
    // child. The bus address is put in explicitly, to make the child talk to the same keyring
    // service as the test.
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), PrivateBus::instance().address());
    return runToEnd(QStringLiteral(OMBRIX_APPLET), {QStringLiteral("--disconnect")}, environment, limit, whileRunning);
}

// A ledger file where delivery keeps it, to see whether the command cleared it.
QString writeLedger(const AppIdentity &identity) {
    const auto path = ledger::locate(identity, {});
    // QFile creates a file but not its folders, so the path is made first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write("{}");
    return path;
}

} // namespace

// gnome-keyring answers a prompt it cannot show as dismissed: the item stays,
// locked, and so does the ledger, until the keyring is unlocked.
TEST(DisconnectCommand, ALockedKeyringKeepsTheItemAndTheLedgerUntilUnlocked) {
    // Static, so the daemon outlives an ASSERT that returns early from the test. On the normal
    // path it is stopped at the end, before later tests put their own secret service on the bus.
    static KeyringDaemon daemon;
    ASSERT_TRUE(daemon.start()) << "gnome-keyring-daemon did not start on the private bus";
    const AppIdentity identity;
    QtKeychainItemStore store(identity.applicationID);
    // The item has to be added before the keyring is locked below.
    ASSERT_EQ(run(store.add("{}", {})).get(), ItemStatus::found);
    const auto ledgerPath = writeLedger(identity);
    // Looks in the keyring itself, so that the test does not rest on what the command says about
    // its own success.
    const auto search = [&] { return run(secrets::searchItems(QDBusConnection::sessionBus(), receiverAttributes(identity), {})).get(); };

    ASSERT_TRUE(KeyringDaemon::lock());
    const auto locked = disconnectCommand();
    EXPECT_EQ(locked.code, 1) << locked.out.toStdString() << locked.err.toStdString();
    EXPECT_TRUE(locked.err.contains(unlockText)) << locked.err.toStdString();
    const auto kept = search();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->locked.size(), 1);
    EXPECT_TRUE(QFile::exists(ledgerPath));

    ASSERT_TRUE(KeyringDaemon::unlock());
    const auto unlocked = disconnectCommand();
    EXPECT_EQ(unlocked.code, 0) << unlocked.out.toStdString() << unlocked.err.toStdString();
    EXPECT_TRUE(unlocked.out.contains(QStringLiteral("The Ombrix account is forgotten on this computer.")));
    const auto gone = search();
    // Having a result at all is checked first, so that a search without an answer cannot pass for
    // an item that is gone.
    ASSERT_TRUE(gone.has_value());
    EXPECT_TRUE(gone->isEmpty());
    EXPECT_FALSE(QFile::exists(ledgerPath));
    EXPECT_TRUE(daemon.stop());
}

// No copy running: the command asks the keyring itself.
TEST(DisconnectCommand, ExitsZeroOnlyOnceTheItemIsGone) {
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    PrivateBus::instance();
    const AppIdentity identity;
    // `left` is the number of items expected afterwards. In each row the ledger is kept exactly
    // when the exit code is 1. The third row shows that the service's word is not enough: the
    // unlock is approved and the deletion reported, yet one item is left, so the command must exit
    // 1 and leave the ledger alone.
    const struct {
        const char *why;
        bool item;
        const char *answer;
        bool deleteWorks;
        int code;
        uint left;
        bool ledgerKept;
    } cases[] = {
        {"unlock approved", true, "approve", true, 0, 0, false},
        {"unlock dismissed", true, "dismiss", true, 1, 1, true},
        {"a store that says it deleted and did not", true, "approve", false, 1, 1, true},
        {"no item listed while locked: unlocked to look, nothing there", false, "approve", true, 0, 0, false},
    };
    for (const auto &c : cases) {
        // A new service for each case, so the item and prompt counts below start from zero.
        FakeSecretService store(fakeStore, {QStringLiteral("--locked")});
        ASSERT_TRUE(store.ready()) << c.why;
        if (c.item) {
            ASSERT_FALSE(FakeSecretService::addItem(receiverAttributes(identity)).isEmpty());
        }
        // Set before the command starts, because the prompt comes up while disconnectCommand is
        // still waiting. The delay is in milliseconds.
        FakeSecretService::answerPrompts(QString::fromLatin1(c.answer), 200);
        FakeSecretService::control(QStringLiteral("SetDeleteWorks"), {c.deleteWorks});
        const auto ledgerPath = writeLedger(identity);

        const auto finished = disconnectCommand();
        EXPECT_EQ(finished.code, c.code) << c.why << ": " << finished.out.toStdString() << finished.err.toStdString();
        EXPECT_EQ(FakeSecretService::count(QStringLiteral("ItemCount")), c.left) << c.why;
        // One prompt in each case: a dismissed one is not shown again, and with no item listed the
        // keyring is still unlocked once to look.
        EXPECT_EQ(FakeSecretService::count(QStringLiteral("PromptsShown")), 1u) << c.why;
        // Only the dismissed row expects the advice to unlock; the store that did not delete also
        // exits 1, but without this text. The QByteArray makes this a comparison of text, where
        // two char pointers would compare addresses.
        EXPECT_EQ(finished.err.contains(unlockText), c.item && QByteArray(c.answer) == "dismiss") << c.why;
        EXPECT_EQ(QFile::exists(ledgerPath), c.ledgerKept) << c.why;
    }
}

// This process is the running copy; the command asks it over the bus and waits
// for the person's answer to the keyring, however long it takes.
TEST(DisconnectCommand, TheRunningCopyAnswersOnceThePersonHasAnsweredTheKeyring) {
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    PrivateBus::instance();
    const AppIdentity identity;
    SingleInstance instance(identity.applicationID);
    // The command only has a running copy to ask if this process holds the primary role.
    ASSERT_EQ(instance.claim(), SingleInstance::Role::primary);

    // Declared outside the loop, so that these outlive each case's app, which is handed them by
    // reference.
    InMemoryNotificationCenter center;
    InMemoryInteractionStore interactions;
    HangingClient http;
    InMemoryItemStore pairingStore;
    MemorySettings settings;
    TestClock clock;
    AdvancingSleeper sleeper{clock};
    RecordingBrowser browser;
    RecordingMessages messages;
    FakeTray tray;
    QtKeychainItemStore keychain(identity.applicationID);

    // A code of -1 stands for a command that was killed and so has no exit code of its own. With
    // "never" the prompt stays open until something else dismisses it.
    const struct {
        const char *why;
        const char *answer;
        uint delay;
        bool interrupt;
        int code;
        uint left;
    } cases[] = {
        // Longer than D-Bus's own 25-second limit on an answer.
        {"approved after 26 s", "approve", 26'000, false, 0, 0},
        {"dismissed", "dismiss", 200, false, 1, 1},
        {"the command interrupted while the prompt is shown", "never", 0, true, -1, 1},
    };
    for (const auto &c : cases) {
        FakeSecretService store(fakeStore, {QStringLiteral("--locked")});
        ASSERT_TRUE(store.ready()) << c.why;
        ASSERT_FALSE(FakeSecretService::addItem(receiverAttributes(identity)).isEmpty());
        FakeSecretService::answerPrompts(QString::fromLatin1(c.answer), c.delay);

        // Shared with the delivery the app makes, so the test can report a status through it and
        // read the calls afterwards.
        auto log = std::make_shared<FakeDelivery::Log>();
        NotificationsApp app(NotificationsApp::Services{
            identity, center, http, pairingStore, settings, clock, sleeper, browser, messages, tray,
            [log] { return std::make_unique<FakeDelivery>(log); }, {}, shell::iconPath,
            [&](CancellationToken token) {
                return support::forgetAccount(center, interactions, identity, keychain, nullptr, std::move(token));
            }});
        app.launch();
        // Gives the app a status that is not its own default, so the check after a failed attempt
        // can tell that the earlier text came back.
        log->status(QStringLiteral("Unlock your keyring to receive notifications"));
        // The caller's token is passed on through the app to forgetAccount, which is how the end
        // of the command can reach the open keyring prompt.
        instance.setAnswers(SingleInstance::Answers{
            [&app] { return app.statusText(); },
            [&app](CancellationToken caller, std::function<void(AccountForgetting)> done) {
                app.disconnectAccount(std::move(caller), std::move(done));
            }});

        QElapsedTimer elapsed;
        elapsed.start();
        // The limit of 40 s leaves room for the 26 s prompt; the default of 20 s would end the
        // first case too early.
        const auto finished = disconnectCommand(40s, [&](QProcess &child) {
            if (!c.interrupt)
                return;
            // Killing before the prompt is up would test nothing about dismissing it. SIGKILL
            // cannot be caught, so the command has no chance to say goodbye and the running copy
            // must notice by itself.
            spinUntil([] { return FakeSecretService::count(QStringLiteral("PromptsShown")) == 1; }, 10s);
            ::kill(pid_t(child.processId()), SIGKILL);
        });
        EXPECT_EQ(finished.code, c.code) << c.why << ": " << finished.out.toStdString() << finished.err.toStdString();
        if (c.code == 0) {
            // Shows that the answer came after the prompt was approved and not before.
            EXPECT_GE(elapsed.elapsed(), 26'000) << c.why;
            EXPECT_TRUE(finished.out.contains(QStringLiteral("The running applet forgot the Ombrix account")));
            EXPECT_EQ(log->calls, (QStringList{"start", "stop"})) << c.why;
            EXPECT_EQ(app.statusText(), QStringLiteral("Ombrix account not connected")) << c.why;
        } else {
            // Delivery resumes as it was; nothing was cleared.
            EXPECT_TRUE(spinUntil([&] { return log->calls == QStringList({"start", "stop", "start"}); }, 5s))
                << c.why << ": " << log->calls.join(u',').toStdString();
            EXPECT_EQ(app.statusText(), QStringLiteral("Unlock your keyring to receive notifications")) << c.why;
        }
        if (c.code == 1) {
            EXPECT_TRUE(finished.err.contains(unlockText)) << c.why << ": " << finished.err.toStdString();
        }
        if (c.interrupt) {
            EXPECT_TRUE(spinUntil([] { return FakeSecretService::count(QStringLiteral("PromptsDismissed")) == 1; }, 5s))
                << c.why << ": the prompt stays on screen";
        }
        EXPECT_EQ(FakeSecretService::count(QStringLiteral("ItemCount")), c.left) << c.why;
        // The answers hold a reference to this case's app, which is destroyed at the end of the
        // loop body, so they are taken away first.
        instance.setAnswers({});
    }
}

// Interrupted once the receiver item is gone, the command still finishes the
// clearing, prints that the account is forgotten, and then ends by the signal.
// The ledger is a pipe here, so that the clearing waits (reading it) until the
// signal has come.
TEST(DisconnectCommand, InterruptedAfterTheItemIsGoneItFinishesAndSaysSo) {
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    PrivateBus::instance();
    const AppIdentity identity;
    // Started unlocked, so no prompt stands between the command and the deletion.
    FakeSecretService store(fakeStore);
    ASSERT_TRUE(store.ready());
    ASSERT_FALSE(FakeSecretService::addItem(receiverAttributes(identity)).isEmpty());
    const auto ledgerPath = ledger::locate(identity, {});
    ASSERT_TRUE(QDir().mkpath(QFileInfo(ledgerPath).absolutePath()));
    ASSERT_EQ(::mkfifo(QFile::encodeName(ledgerPath).constData(), 0600), 0);

    const auto outputPath = QFile::encodeName(home.filePath(QStringLiteral("out")));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string program = OMBRIX_APPLET;
    char *argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>("--disconnect"), nullptr};
    pid_t command = 0;
    // Spawned directly, which leaves the process id, the signal and the wait status to the test.
    // The child gets the environment as it is now, with the data home set above.
    ASSERT_EQ(posix_spawn(&command, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // The command opens the ledger (a reader appears on the pipe) only once the
    // item is gone; the signal comes while it reads.
    int writing = -1;
    spinUntil([&] {
        // Opening a pipe for writing with O_NONBLOCK fails while nobody has it open for reading.
        // The first success therefore means that the command has reached the ledger.
        if (writing < 0)
            writing = ::open(QFile::encodeName(ledgerPath).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writing >= 0;
    }, 20s);
    // Counted before the signal is sent, to prove that the item was already gone when the
    // interruption came.
    const bool deleted = FakeSecretService::count(QStringLiteral("ItemCount")) == 0;
    ::kill(command, SIGINT);
    // Time for the signal to be handled while the command still waits on the pipe. Writing and
    // closing then give it the content and the end of file, and the clearing can go on.
    spin(300ms);
    if (writing >= 0) {
        [[maybe_unused]] const auto written = ::write(writing, "{}", 2);
        ::close(writing);
    }
    int status = 0;
    bool ended = false;
    // Once the child is reaped, a second waitpid would fail, so `ended` is tested first and stays
    // true.
    spinUntil([&] { return ended = ended || ::waitpid(command, &status, WNOHANG) == command; }, 10s);
    // Done before the ASSERTs, which return from the test and would leave a stuck child behind.
    if (!ended) {
        ::kill(command, SIGKILL);
        ::waitpid(command, &status, 0);
    }
    ASSERT_GE(writing, 0) << "the command never read the ledger";
    EXPECT_TRUE(deleted);
    ASSERT_TRUE(ended);
    // Ending by the signal itself differs from exiting with a code: the parent can see that the
    // command was interrupted, although its work was finished.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    QFile output(QFile::decodeName(outputPath));
    ASSERT_TRUE(output.open(QIODevice::ReadOnly));
    EXPECT_EQ(output.readAll(), "The Ombrix account is forgotten on this computer.\n");
    EXPECT_FALSE(QFileInfo::exists(ledgerPath)) << "the clearing was not finished";
}

// The status window's "Disconnect…": asked once in the window, then what
// --disconnect does, with the keyring's prompt answered as the person would.
TEST(DisconnectCommand, TheStatusWindowAsksOnceThenForgetsAsTheCommandDoes) {
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    PrivateBus::instance();
    const AppIdentity identity;
    InMemoryNotificationCenter center;
    InMemoryInteractionStore interactions;
    HangingClient http;
    InMemoryItemStore pairingStore;
    MemorySettings settings;
    TestClock clock;
    AdvancingSleeper sleeper{clock};
    RecordingBrowser browser;
    RecordingMessages messages;
    FakeTray tray;
    QtKeychainItemStore keychain(identity.applicationID);

    // The cancelled row also has "approve" waiting: if the account were forgotten despite the
    // Cancel, the deletion would go through and show in the counts.
    const struct {
        const char *why;
        bool confirmed;
        const char *answer;
        uint left;
        const char *message;
    } cases[] = {
        {"cancelled in the window", false, "approve", 1, nullptr},
        {"unlock approved", true, "approve", 0, "The Ombrix account is forgotten on this computer."},
        {"unlock dismissed", true, "dismiss", 1, "Unlock your keyring to forget the Ombrix account."},
    };
    for (const auto &c : cases) {
        FakeSecretService store(fakeStore, {QStringLiteral("--locked")});
        ASSERT_TRUE(store.ready()) << c.why;
        ASSERT_FALSE(FakeSecretService::addItem(receiverAttributes(identity)).isEmpty());
        FakeSecretService::answerPrompts(QString::fromLatin1(c.answer), 200);
        // The recorder is shared by all cases, so the message of the one before is removed.
        messages.shown.clear();

        // Declared before the app, which holds a pointer to it, and so destroyed after it.
        DesktopStatusWindow window(applicationIcon({}));
        auto log = std::make_shared<FakeDelivery::Log>();
        NotificationsApp app(NotificationsApp::Services{
            identity, center, http, pairingStore, settings, clock, sleeper, browser, messages, tray,
            [log] { return std::make_unique<FakeDelivery>(log); }, {}, shell::iconPath,
            [&](CancellationToken token) {
                return support::forgetAccount(center, interactions, identity, keychain, nullptr, std::move(token));
            },
            nullptr, &window});
        app.launch();
        log->status(QStringLiteral("Unlock your keyring to receive notifications"));
        auto *dialog = window.dialog();
        // The first button says what it does first.
        EXPECT_EQ(dialog->button(shell::connectTitle)->text().remove(u'&'), QStringLiteral("Unlock Keyring\u2026"))
            << c.why;
        auto *disconnect = dialog->button(shell::disconnectTitle);
        ASSERT_TRUE(disconnect && !disconnect->isHidden()) << c.why;
        disconnect->click();
        // Read straight after the click, so the window must open its question without waiting
        // there for the answer.
        auto *question = dialog->question();
        ASSERT_TRUE(question) << c.why;
        QAbstractButton *answer = nullptr;
        // The ampersand marks the keyboard shortcut in a button's text and is taken out before
        // comparing.
        for (auto *button : question->buttons())
            if (button->text().remove(u'&') == (c.confirmed ? QStringLiteral("Disconnect") : QStringLiteral("Cancel")))
                answer = button;
        ASSERT_TRUE(answer) << c.why;
        answer->click();

        if (c.message) {
            ASSERT_TRUE(spinUntil([&] { return !messages.shown.isEmpty(); }, 20s)) << c.why;
            EXPECT_EQ(messages.shown, QStringList{QString::fromUtf8(c.message)}) << c.why;
        } else {
            // There is no event to wait for when nothing should happen, so the loop turns for half
            // a second to let an unwanted message or a stop of the delivery show up.
            spin(500ms);
            EXPECT_TRUE(messages.shown.isEmpty()) << c.why;
            EXPECT_EQ(log->calls, QStringList{"start"}) << c.why;
        }
        // Cancelling in the window must not even bring up the keyring's prompt.
        EXPECT_EQ(FakeSecretService::count(QStringLiteral("PromptsShown")), c.confirmed ? 1u : 0u) << c.why;
        EXPECT_EQ(FakeSecretService::count(QStringLiteral("ItemCount")), c.left) << c.why;
    }
}
