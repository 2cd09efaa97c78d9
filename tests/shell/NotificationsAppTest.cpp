#include "shell/NotificationsApp.h"

#include "credentials/ReceiverFixtures.h"
#include "shell/ClickRouting.h"
#include "shell/ShellFakes.h"
#include "support/Sync.h"
#include "support/doubles/InMemoryItemStore.h"
#include "support/doubles/InMemoryKeyringMonitor.h"
#include "support/doubles/InMemoryNotificationCenter.h"
#include "support/doubles/MemorySettings.h"

#include <QThread>

#include <gtest/gtest.h>

using namespace ombrix;
using namespace ombrix::test;
using namespace std::chrono_literals;

namespace {

using Kind = TrayMenuRow::Kind;

class ShellTest : public ::testing::Test {
protected:
    AppIdentity identity{QStringLiteral("ombrix.example"), QStringLiteral("com.quorvanta.ombrix.notifications.test"),
                         std::nullopt};
    InMemoryNotificationCenter center;
    HangingClient http;
    InMemoryItemStore store;
    MemorySettings settings;
    TestClock clock;
    // The applet's own waits (for a tray, for the icon's mark) end when a test moves time on.
    ManualSleeper sleeper;
    RecordingBrowser browser;
    RecordingMessages messages;
    FakeTray tray;
    FakeStatusWindow window;
    std::shared_ptr<FakeDelivery::Log> supervisor = std::make_shared<FakeDelivery::Log>();
    QStringList terminations;
    std::unique_ptr<NotificationsApp> app;

    void launch(QString iconPath = shell::iconPath, NotificationsApp::LaunchOptions options = {},
                KeyringMonitor *keyring = nullptr) {
        auto log = supervisor;
        app = std::make_unique<NotificationsApp>(NotificationsApp::Services{
            identity, center, http, store, settings, clock, sleeper, browser, messages, tray,
            [log] { return std::make_unique<FakeDelivery>(log); },
            [this, log] { terminations << QStringLiteral("terminate after %1").arg(log->calls.join(',')); },
            iconPath, {}, keyring, &window});
        app->launch(std::move(options));
    }

    void supervisorSays(const QString &text) { supervisor->status(text); }

    // Moves the applet's time on and lets the waits that ended run.
    void after(double seconds) {
        sleeper.advance(seconds);
        spin(10ms);
    }

    // Clicks a shown notification and lets the queued opening run.
    void click(const NotificationRequest &request, const QString &action = defaultActionKey,
               const QByteArray &token = {}) {
        app->openActivated(NotificationActivation{action, request, token});
        spin(20ms);
    }
};

TEST_F(ShellTest, LaunchBuildsTheSevenMenuRowsThenStartsDelivery) {
    launch();

    ASSERT_EQ(tray.rows.size(), 7);
    const QList<QPair<Kind, QString>> expected{
        {Kind::status, QStringLiteral("Ombrix account not connected")},
        {Kind::separator, {}},
        {Kind::command, QStringLiteral("Connect to Ombrix")},
        {Kind::command, QStringLiteral("Open Ombrix Beta")},
        {Kind::command, QStringLiteral("Show Test Notification")},
        {Kind::separator, {}},
        {Kind::command, QStringLiteral("Quit Ombrix Notifications")},
    };
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(tray.rows[i].kind, expected[i].first) << i;
        EXPECT_EQ(tray.rows[i].title, expected[i].second) << i;
        EXPECT_EQ(bool(tray.rows[i].action), expected[i].first == Kind::command) << i;
    }
    EXPECT_EQ(tray.toolTip, QStringLiteral("Ombrix Notifications\nOmbrix account not connected"));
    // The full-colour application icon (not a mask a tray would have to tint),
    // square and drawn at the small sizes panels use.
    EXPECT_FALSE(tray.icon.isNull());
    EXPECT_FALSE(tray.icon.isMask());
    for (const int size : {16, 22, 24, 32}) {
        const auto image = tray.icon.pixmap(size, size).toImage();
        EXPECT_EQ(image.size(), QSize(size, size)) << size;
        EXPECT_GT(image.pixelColor(size / 2, size - size / 5).hsvSaturation(), 100) << size;
    }
    EXPECT_EQ(tray.calls, (QStringList{"toolTip", "icon", "menu", "show"}));

    // Delivery starts last, once, with the service origin.
    EXPECT_EQ(supervisor->made, 1);
    EXPECT_EQ(supervisor->calls, QStringList{"start"});
    EXPECT_EQ(supervisor->origins.value(0), QUrl(QStringLiteral("https://ombrix.example")));
    EXPECT_EQ(app->statusText(), QStringLiteral("Ombrix account not connected"));

    // The notification center now asks the applet what shows, and tells it of clicks.
    ASSERT_TRUE(test::run(center.show(NotificationRequest{QStringLiteral("ombrix:v2:r:g"), {}}, {})).succeeded());
    EXPECT_EQ(center.delivered().size(), 1);
    NotificationRequest delivered{QStringLiteral("ombrix:v2:r:g"), {}};
    delivered.content.userInfo.insert(QStringLiteral("ombrixNotificationId"), QString(20, u'n'));
    center.putShown(delivered);
    EXPECT_TRUE(center.activate(QStringLiteral("ombrix:v2:r:g")));
    spin(20ms);
    EXPECT_EQ(browser.urls(), QStringList{"https://ombrix.example/conversations/?notificationId=" + QString(20, u'n')});
}

