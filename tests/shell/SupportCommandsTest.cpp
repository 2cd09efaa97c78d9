/*
 * Checks the status report that describeStatus builds from a set of facts, and what forgetAccount
 * answers when its caller gives up early. The status tests start from inPlace(), a healthy set of
 * facts, change a few of them and compare the report's lines and its single suggested fix. The
 * ledger test goes further and runs the suggested command in a real shell on real files. The last
 * test drives forgetAccount with a store that holds its answer until the test releases it, so that
 * cancelling comes before answering.
 */
#include "shell/SupportCommands.h"

#include "core/Async.h"
#include "presentation/DeliveryLedger.h"
#include "shell/ShellFakes.h"
#include "support/Sync.h"
#include "support/doubles/InMemoryInteractionStore.h"
#include "support/doubles/InMemoryNotificationCenter.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <functional>

using namespace ombrix;
using namespace ombrix::support;

namespace {

// Everything in place: a running, connected copy, a server, an unlocked keyring
// with a fresh item and a readable ledger.
StatusFacts inPlace() {
    // Facts not set here, such as sessionBus, keyringLocked and the damage flags, keep their
    // defaults. The tests need those defaults to mean "healthy", because an unchanged copy must
    // give an empty fix.
    StatusFacts facts;
    facts.host = QStringLiteral("ombrix.example");
    // The running copy's own status text; a reset value means that no copy is running. Cases below
    // change only this text and expect different fixes, so its wording matters.
    facts.applet = QStringLiteral("Live notifications connected");
    facts.server = QStringLiteral("dunst");
    facts.serverVendor = QStringLiteral("knopwob");
    facts.serverVersion = QStringLiteral("1.9.0");
    facts.capabilities = {QStringLiteral("actions"), QStringLiteral("body")};
    // Three states: true for a host, false for no host, and empty for no tray watcher at all.
    facts.trayHost = true;
    facts.trayItem = true;
    facts.keyringReachable = true;
    facts.receiverItem = true;
    // Negative once the item has expired, and empty where the item cannot be read, as with a
    // locked keyring.
    facts.daysLeft = 29;
    facts.ledgerPath = QStringLiteral("/home/ada/.local/share/x/notification-revisions.v2.json");
    facts.ledgerExists = true;
    facts.ledgerEntries = 3;
    return facts;
}

TEST(StatusReport, EverythingInPlaceNeedsNoFix) {
    const auto report = describeStatus(inPlace());
    EXPECT_TRUE(report.fix.isEmpty());
    // Joined into one text so that the checks do not depend on the order of the lines. They do
    // depend on the spaces after each label, which pad the values to a common column.
    const auto text = report.lines.join(u'\n');
    EXPECT_TRUE(text.contains(QStringLiteral("Service:              ombrix.example"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("running \u2014 Live notifications connected")));
    EXPECT_TRUE(text.contains(QStringLiteral("dunst 1.9.0 (knopwob); capabilities: actions, body")));
    EXPECT_TRUE(text.contains(QStringLiteral("Tray host:            registered, showing the applet's icon")));
    EXPECT_TRUE(text.contains(QStringLiteral("Keyring:              Secret Service, unlocked; receiver item present, expires in 29 days")));
    EXPECT_TRUE(text.contains(QStringLiteral("notification-revisions.v2.json (3 entries)")));
}

TEST(StatusReport, NamesTheFirstThingToFix) {
    const struct {
        const char *why;
        std::function<void(StatusFacts &)> change;
        // The expected start of the fix, so a case need not repeat the whole sentence. Empty means
        // that no fix may be given at all.
        QString fix;
    } cases[] = {
        {"no tray host is no fault",
         [](StatusFacts &f) {
             f.trayHost = false;
             f.trayItem = false;
         },
         {}},
        {"no tray watcher is no fault",
         [](StatusFacts &f) {
             f.trayHost.reset();
             f.trayItem = false;
         },
         {}},
        {"a tray without the running applet's icon", [](StatusFacts &f) { f.trayItem = false; },
         "Restart the applet to show its icon"},
        {"the missing icon comes last",
         [](StatusFacts &f) {
             // Two faults at once: only one fix is reported, and the lost connection must win over
             // the missing icon.
             f.trayItem = false;
             f.applet = QStringLiteral("Reconnecting to Ombrix\u2026");
         },
         "The applet cannot reach"},
        {"no ledger yet is no fault", [](StatusFacts &f) { f.ledgerExists = false; }, {}},
        {"no session bus", [](StatusFacts &f) { f.sessionBus = false; }, "Run this inside your desktop session"},
        {"no server", [](StatusFacts &f) { f.server.clear(); }, "Start a desktop notification service"},
        {"server before keyring",
         [](StatusFacts &f) {
             // Both the server and the keyring are missing here, which pins the order in which
             // describeStatus looks for faults.
             f.server.clear();
             f.keyringReachable = false;
         },
         "Start a desktop notification service"},
        {"no keyring", [](StatusFacts &f) { f.keyringReachable = false; }, "Start a Secret Service keyring"},
        {"locked keyring",
         [](StatusFacts &f) {
             f.keyringLocked = true;
             f.daysLeft.reset();
         },
         "Unlock your keyring"},
        {"no item", [](StatusFacts &f) { f.receiverItem = false; }, "Connect this computer"},
        {"locked, its items hidden: not 'connect'",
         [](StatusFacts &f) {
             // With receiverItem false alone the fix would be to connect, as in the case above. A
             // locked keyring that hides its items cannot show that the item is missing, so
             // unlocking has to come first.
             f.keyringLocked = true;
             f.receiverItem = false;
             f.receiverHidden = true;
             f.daysLeft.reset();
         },
         "Unlock your keyring"},
        {"a keyring that does not answer",
         [](StatusFacts &f) {
             // Also unreachable, like "no keyring" above; keyringUnanswered alone turns the advice
             // from starting a keyring into saying that it does not answer.
             f.keyringReachable = false;
             f.keyringUnanswered = true;
         },
         "The keyring is not answering"},
        {"KWallet's wallet closed",
         [](StatusFacts &f) {
             // These values go by position and most are plain booleans, so reordering the members
             // of Facts would change the case without a compile error. The wallet's name has to
             // appear in the fix.
             f.wallet = KWalletKeyring::Facts{QStringLiteral("kwalletd5"), true, true, true, QStringLiteral("kdewallet"),
                                              true, false, true};
             f.daysLeft.reset();
         },
         "Open your wallet kdewallet"},
        {"KWallet without a wallet yet",
         [](StatusFacts &f) {
             // Differs from the closed wallet above in the first, fourth and last flags. With no
             // wallet there is nothing to open, so connecting is the advice.
             f.wallet = KWalletKeyring::Facts{QStringLiteral("kwalletd5"), false, true, true, QStringLiteral("kdewallet"),
                                              false, false, false};
             f.receiverItem = false;
         },
         "Connect this computer"},
        {"expired item", [](StatusFacts &f) { f.daysLeft = -1; }, "Connect this computer"},
        {"damaged item", [](StatusFacts &f) { f.receiverDamaged = true; }, "Connect this computer"},
        {"damaged ledger", [](StatusFacts &f) { f.ledgerDamaged = true; }, "Move the damaged ledger aside"},
        {"unusable data folder", [](StatusFacts &f) { f.ledgerPath.clear(); }, "Make the data folder"},
        {"not running", [](StatusFacts &f) { f.applet.reset(); }, "Start the applet"},
        {"not connected", [](StatusFacts &f) { f.applet = QStringLiteral("Ombrix account not connected"); },
         "Connect this computer"},
        {"rejected", [](StatusFacts &f) { f.applet = QStringLiteral("Ombrix rejected the notification connection"); },
         "Connect this computer"},
        {"reconnecting", [](StatusFacts &f) { f.applet = QStringLiteral("Reconnecting to Ombrix\u2026"); },
         "The applet cannot reach ombrix.example"},
        {"pairing", [](StatusFacts &f) { f.applet = QStringLiteral("Waiting for browser approval\u2026"); },
         "Finish connecting in the browser"},
    };
    for (const auto &c : cases) {
        // A fresh copy for each case, so that no change leaks into the next one.
        auto facts = inPlace();
        c.change(facts);
        const auto report = describeStatus(facts);
        // Every string starts with an empty one, so startsWith would pass for any fix; the cases
        // without a fault need this check of their own.
        if (c.fix.isEmpty())
            EXPECT_TRUE(report.fix.isEmpty()) << c.why << ": " << report.fix.toStdString();
        else
            EXPECT_TRUE(report.fix.startsWith(c.fix)) << c.why << ": " << report.fix.toStdString();
    }
}

// The running copy's last failure: its kind, status, reason and how long ago;
// a copy that had none, or that is too old to be asked, says so.
TEST(StatusReport, ShowsTheRunningCopysLastFailure) {
    // Shared by the rows below; its age of 0 is replaced by each row's secondsAgo.
    const ReportedFailure refused{QStringLiteral("receiverRejected"),
                                  QStringLiteral("worker session: the service refused the receiver"), 403, 0};
    const struct {
        bool told;
        std::optional<qint64> secondsAgo;
        // Compared with the end of the line, so a row also proves that nothing follows, such as ",
        // recovered". Ages are rounded down to the largest whole unit: 3599 seconds is 59 minutes,
        // 7199 is still 1 hour, 7200 is 2 hours, and 3 * 86400 + 5 is 3 days.
        QString line;
        bool recovered = false;
    } cases[] = {
        {false, std::nullopt, "Last failure:         not told by this version of the applet"},
        {true, std::nullopt, "Last failure:         none since the applet started"},
        {true, 0, "Last failure:         receiverRejected (HTTP 403): worker session: the service refused the "
                  "receiver, just now"},
        {true, 1, "(HTTP 403): worker session: the service refused the receiver, 1 second ago"},
        {true, 59, ", 59 seconds ago"},
        {true, 60, ", 1 minute ago"},
        {true, 3599, ", 59 minutes ago"},
        {true, 7199, ", 1 hour ago"},
        {true, 7200, ", 2 hours ago"},
        {true, 3 * 86400 + 5, ", 3 days ago"},
        // From before the current connection.
        {true, 240, "the service refused the receiver, 4 minutes ago, recovered", true},
    };
    for (const auto &c : cases) {
        auto facts = inPlace();
        facts.lastFailureTold = c.told;
        // Without an age lastFailure stays empty, and lastFailureTold alone decides between "none
        // since the applet started" and "not told".
        if (c.secondsAgo) {
            facts.lastFailure = refused;
            facts.lastFailure->secondsAgo = *c.secondsAgo;
            facts.lastFailure->recovered = c.recovered;
        }
        const auto report = describeStatus(facts);
        // QStringList::indexOf matches the expression against whole strings, so the trailing .* is
        // needed to find a line that goes on after its label.
        const auto at = report.lines.indexOf(QRegularExpression(QStringLiteral("Last failure:.*")));
        // A missing line gives -1, which must end the test before it is used as an index.
        ASSERT_GE(at, 0);
        EXPECT_EQ(report.lines.at(at - 1).left(7), QStringLiteral("Applet:")); // right below the applet's line
        EXPECT_TRUE(report.lines.at(at).endsWith(c.line)) << report.lines.at(at).toStdString();
        EXPECT_TRUE(report.fix.isEmpty()); // a past failure of a connected copy is no fault
    }

    // No running copy, no line.
    auto facts = inPlace();
    facts.applet.reset();
    EXPECT_FALSE(describeStatus(facts).lines.join(u'\n').contains(QStringLiteral("Last failure")));
}

// The fix for a damaged ledger is a command to paste into a shell: it moves that
// very file aside, whatever its folder's name holds.
TEST(StatusReport, TheLedgersFixMovesThatFileWhateverItsPathHolds) {
    auto facts = inPlace();
    facts.ledgerDamaged = true;
    facts.ledgerPath = QStringLiteral("/home/ada/it's/revisions.json");
    // Inside single quotes a shell takes everything literally except the quote itself. Each one in
    // the path is therefore written as '\'': close the quotes, add an escaped quote, open them
    // again. So it's becomes 'it'\''s'.
    EXPECT_EQ(describeStatus(facts).fix,
              QStringLiteral("Move the damaged ledger aside: "
                             "mv '/home/ada/it'\\''s/revisions.json' '/home/ada/it'\\''s/revisions.json.damaged'"));

    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // Names that a shell would split, expand or end early if they were not quoted: single quotes,
    // a double space, variables and command substitution, backslashes and double quotes, a newline
    // with a semicolon and a star, and letters outside ASCII.
    const QString folders[] = {
        QStringLiteral("it's"),          QStringLiteral("''"),        QStringLiteral("two  words"),
        QStringLiteral("$HOME`id`$(id)"), QStringLiteral("back\\slash \"q\""), QStringLiteral("new\nline;*"),
        QStringLiteral("Ada’s \u00e9t\u00e9"),
    };
    const QString prefix = QStringLiteral("Move the damaged ledger aside: ");
    for (const auto &folder : folders) {
        const auto path = home.filePath(folder) + QStringLiteral("/revisions.json");
        ASSERT_TRUE(QDir().mkpath(home.filePath(folder)));
        // Opening for writing creates the empty file that mv needs to find.
        QFile ledger(path);
        ASSERT_TRUE(ledger.open(QIODevice::WriteOnly));
        ledger.close();
        facts.ledgerPath = path;
        const auto fix = describeStatus(facts).fix;
        // Asserted, not just expected: the text after this prefix is handed to a shell below, so
        // it must be the command and nothing else.
        ASSERT_TRUE(fix.startsWith(prefix)) << fix.toStdString();

        QProcess shell;
        // The command is a single argument to -c, so /bin/sh is the only one to interpret its
        // quoting, as when a user pastes it.
        shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), fix.mid(prefix.size())});
        ASSERT_TRUE(shell.waitForFinished(5000));
        EXPECT_EQ(shell.exitCode(), 0) << fix.toStdString() << shell.readAllStandardError().toStdString();
        EXPECT_FALSE(QFile::exists(path)) << fix.toStdString();
        // The old path being gone is not enough, since a badly quoted target could move the file
        // elsewhere; it must be found under the exact new name.
        EXPECT_TRUE(QFile::exists(path + QStringLiteral(".damaged"))) << fix.toStdString();
    }
}

} // namespace

