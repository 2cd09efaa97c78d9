// The keyring as the Secret Service shows it, against tools/fake-secret-service
// on a private session bus: a store the bus starts at its first use, the store's
// own unlock prompt approved, dismissed or left unanswered, and the removal of
// a locked receiver item. (A real store's prompt needs a display: the tests of
// gnome-keyring live beside this file.)

#include "core/Errors.h"
#include "credentials/QtKeychainItemStore.h"
#include "credentials/SecretServiceMonitor.h"
#include "support/FakeSecretService.h"
#include "support/PrivateBus.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <csignal>

using namespace ombrix;
using namespace ombrix::test;
using namespace std::chrono_literals;

namespace {

const QString program = QStringLiteral(FAKE_SECRET_SERVICE);
const QString service = QStringLiteral("com.quorvanta.ombrix.notifications.tests.prompt");

// Ends a store the bus started, by the process id the bus knows it by.
void endStartedStore() {
    PrivateBus::instance().removeActivatable(FakeSecretService::busName);
    const auto pid = QDBusConnection::sessionBus().interface()->servicePid(FakeSecretService::busName).value();
    if (pid > 0)
        ::kill(pid_t(pid), SIGTERM);
    spinUntil([] { return !FakeSecretService::registered(); }, 5s);
}

QMap<QString, QString> receiverAttributes() {
    return {{QStringLiteral("server"), service}, {QStringLiteral("user"), QString::fromLatin1(receiverItemAccount)}};
}

} // namespace

TEST(KeyringOnDemand, AStoreTheBusCanStartIsStartedNotReadAndAnyOtherIsAbsent) {
    PrivateBus::instance();
    const struct {
        const char *why;
        QString program; // empty: the bus can start none
        QStringList arguments;
        KeyringState expected;
    } cases[] = {
        {"nothing to start", {}, {}, KeyringState::absent},
        {"started, locked", program, {QStringLiteral("--locked")}, KeyringState::locked},
        {"started, unlocked", program, {}, KeyringState::available},
        {"a start that fails", QStringLiteral("/bin/false"), {}, KeyringState::absent},
    };
    for (const auto &c : cases) {
        ASSERT_FALSE(FakeSecretService::registered()) << c.why;
        if (!c.program.isEmpty()) {
            ASSERT_TRUE(PrivateBus::instance().addActivatable(FakeSecretService::busName, c.program, c.arguments));
        }
        SecretServiceMonitor monitor(QDBusConnection::sessionBus());
        EXPECT_EQ(run(monitor.check({})).get(), c.expected) << c.why;
        const bool started = c.expected != KeyringState::absent;
        EXPECT_EQ(FakeSecretService::registered(), started) << c.why;
        if (started) {
            EXPECT_EQ(FakeSecretService::count(QStringLiteral("PromptsShown")), 0u) << c.why << ": no prompt";
        }
        endStartedStore();
    }
}

TEST(KeyringPrompt, UnlockShowsTheStoresPromptAndReportsTheAnswer) {
    PrivateBus::instance();
    FakeSecretService store(program, {QStringLiteral("--locked")});
    ASSERT_TRUE(store.ready());
    SecretServiceMonitor monitor(QDBusConnection::sessionBus());
    ASSERT_EQ(run(monitor.check({})).get(), KeyringState::locked);

    // Dismissed: still locked.
    FakeSecretService::answerPrompts(QStringLiteral("dismiss"));
    EXPECT_FALSE(run(monitor.unlock({})).get());
    EXPECT_EQ(run(monitor.check({})).get(), KeyringState::locked);

    // Left unanswered, then given up: the prompt is dismissed, not left on screen.
    FakeSecretService::answerPrompts(QStringLiteral("never"));
    CancellationSource giveUp;
    QTimer::singleShot(300ms, [giveUp] { giveUp.cancel(); });
    EXPECT_TRUE(failureAs<CancellationError>(run(monitor.unlock(giveUp.token()))));
    EXPECT_TRUE(spinUntil([] { return FakeSecretService::count(QStringLiteral("PromptsDismissed")) == 1; }, 5s));
    EXPECT_EQ(run(monitor.check({})).get(), KeyringState::locked);

    // Approved a while later: unlocked, and the change is announced.
    FakeSecretService::answerPrompts(QStringLiteral("approve"), 500);
    auto changed = monitor.nextChange({});
    EXPECT_TRUE(run(monitor.unlock({})).get());
    EXPECT_TRUE(run(std::move(changed), 5s).succeeded());
    EXPECT_EQ(run(monitor.check({})).get(), KeyringState::available);
    EXPECT_EQ(FakeSecretService::count(QStringLiteral("PromptsShown")), 3u);

    // Unlocked already: no prompt.
    EXPECT_TRUE(run(monitor.unlock({})).get());
    EXPECT_EQ(FakeSecretService::count(QStringLiteral("PromptsShown")), 3u);
}