TEST_F(ShellTest, AMissingIconLeavesTheItemWithoutAnImageAndTheMenuWorking) {
    launch(QStringLiteral(":/icons/no-such-icon.svg"));
    EXPECT_TRUE(tray.icon.isNull());
    EXPECT_EQ(tray.rows.size(), 7);
    ASSERT_TRUE(tray.choose(QStringLiteral("Open Ombrix Beta")));
    EXPECT_EQ(browser.urls(), QStringList{"https://ombrix.example/"});
    EXPECT_EQ(supervisor->calls, QStringList{"start"});
}

TEST_F(ShellTest, DisconnectEndsPairingAndDeliveryForgetsTheAccountAndSaysNotConnected) {
    QStringList forgotten;
    auto answer = AccountForgetting::forgotten;
    auto log = supervisor;
    app = std::make_unique<NotificationsApp>(NotificationsApp::Services{
        identity, center, http, store, settings, clock, sleeper, browser, messages, tray,
        [log] { return std::make_unique<FakeDelivery>(log); }, {}, shell::iconPath,
        [&](CancellationToken) -> QCoro::Task<AccountForgetting> {
            // Delivery and the pairing attempt are already over when the account goes.
            forgotten << QStringLiteral("forget after %1, attempt %2")
                             .arg(log->calls.join(u','), app->pairingAttemptPresent() ? u"live" : u"over");
            return [](AccountForgetting value) -> QCoro::Task<AccountForgetting> { co_return value; }(answer);
        }});
    app->launch();
    supervisorSays(QStringLiteral("Live notifications connected"));
    ASSERT_TRUE(tray.choose(QStringLiteral("Connect to Ombrix")));
    EXPECT_TRUE(spinUntil([&] { return http.sessions == 1; }));

    std::optional<AccountForgetting> done;
    app->disconnectAccount({}, [&done](AccountForgetting value) { done = value; });
    EXPECT_TRUE(spinUntil([&] { return done.has_value(); }));
    EXPECT_EQ(done, AccountForgetting::forgotten);
    EXPECT_EQ(tray.statusTitle, QStringLiteral("Ombrix account not connected"));
    EXPECT_FALSE(app->pairingAttemptPresent());
    // Delivery stays stopped: a supervisor text would say "Connect to Ombrix ..." over it.
    EXPECT_EQ(supervisor->calls.last(), QStringLiteral("stop"));
    EXPECT_EQ(forgotten.value(0), QStringLiteral("forget after start,stop,stop, attempt over"));
    EXPECT_TRUE(messages.shown.isEmpty());
}

TEST_F(ShellTest, ADisconnectThatKeepsTheItemResumesDeliveryAsBefore) {
    for (const auto outcome : {AccountForgetting::locked, AccountForgetting::failed}) {
        auto log = std::make_shared<FakeDelivery::Log>();
        supervisor = log;
        app = std::make_unique<NotificationsApp>(NotificationsApp::Services{
            identity, center, http, store, settings, clock, sleeper, browser, messages, tray,
            [log] { return std::make_unique<FakeDelivery>(log); }, {}, shell::iconPath,
            [outcome](CancellationToken) -> QCoro::Task<AccountForgetting> {
                return [](AccountForgetting value) -> QCoro::Task<AccountForgetting> { co_return value; }(outcome);
            }});
        app->launch();
        supervisorSays(QStringLiteral("Unlock your keyring to receive notifications"));

        std::optional<AccountForgetting> done;
        app->disconnectAccount({}, [&done](AccountForgetting value) { done = value; });
        EXPECT_TRUE(spinUntil([&] { return done.has_value(); }));
        EXPECT_EQ(done, outcome);
        EXPECT_EQ(log->calls, (QStringList{"start", "stop", "start"})) << int(outcome);
        EXPECT_EQ(tray.statusTitle, QStringLiteral("Unlock your keyring to receive notifications")) << int(outcome);
    }
}

TEST_F(ShellTest, WithoutATrayTheWindowOpensAfterAWaitUnlessStartedWithTheSession) {
    const struct {
        const char *why;
        bool trayAtOnce;
        bool quiet;
        QList<QByteArray> presented;
        QList<QByteArray> released;
    } cases[] = {
        {"no tray", false, false, {"launch-token"}, {}},
        {"no tray, started with the session", false, true, {}, {"launch-token"}},
        {"a tray", true, false, {}, {"launch-token"}},
        {"a tray, started with the session", true, true, {}, {"launch-token"}},
    };
    for (const auto &c : cases) {
        app.reset();
        tray = FakeTray();
        tray.available = c.trayAtOnce;
        window = FakeStatusWindow();
        supervisor = std::make_shared<FakeDelivery::Log>();
        launch(shell::iconPath, {c.quiet, "launch-token"});
        // Delivery does not wait for a tray.
        EXPECT_EQ(supervisor->calls, QStringList{"start"}) << c.why;
        EXPECT_TRUE(tray.shown) << c.why;
        after(4.9);
        EXPECT_TRUE(window.presented.isEmpty()) << c.why;
        after(0.1);
        EXPECT_EQ(window.presented, c.presented) << c.why;
        EXPECT_EQ(window.released, c.released) << c.why;
        EXPECT_EQ(app->trayShown(), c.trayAtOnce) << c.why;
    }
}