namespace {

// A store whose deletion is answered when the test says, whoever still waits:
// found (the store had removed it) or unanswered (the wait ended first).
class AnsweringLateStore final : public ReceiverItemStore {
public:
    // This and the next three answer at once, with nothing or with a failure; remove is the only
    // operation the test can hold open.
    QCoro::Task<std::optional<QByteArray>> read(CancellationToken) override { co_return std::nullopt; }
    QCoro::Task<ItemStatus> update(QByteArray, CancellationToken) override { co_return ItemStatus::failed; }
    QCoro::Task<ItemStatus> add(QByteArray, CancellationToken) override { co_return ItemStatus::failed; }
    QCoro::Task<ItemStatus> probe(CancellationToken) override { co_return ItemStatus::failed; }
    // The caller's token is left unnamed and is not passed on, so cancelling does not end this
    // wait; only resolving answer does.
    QCoro::Task<ItemStatus> remove(CancellationToken) override { co_return co_await answer.wait({}); }
    Pending<ItemStatus> answer;
};

} // namespace

// A removal the caller gave up on reports what the store said: removed (and then
// the clearing is finished), or perhaps removed, with nothing cleared.
TEST(ForgetAccount, ACancelledRemovalReportsWhatTheStoreAnswered) {
    QTemporaryDir home;
    // Set before the ledger is located, since this variable names the base folder for a user's
    // data.
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    const AppIdentity identity{QStringLiteral("ombrix.example"), QStringLiteral("com.quorvanta.ombrix.notifications.test"),
                               std::nullopt};
    const struct {
        const char *why;
        ItemStatus answer;
        AccountForgetting outcome;
        // Whether the ledger file must be gone afterwards; it stands for the clearing that follows
        // a confirmed removal.
        bool cleared;
    } cases[] = {
        {"answered: removed", ItemStatus::found, AccountForgetting::forgotten, true},
        {"not answered", ItemStatus::unanswered, AccountForgetting::uncertain, false},
    };
    for (const auto &c : cases) {
        // The file is made anew for each case: the first one deletes it, and the second must find
        // it still there at the end.
        const auto ledgerPath = ledger::locate(identity, {});
        QDir().mkpath(QFileInfo(ledgerPath).absolutePath());
        QFile ledgerFile(ledgerPath);
        ASSERT_TRUE(ledgerFile.open(QIODevice::WriteOnly));
        ledgerFile.write("{}");
        // Closed first, so that the content is written out before forgetAccount deals with the
        // file.
        ledgerFile.close();
        InMemoryNotificationCenter center;
        InMemoryInteractionStore interactions;
        AnsweringLateStore store;
        CancellationSource caller;
        // The task works with the locals above, which are declared in this same pass and outlive
        // it, as it is run to its end below.
        auto forgetting = forgetAccount(center, interactions, identity, store, nullptr, caller.token());
        caller.cancel(); // the command interrupted while the store works
        // Must come after the cancel: answered earlier, the removal could complete normally and
        // the case would no longer test a caller that gave up.
        store.answer.resolve(c.answer);
        EXPECT_EQ(test::run(std::move(forgetting)).get(), c.outcome) << c.why;
        // Checked only once the outcome is in, because the clearing is part of the task that has
        // just been run.
        EXPECT_EQ(!QFile::exists(ledgerPath), c.cleared) << c.why;
    }
}