// remove() is a person's action: a locked item is unlocked through the prompt,
// and "removed" is said only once the item is gone.
TEST(KeyringPrompt, RemovalOfALockedItemNeedsTheUnlockAndIsCheckedAfterwards) {
    PrivateBus::instance();
    const struct {
        const char *why;
        bool locked;
        const char *answer;
        bool deleteWorks;
        bool item;
        ItemStatus expected;
        uint left;
        // Whether the store answers when asked if the collection is locked.
        bool lockAnswered = true;
    } cases[] = {
        {"unlocked item", false, "dismiss", true, true, ItemStatus::found, 0},
        {"locked, unlock approved", true, "approve", true, true, ItemStatus::found, 0},
        {"locked, unlock dismissed", true, "dismiss", true, true, ItemStatus::locked, 1},
        {"a store that says it deleted and did not", false, "approve", false, true, ItemStatus::failed, 1},
        // A locked collection may hide its items: nothing listed is looked at again once unlocked.
        {"no item listed, the collection locked, unlock dismissed", true, "dismiss", true, false, ItemStatus::locked, 0},
        {"no item listed, the collection locked, unlock approved", true, "approve", true, false, ItemStatus::notFound, 0},
        // Nothing listed, and no answer whether anything is hidden: not "removed".
        {"no item listed, whether the collection is locked unanswered", true, "approve", true, true, ItemStatus::failed,
         1, false},
    };
    for (const auto &c : cases) {
        FakeSecretService store(program, c.locked ? QStringList{QStringLiteral("--locked")} : QStringList{});
        ASSERT_TRUE(store.ready()) << c.why;
        if (c.item) {
            ASSERT_FALSE(FakeSecretService::addItem(receiverAttributes()).isEmpty()) << c.why;
        }
        FakeSecretService::control(QStringLiteral("SetDeleteWorks"), {c.deleteWorks});
        FakeSecretService::control(QStringLiteral("SetHidesLocked"), {!c.lockAnswered});
        FakeSecretService::control(QStringLiteral("SetLockedAnswered"), {c.lockAnswered});
        FakeSecretService::answerPrompts(QString::fromLatin1(c.answer), 100);
        QtKeychainItemStore items(service);
        EXPECT_EQ(run(items.remove({})).get(), c.expected) << c.why;
        EXPECT_EQ(FakeSecretService::count(QStringLiteral("ItemCount")), c.left) << c.why;
        EXPECT_EQ(FakeSecretService::count(QStringLiteral("PromptsShown")), c.locked && c.lockAnswered ? 1u : 0u)
            << c.why;
    }
}

TEST(KeyringPrompt, NoKeyringJobStartsWhileTheKeyringIsLocked) {
    PrivateBus::instance();
    FakeSecretService store(program, {QStringLiteral("--locked")});
    ASSERT_TRUE(store.ready());
    ASSERT_FALSE(FakeSecretService::addItem(receiverAttributes()).isEmpty());
    SecretServiceMonitor monitor(QDBusConnection::sessionBus());
    QtKeychainItemStore items(service, &monitor);

    // Each fails at once, without a prompt and without waiting on one.
    FakeSecretService::answerPrompts(QStringLiteral("never"));
    EXPECT_TRUE(failureAs<PlatformError>(run(items.read({}), 5s)));
    EXPECT_EQ(run(items.probe({}), 5s).get(), ItemStatus::failed);
    EXPECT_EQ(run(items.update("renewed", {}), 5s).get(), ItemStatus::failed);
    EXPECT_EQ(run(items.add("paired", {}), 5s).get(), ItemStatus::failed);
    EXPECT_EQ(FakeSecretService::count(QStringLiteral("PromptsShown")), 0u);
    EXPECT_EQ(FakeSecretService::count(QStringLiteral("SessionsAsked")), 0u) << "a QtKeychain job was started";
    EXPECT_EQ(FakeSecretService::count(QStringLiteral("ItemCount")), 1u);
}