TEST_F(ShellTest, ATrayThatComesDuringTheWaitKeepsTheWindowClosedAndEndsTheLaunchFeedback) {
    tray.available = false;
    launch(shell::iconPath, {false, "launch-token"});
    after(3);
    tray.trayChanges(true);
    EXPECT_EQ(window.released, QList<QByteArray>{"launch-token"});
    after(10);
    EXPECT_TRUE(window.presented.isEmpty());
    EXPECT_TRUE(app->trayShown());

    // The tray going and coming back later changes nothing for the window.
    tray.trayChanges(false);
    EXPECT_FALSE(app->trayShown());
    tray.trayChanges(true);
    after(10);
    EXPECT_TRUE(window.presented.isEmpty());
    EXPECT_EQ(window.released.size(), 1);
}

TEST_F(ShellTest, TheWindowShowsWhenAskedForAndFromTheTraysActivation) {
    launch();
    EXPECT_TRUE(window.presented.isEmpty());
    app->showStatusWindow("token-of-the-second-launch");
    ASSERT_TRUE(tray.activate);
    tray.activate();
    EXPECT_EQ(window.presented, (QList<QByteArray>{"token-of-the-second-launch", {}}));
    EXPECT_TRUE(messages.shown.isEmpty());
}

TEST_F(ShellTest, TheWindowHasTheMenusCommandsAndFollowsTheStatus) {
    launch();
    // The menu's rows, and forgetting the account after connecting, asked first.
    auto rows = window.rows;
    ASSERT_EQ(rows.size(), tray.rows.size() + 1);
    EXPECT_EQ(rows[3].title, QStringLiteral("Disconnect\u2026"));
    EXPECT_FALSE(rows[3].confirmation.isEmpty());
    rows.removeAt(3);
    for (qsizetype i = 0; i < tray.rows.size(); ++i) {
        EXPECT_EQ(rows[i].kind, tray.rows[i].kind) << i;
        EXPECT_EQ(rows[i].title, tray.rows[i].title) << i;
        EXPECT_TRUE(rows[i].confirmation.isEmpty()) << i;
    }
    EXPECT_EQ(window.statusTitle, QStringLiteral("Ombrix account not connected"));

    // A button runs the menu's command.
    for (const auto &row : window.rows)
        if (row.kind == Kind::command && row.title == QStringLiteral("Open Ombrix Beta"))
            row.action();
    EXPECT_EQ(browser.urls(), QStringList{"https://ombrix.example/"});

    supervisorSays(QStringLiteral("Reconnecting to Ombrix\u2026"));
    EXPECT_EQ(window.statusTitle, QStringLiteral("Reconnecting to Ombrix\u2026"));
}

// The window's "Disconnect…" does what --disconnect does and says what it came to.
TEST_F(ShellTest, TheWindowsDisconnectForgetsTheAccountAndTellsTheOutcome) {
    const struct {
        AccountForgetting outcome;
        const char *message;
        QString status;
    } cases[] = {
        {AccountForgetting::forgotten, "The Ombrix account is forgotten on this computer.",
         QStringLiteral("Ombrix account not connected")},
        {AccountForgetting::locked, "Unlock your keyring to forget the Ombrix account.",
         QStringLiteral("Live notifications connected")},
        {AccountForgetting::failed, "The Ombrix account could not be removed from your keyring.",
         QStringLiteral("Live notifications connected")},
    };
    for (const auto &c : cases) {
        supervisor = std::make_shared<FakeDelivery::Log>();
        messages.shown.clear();
        int asked = 0;
        auto log = supervisor;
        app = std::make_unique<NotificationsApp>(NotificationsApp::Services{
            identity, center, http, store, settings, clock, sleeper, browser, messages, tray,
            [log] { return std::make_unique<FakeDelivery>(log); }, {}, shell::iconPath,
            [&asked, outcome = c.outcome](CancellationToken) -> QCoro::Task<AccountForgetting> {
                ++asked;
                co_return outcome;
            },
            nullptr, &window});
        app->launch();
        supervisorSays(QStringLiteral("Live notifications connected"));
        for (const auto &row : window.rows)
            if (row.title == shell::disconnectTitle)
                row.action();
        ASSERT_TRUE(spinUntil([&] { return !messages.shown.isEmpty(); })) << c.message;
        EXPECT_EQ(asked, 1) << c.message;
        EXPECT_TRUE(messages.shown.value(0).contains(QString::fromUtf8(c.message))) << messages.shown.value(0).toStdString();
        EXPECT_EQ(app->statusText(), c.status) << c.message;
        app.reset();
    }
}

// At a login start without an account: a notification says so, and its click
// begins pairing; at each login until the person dismisses it (or connects).
TEST_F(ShellTest, ALoginStartWithoutAnAccountRemindsToConnectUntilDismissed) {
    const auto reminders = [&] {
        int count = 0;
        for (const auto &posted : center.posted())
            count += posted.identifier == clicks::connectReminderIdentifier;
        return count;
    };
    // Started by a person, not the session: no reminder.
    launch();
    supervisorSays(QStringLiteral("Connect to Ombrix to receive notifications"));
    spin(20ms);
    EXPECT_EQ(reminders(), 0);
    app.reset();

    launch(shell::iconPath, NotificationsApp::LaunchOptions{true, {}});
    supervisorSays(QStringLiteral("Connect to Ombrix to receive notifications"));
    ASSERT_TRUE(spinUntil([&] { return reminders() == 1; }));
    const auto reminder = center.delivered().last();
    EXPECT_EQ(reminder.content.title, QStringLiteral("Ombrix account not connected"));
    EXPECT_EQ(reminder.content.body, QStringLiteral("Connect to Ombrix to receive notifications"));
    EXPECT_EQ(reminder.content.actionLabel, QStringLiteral("Connect to Ombrix"));
    EXPECT_TRUE(reminder.content.actionButton);
    // Once per login, however often the status says so.
    supervisorSays(QStringLiteral("Reconnecting to Ombrix\u2026"));
    supervisorSays(QStringLiteral("Connect to Ombrix to receive notifications"));
    spin(20ms);
    EXPECT_EQ(reminders(), 1);

    // Its click (body or action) begins pairing, and it goes.
    ASSERT_TRUE(center.activate(clicks::connectReminderIdentifier));
    EXPECT_TRUE(spinUntil([&] { return http.sessions == 1; }));
    EXPECT_TRUE(app->pairingAttemptPresent());
    EXPECT_TRUE(center.closings().contains(QStringList{clicks::connectReminderIdentifier}));
    app.reset();

    // The next login: again; dismissed, never after.
    center.reset();
    launch(shell::iconPath, NotificationsApp::LaunchOptions{true, {}});
    supervisorSays(QStringLiteral("Connect to Ombrix to receive notifications"));
    ASSERT_TRUE(spinUntil([&] { return reminders() == 1; }));
    ASSERT_TRUE(center.dismiss(clicks::connectReminderIdentifier));
    app.reset();
    center.reset();
    launch(shell::iconPath, NotificationsApp::LaunchOptions{true, {}});
    supervisorSays(QStringLiteral("Connect to Ombrix to receive notifications"));
    spin(20ms);
    EXPECT_EQ(reminders(), 0);
}

TEST_F(ShellTest, OnceConnectedNoReminderToConnectShowsAtALoginStart) {
    launch();
    supervisorSays(QStringLiteral("Live notifications connected"));
    app.reset();
    launch(shell::iconPath, NotificationsApp::LaunchOptions{true, {}});
    supervisorSays(QStringLiteral("Connect to Ombrix to receive notifications"));
    spin(20ms);
    EXPECT_TRUE(center.posted().isEmpty());
}

// A keyring still locked (or KWallet's wallet still closed) 30 s after a login
// start: one notification, whose click shows the keyring's prompt. Unlocked
// meanwhile (PAM): none.
TEST_F(ShellTest, AKeyringStillLockedAfterALoginStartIsToldOnce) {
    const struct {
        QString status;
        bool unlockedMeanwhile;
        QString title;
        QString action;
    } cases[] = {
        {QStringLiteral("Unlock your keyring to receive notifications"), false, QStringLiteral("Your keyring is locked"),
         QStringLiteral("Unlock Keyring\u2026")},
        {QStringLiteral("Unlock your keyring to receive notifications"), true, {}, {}},
        {QStringLiteral("Open your wallet to receive notifications"), false, QStringLiteral("Your wallet is closed"),
         QStringLiteral("Open Wallet\u2026")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status.toStdString() + (c.unlockedMeanwhile ? ", unlocked meanwhile" : ""));
        center.reset();
        InMemoryKeyringMonitor keyring;
        keyring.state = KeyringState::locked;
        keyring.unlockAnswers = {false};
        launch(shell::iconPath, NotificationsApp::LaunchOptions{true, {}}, &keyring);
        supervisorSays(c.status);
        after(29);
        EXPECT_TRUE(center.posted().isEmpty());
        if (c.unlockedMeanwhile)
            supervisorSays(QStringLiteral("Live notifications connected"));
        after(1);
        if (c.unlockedMeanwhile) {
            EXPECT_TRUE(center.posted().isEmpty());
            app.reset();
            continue;
        }
        ASSERT_TRUE(spinUntil([&] { return center.posted().size() == 1; }));
        const auto reminder = center.posted().first();
        EXPECT_EQ(reminder.identifier, clicks::keyringReminderIdentifier);
        EXPECT_EQ(reminder.content.title, c.title);
        EXPECT_EQ(reminder.content.body, c.status);
        EXPECT_EQ(reminder.content.actionLabel, c.action);
        EXPECT_TRUE(reminder.content.actionButton);
        ASSERT_TRUE(center.activate(clicks::keyringReminderIdentifier, buttonActionKey));
        EXPECT_TRUE(spinUntil([&] { return keyring.unlocks == 1; }));
        after(60);
        EXPECT_EQ(center.posted().size(), 1);
        app.reset();
    }
}

TEST_F(ShellTest, TheToolTipIsTheTitleWithTheStatusLineBelowIt) {
    launch();
    for (const auto &status : {QStringLiteral("Live notifications connected"),
                               QStringLiteral("Reconnecting to Ombrix\u2026"),
                               QStringLiteral("Unlock your keyring to receive notifications")}) {
        supervisorSays(status);
        EXPECT_EQ(tray.toolTip, QStringLiteral("Ombrix Notifications\n") + status);
        EXPECT_EQ(tray.toolTip.split(QLatin1Char('\n')).constFirst(), QStringLiteral("Ombrix Notifications"));
    }
    EXPECT_EQ(shell::toolTip({}), QStringLiteral("Ombrix Notifications"));
}

TEST_F(ShellTest, TheIconIsPlainWhileConnectedAndMarkedAfterAnyOtherStatusLasts) {
    // The top-right corner of the icon at 16 px, where the mark goes.
    auto corner = [](const QIcon &icon) { return icon.pixmap(16, 16).toImage().pixelColor(12, 3); };
    auto orange = [](const QColor &color) {
        return color.alpha() > 200 && color.red() > 200 && color.green() > 80 && color.green() < 160 &&
               color.blue() < 100;
    };
    launch();
    const QIcon plain = tray.icon;
    EXPECT_FALSE(orange(corner(plain)));

    // "Ombrix account not connected" lasts.
    after(9);
    EXPECT_FALSE(app->iconMarked());
    after(1);
    EXPECT_TRUE(app->iconMarked());
    EXPECT_TRUE(orange(corner(tray.icon)));
    // The rest of the icon is still the application's.
    EXPECT_EQ(tray.icon.pixmap(16, 16).toImage().pixelColor(8, 12), plain.pixmap(16, 16).toImage().pixelColor(8, 12));

    supervisorSays(QStringLiteral("Live notifications connected"));
    EXPECT_FALSE(app->iconMarked());
    EXPECT_FALSE(orange(corner(tray.icon)));
    EXPECT_EQ(tray.icon.cacheKey(), plain.cacheKey());
}

TEST_F(ShellTest, SupervisorTextsShowUnlessAPairingAttemptIsLive) {
    launch();
    supervisorSays(QStringLiteral("Live notifications connected"));
    EXPECT_EQ(tray.statusTitle, QStringLiteral("Live notifications connected"));

    // A pairing attempt that waits on its start call.
    ASSERT_TRUE(tray.choose(QStringLiteral("Connect to Ombrix")));
    EXPECT_TRUE(spinUntil([&] { return http.sessions == 1; }));
    EXPECT_TRUE(app->pairingAttemptPresent());
    EXPECT_EQ(supervisor->calls, (QStringList{"start", "stop"}));
    EXPECT_EQ(tray.statusTitle, QStringLiteral("Opening Ombrix Web\u2026"));

    // Dropped, not deferred.
    supervisorSays(QStringLiteral("Reconnecting to Ombrix\u2026"));
    EXPECT_EQ(tray.statusTitle, QStringLiteral("Opening Ombrix Web\u2026"));

    app->pairing().stopPairing(QStringLiteral("Ombrix couldn\u2019t start the connection."));
    EXPECT_FALSE(app->pairingAttemptPresent());
    EXPECT_EQ(tray.statusTitle, QStringLiteral("Ombrix account not connected"));
    EXPECT_EQ(supervisor->calls, (QStringList{"start", "stop", "start"}));
    EXPECT_EQ(supervisor->made, 1);
    spin(20ms);
    EXPECT_EQ(messages.shown, QStringList{QStringLiteral("Ombrix couldn\u2019t start the connection.")});

    supervisorSays(QStringLiteral("Live notifications connected"));
    EXPECT_EQ(tray.statusTitle, QStringLiteral("Live notifications connected"));
}

TEST_F(ShellTest, ConnectDuringALiveAttemptChangesNothing) {
    launch();
    ASSERT_TRUE(tray.choose(QStringLiteral("Connect to Ombrix")));
    EXPECT_TRUE(spinUntil([&] { return http.sessions == 1; }));
    ASSERT_TRUE(tray.choose(QStringLiteral("Connect to Ombrix")));
    spin(20ms);
    EXPECT_EQ(http.sessions, 1);
    EXPECT_EQ(supervisor->calls, (QStringList{"start", "stop"}));
}

TEST_F(ShellTest, ConnectWithTheKeyringLockedAsksItToUnlockFirst) {
    const auto usable = stored(validRecord(clock.wall + 10 * day));
    const auto expired = stored(validRecord(clock.wall - day));
    const struct {
        const char *why;
        bool unlocked;
        std::optional<QByteArray> item;
        bool pairs;
        bool delivers;
    } cases[] = {
        {"dismissed: nothing changes", false, usable, false, false},
        {"unlocked with a usable credential: delivery restarts", true, usable, false, true},
        {"unlocked without an item: pairing", true, std::nullopt, true, false},
        {"unlocked with an expired credential: pairing", true, expired, true, false},
        {"unlocked with a damaged record: pairing", true, QByteArray("{"), true, false},
    };
    for (const auto &c : cases) {
        InMemoryKeyringMonitor keyring;
        keyring.state = KeyringState::locked;
        keyring.unlockAnswers = {c.unlocked};
        store.item = c.item;
        http.sessions = 0;
        supervisor = std::make_shared<FakeDelivery::Log>();
        launch(shell::iconPath, {}, &keyring);
        supervisorSays(QStringLiteral("Unlock your keyring to receive notifications"));
        EXPECT_EQ(keyring.unlocks, 0) << c.why << ": nothing prompts before a person asks";

        ASSERT_TRUE(tray.choose(QStringLiteral("Connect to Ombrix")));
        spin(50ms);
        EXPECT_EQ(keyring.unlocks, 1) << c.why;
        EXPECT_EQ(http.sessions, c.pairs ? 1 : 0) << c.why;
        EXPECT_EQ(app->pairingAttemptPresent(), c.pairs) << c.why;
        EXPECT_EQ(supervisor->calls, c.pairs ? QStringList({"start", "stop"})
                                     : c.delivers ? QStringList({"start", "start"})
                                                  : QStringList({"start"}))
            << c.why;
        if (!c.pairs) {
            EXPECT_EQ(tray.statusTitle, QStringLiteral("Unlock your keyring to receive notifications")) << c.why;
        }
        EXPECT_EQ(store.item, c.item) << c.why;
        app.reset();
    }
}

TEST_F(ShellTest, ConnectWithTheKeyringUnlockedPairsWithoutAPrompt) {
    InMemoryKeyringMonitor keyring;
    launch(shell::iconPath, {}, &keyring);
    ASSERT_TRUE(tray.choose(QStringLiteral("Connect to Ombrix")));
    EXPECT_TRUE(spinUntil([&] { return http.sessions == 1; }));
    EXPECT_EQ(keyring.unlocks, 0);
    EXPECT_TRUE(app->pairingAttemptPresent());
}

TEST_F(ShellTest, ConnectBeginsPairingOnlyWithAStoreThatCanHoldTheItem) {
    const struct {
        const char *why;
        KeyringState state;
        QList<bool> unlock;
        bool pairs;
        QString status; // empty: as it was
    } cases[] = {
        {"no store", KeyringState::absent, {}, false, QStringLiteral("No keyring is available for notifications")},
        {"a store that does not answer", KeyringState::unresponsive, {}, false,
         QStringLiteral("The keyring is not answering")},
        {"no wallet yet: made first", KeyringState::empty, {true}, true, {}},
        {"no wallet yet, refused", KeyringState::empty, {false}, false, {}},
    };
    for (const auto &c : cases) {
        InMemoryKeyringMonitor keyring;
        keyring.state = c.state;
        keyring.unlockAnswers = c.unlock;
        http.sessions = 0;
        supervisor = std::make_shared<FakeDelivery::Log>();
        launch(shell::iconPath, {}, &keyring);
        supervisorSays(QStringLiteral("Connect to Ombrix to receive notifications"));
        ASSERT_TRUE(tray.choose(QStringLiteral("Connect to Ombrix")));
        spin(50ms);
        EXPECT_EQ(keyring.unlocks, c.unlock.size()) << c.why;
        EXPECT_EQ(http.sessions, c.pairs ? 1 : 0) << c.why;
        EXPECT_EQ(app->pairingAttemptPresent(), c.pairs) << c.why;
        if (!c.pairs) {
            EXPECT_EQ(tray.statusTitle, c.status.isEmpty() ? QStringLiteral("Connect to Ombrix to receive notifications")
                                                           : c.status)
                << c.why;
        }
        app.reset();
    }
}

TEST_F(ShellTest, ADisconnectDismissesAPendingConnectPromptAndALateAnswerStartsNothing) {
    InMemoryKeyringMonitor keyring;
    keyring.state = KeyringState::locked;
    keyring.heldAnswer.emplace();
    launch(shell::iconPath, {}, &keyring);
    ASSERT_TRUE(tray.choose(QStringLiteral("Connect to Ombrix")));
    ASSERT_TRUE(spinUntil([&] { return keyring.unlocks == 1; }));

    auto disconnecting = app->disconnectAccount();
    spin(20ms);
    EXPECT_EQ(app->statusText(), QStringLiteral("Ombrix account not connected"));
    // The person approves in the prompt after all: the answer was on its way.
    keyring.heldAnswer->resolve(true);
    spin(50ms);
    EXPECT_TRUE(keyring.answeredAfterDismissal) << "the prompt was not dismissed";
    EXPECT_EQ(http.sessions, 0) << "the late answer began a pairing";
    EXPECT_FALSE(app->pairingAttemptPresent());
    EXPECT_EQ(supervisor->calls, QStringList({"start", "stop"})) << "the late answer restarted delivery";
    EXPECT_EQ(app->statusText(), QStringLiteral("Ombrix account not connected"));
}

TEST_F(ShellTest, QuitDoesNotWaitForAnUnansweredUnlockPrompt) {
    InMemoryKeyringMonitor keyring;
    keyring.state = KeyringState::locked; // and the prompt is never answered
    launch(shell::iconPath, {}, &keyring);
    ASSERT_TRUE(tray.choose(QStringLiteral("Connect to Ombrix")));
    EXPECT_TRUE(spinUntil([&] { return keyring.unlocks == 1; }));
    ASSERT_TRUE(tray.choose(QStringLiteral("Quit Ombrix Notifications")));
    EXPECT_EQ(terminations, QStringList{"terminate after start,stop"});
    spin(20ms);
    EXPECT_EQ(http.sessions, 0) << "a prompt given up on leads nowhere";
}

TEST_F(ShellTest, StartDeliveryTwiceKeepsOneSupervisor) {
    launch();
    app->startDelivery();
    EXPECT_EQ(supervisor->made, 1);
    EXPECT_EQ(supervisor->calls, (QStringList{"start", "start"}));
}

TEST_F(ShellTest, AStatusCallbackAfterTheAppIsGoneDoesNothing) {
    launch();
    auto status = supervisor->status;
    app.reset();
    status(QStringLiteral("Live notifications connected"));
    EXPECT_EQ(tray.statusTitle, QStringLiteral("Ombrix account not connected"));
}

TEST_F(ShellTest, QuitStopsTheSupervisorBeforeTerminating) {
    launch();
    ASSERT_TRUE(tray.choose(QStringLiteral("Quit Ombrix Notifications")));
    EXPECT_EQ(terminations, QStringList{"terminate after start,stop"});
}

TEST_F(ShellTest, ShowMessageFromAnotherThreadShowsOnTheMainThreadAndReturnsAtOnce) {
    launch();
    auto *worker = QThread::create([&] { app->showMessage(QStringLiteral("From afar"), MessageSeverity::information); });
    worker->start();
    worker->wait();
    delete worker;
    EXPECT_TRUE(messages.shown.isEmpty()); // not yet: it waits for the main thread
    EXPECT_TRUE(spinUntil([&] { return !messages.shown.isEmpty(); }));
    EXPECT_EQ(messages.shown, QStringList{"From afar"});
    EXPECT_EQ(messages.severities, QList<MessageSeverity>{MessageSeverity::information});
    EXPECT_EQ(messages.threads, QList<QThread *>{QThread::currentThread()});
}

TEST_F(ShellTest, OnlyTheApplicationsOwnNotificationsShow) {
    launch();
    const struct {
        const char *identifier;
        bool shows;
    } cases[] = {
        {"ombrix.notifications.local-preview", true},
        {"ombrix.notifications.connect-reminder", true},
        {"ombrix.notifications.keyring-reminder", true},
        {"ombrix:v2:receiver:group", true},
        {"ombrix:v2:", true},
        {"ombrix:v1:receiver:group", false},
        {"ombrix.notifications.local-preview2", false},
        {"something-else", false},
        {"", false},
    };
    for (const auto &c : cases) {
        center.reset();
        ASSERT_TRUE(test::run(center.show(NotificationRequest{QString::fromUtf8(c.identifier), {}}, {})).succeeded());
        EXPECT_EQ(center.posted().size(), c.shows ? 1 : 0) << c.identifier;
    }
}

TEST_F(ShellTest, ClickRouting) {
    launch();
    const QString id16(16, u'a');
    const QString id128 = QString(127, u'Z') + QStringLiteral("_");
    const struct {
        const char *why;
        QVariant value; // invalid: no entry
        QString action;
        const char *opened; // nullptr: nothing opens
    } cases[] = {
        {"16 characters", id16, defaultActionKey, "https://ombrix.example/conversations/?notificationId=aaaaaaaaaaaaaaaa"},
        {"128 characters", id128, defaultActionKey, nullptr},
        {"all allowed characters", QStringLiteral("AZaz09_-AZaz09_-"), defaultActionKey,
         "https://ombrix.example/conversations/?notificationId=AZaz09_-AZaz09_-"},
        {"15 characters", QString(15, u'a'), defaultActionKey, nullptr},
        {"129 characters", QString(129, u'a'), defaultActionKey, nullptr},
        {"a dot", QStringLiteral("aaaaaaaa.aaaaaaaa"), defaultActionKey, nullptr},
        {"a space", QStringLiteral("aaaaaaaa aaaaaaaa"), defaultActionKey, nullptr},
        {"a trailing line break", id16 + QStringLiteral("\n"), defaultActionKey, nullptr},
        {"an escape attempt", QStringLiteral("aaaaaaaaaaaaaaaa&x=1"), defaultActionKey, nullptr},
        {"missing", QVariant(), defaultActionKey, nullptr},
        {"a number", QVariant(1234567890123456789LL), defaultActionKey, nullptr},
        {"dismissed", id16, QStringLiteral("dismiss"), nullptr},
    };
    for (const auto &c : cases) {
        browser.opened.clear();
        NotificationRequest request{QStringLiteral("ombrix:v2:receiver:group"), {}};
        if (c.value.isValid())
            request.content.userInfo.insert(QStringLiteral("ombrixNotificationId"), c.value);
        click(request, c.action);
        if (QByteArray(c.why) == "128 characters") {
            ASSERT_EQ(browser.opened.size(), 1) << c.why;
            EXPECT_EQ(browser.opened[0].url.query(), QStringLiteral("notificationId=") + id128);
            EXPECT_EQ(browser.opened[0].url.path(), QStringLiteral("/conversations/"));
        } else if (c.opened) {
            EXPECT_EQ(browser.urls(), QStringList{QString::fromUtf8(c.opened)}) << c.why;
        } else {
            EXPECT_TRUE(browser.opened.isEmpty()) << c.why;
        }
    }
}

TEST_F(ShellTest, AClickReturnsBeforeThePageOpensAndPassesTheActivationToken) {
    launch();
    NotificationRequest request{QStringLiteral("ombrix:v2:someone-else:group"), {}};
    request.content.userInfo.insert(QStringLiteral("ombrixNotificationId"), QString(20, u'n'));
    app->openActivated(NotificationActivation{defaultActionKey, request, "activation-token-1"});
    EXPECT_TRUE(browser.opened.isEmpty());
    spin(20ms);
    ASSERT_EQ(browser.opened.size(), 1);
    EXPECT_EQ(browser.opened[0].activationToken, QByteArray("activation-token-1"));
}

TEST_F(ShellTest, ClickingTheTestNotificationOpensTheStartPage) {
    launch();
    click(NotificationRequest{QStringLiteral("ombrix.notifications.local-preview"), {}}, defaultActionKey,
          "token-2");
    ASSERT_EQ(browser.opened.size(), 1);
    EXPECT_EQ(browser.opened[0].url, QUrl(QStringLiteral("https://ombrix.example/")));
    EXPECT_EQ(browser.opened[0].activationToken, QByteArray("token-2"));
}

TEST_F(ShellTest, TestNotification) {
    launch();
    supervisorSays(QStringLiteral("Live notifications connected"));

    // Twice: one notification, replaced.
    ASSERT_TRUE(tray.choose(QStringLiteral("Show Test Notification")));
    ASSERT_TRUE(tray.choose(QStringLiteral("Show Test Notification")));
    spin(20ms);
    ASSERT_EQ(center.delivered().size(), 1);
    const auto &shown = center.delivered()[0];
    EXPECT_EQ(shown.identifier, QStringLiteral("ombrix.notifications.local-preview"));
    EXPECT_EQ(shown.content.title, QStringLiteral("Ombrix Notifications"));
    EXPECT_EQ(shown.content.body, QStringLiteral("This is a test notification. Click to open Ombrix Beta."));
    EXPECT_FALSE(shown.content.defaultSound);
    EXPECT_TRUE(shown.content.userInfo.isEmpty());
    EXPECT_TRUE(shown.content.threadIdentifier.isEmpty());
    EXPECT_FALSE(shown.content.badge.has_value());
    EXPECT_TRUE(messages.shown.isEmpty());
    EXPECT_EQ(tray.statusTitle, QStringLiteral("Live notifications connected"));
    EXPECT_EQ(supervisor->calls, QStringList{"start"});
}

TEST_F(ShellTest, TestNotificationFailuresAreExplained) {
    const struct {
        const char *why;
        bool answers;
        bool questionFails;
        bool showFails;
        QString message;
    } cases[] = {
        {"no server answers", false, false, false,
         QStringLiteral("No desktop notification service is running. Start one to see the preview.")},
        {"error wins over no answer", false, true, false, QStringLiteral("The notification request failed. Try again.")},
        {"error though a server answers", true, true, false, QStringLiteral("The notification request failed. Try again.")},
        {"post refused", true, false, true, QStringLiteral("The test notification could not be delivered.")},
    };
    launch();
    for (const auto &c : cases) {
        center.setServerAnswers(c.answers);
        center.failServerQuestion(c.questionFails ? QStringLiteral("no notification service") : QString());
        center.failShow(c.showFails ? QStringLiteral("refused") : QString());
        messages.shown.clear();
        ASSERT_TRUE(tray.choose(QStringLiteral("Show Test Notification")));
        spin(20ms);
        EXPECT_EQ(messages.shown, QStringList{c.message}) << c.why;
        EXPECT_TRUE(center.delivered().isEmpty()) << c.why;
    }
}

TEST_F(ShellTest, TheTestNotificationLeavesAPairingAttemptAlone) {
    launch();
    ASSERT_TRUE(tray.choose(QStringLiteral("Connect to Ombrix")));
    EXPECT_TRUE(spinUntil([&] { return http.sessions == 1; }));
    ASSERT_TRUE(tray.choose(QStringLiteral("Show Test Notification")));
    spin(20ms);
    EXPECT_EQ(center.delivered().size(), 1);
    EXPECT_TRUE(app->pairingAttemptPresent());
    EXPECT_EQ(tray.statusTitle, QStringLiteral("Opening Ombrix Web\u2026"));
}

} // namespace
