// The receiver item in KWallet, against tools/fake-kwallet on a private session
// bus: the entry QtKeychain wrote is found, writes are read back, a closed wallet
// is never opened to read, a stale handle or a dropped session is not taken for
// "no item", a deleted folder is noticed, and a removal reports what the wallet
// answered.

#include "core/AppIdentity.h"
#include "core/Errors.h"
#include "credentials/KWalletKeyring.h"
#include "support/FakeKWallet.h"
#include "support/PrivateBus.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTimer>

#include <optional>

using namespace ombrix;
using namespace ombrix::test;
using namespace std::chrono_literals;

namespace {

const QString program = QStringLiteral(FAKE_KWALLET);
const QString folder = QStringLiteral("com.quorvanta.ombrix.notifications.tests.kwallet");
const QString key = QString::fromLatin1(receiverItemAccount);

struct Wallet {
    QTemporaryDir home;
    std::optional<FakeKWallet> daemon;
    std::optional<KWalletKeyring> keyring;

    explicit Wallet(const char *state) {
        qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
        qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
        daemon.emplace(program, QStringList{QStringLiteral("--wallet"), QString::fromLatin1(state)});
        keyring.emplace(QDBusConnection::sessionBus(), kwallet::kwalletd5, folder, applicationName,
                        QStringLiteral("kdewallet"));
    }
};

} // namespace

TEST(KWalletStore, ReadsTheEntryQtKeychainWroteAndReadsBackItsOwnWrites) {
    PrivateBus::instance();
    Wallet wallet("open");
    ASSERT_TRUE(wallet.daemon->ready());
    auto &store = *wallet.keyring;
    EXPECT_EQ(run(store.check({})).get(), KeyringState::available);
    EXPECT_EQ(run(store.read({})).get(), std::nullopt);
    EXPECT_EQ(run(store.update("x", {})).get(), ItemStatus::notFound) << "update never creates";

    // As QtKeychain 0.13 stored it: folder = service, a Stream entry.
    FakeKWallet::addEntry(folder, key, "earlier");
    EXPECT_EQ(run(store.read({})).get(), std::optional<QByteArray>("earlier"));
    EXPECT_EQ(run(store.add("again", {})).get(), ItemStatus::failed) << "add never replaces";
    EXPECT_EQ(run(store.update("{\"a\":\"b\"}", {})).get(), ItemStatus::found);
    EXPECT_EQ(FakeKWallet::entry(folder, key), QByteArray("{\"a\":\"b\"}"));
    // Asked to reach the disk at once: a kwalletd ended before its own delay keeps it.
    EXPECT_TRUE(spinUntil([] { return FakeKWallet::count(QStringLiteral("Syncs")) == 1; }, 2s));

    // PAM, or the person, closes and opens the wallet: the handle held before is
    // stale, which kwalletd answers with "no entry".
    FakeKWallet::control(QStringLiteral("SetOpen"), {false});
    EXPECT_EQ(run(store.check({})).get(), KeyringState::locked);
    EXPECT_THROW(run(store.read({})).get(), PlatformError) << "a closed wallet read as no item";
    FakeKWallet::control(QStringLiteral("SetOpen"), {true});
    EXPECT_EQ(run(store.read({})).get(), std::optional<QByteArray>("{\"a\":\"b\"}"));
    EXPECT_EQ(FakeKWallet::count(QStringLiteral("DialogsShown")), 0u) << "reading opened a dialog";

    // KWalletManager's "Disconnect" drops this application's session and leaves the
    // wallet open, with no signal: "no entry" through the old handle is not taken
    // for a missing item, nor a removal's success; the next call opens anew.
    FakeKWallet::control(QStringLiteral("DropSessions"));
    EXPECT_THROW(run(store.read({})).get(), PlatformError) << "a dropped session read as no item";
    EXPECT_EQ(run(store.read({})).get(), std::optional<QByteArray>("{\"a\":\"b\"}"));
    FakeKWallet::control(QStringLiteral("DropSessions"));
    EXPECT_NE(run(store.remove({})).get(), ItemStatus::notFound) << "a dropped session removed nothing";
    EXPECT_EQ(FakeKWallet::count(QStringLiteral("EntryCount")), 1u);

    EXPECT_EQ(run(store.remove({})).get(), ItemStatus::found);
    EXPECT_EQ(FakeKWallet::count(QStringLiteral("EntryCount")), 0u);
    EXPECT_TRUE(spinUntil([] { return FakeKWallet::count(QStringLiteral("Syncs")) == 2; }, 2s));
    EXPECT_EQ(run(store.remove({})).get(), ItemStatus::notFound);

    // The folder deleted in KWalletManager: kwalletd tells only its folder list.
    FakeKWallet::addEntry(folder, key, "again");
    int itemChanges = 0;
    store.setItemsChanged([&] { ++itemChanges; });
    FakeKWallet::control(QStringLiteral("RemoveFolder"), {folder});
    EXPECT_TRUE(spinUntil([&] { return itemChanges == 1; }, 2s)) << "a deleted folder went unnoticed";
    EXPECT_EQ(run(store.read({})).get(), std::nullopt);
}

TEST(KWalletStore, AClosedWalletOpensOnlyThroughUnlockWithItsDialog) {
    PrivateBus::instance();
    const struct {
        const char *why;
        const char *state;
        const char *answer;
        KeyringState before;
        bool unlocked;
    } cases[] = {
        {"closed, approved", "closed", "approve", KeyringState::locked, true},
        {"closed, refused", "closed", "dismiss", KeyringState::locked, false},
        {"no wallet yet: the wizard makes one", "absent", "approve", KeyringState::empty, true},
    };
    for (const auto &c : cases) {
        Wallet wallet(c.state);
        ASSERT_TRUE(wallet.daemon->ready()) << c.why;
        auto &store = *wallet.keyring;
        FakeKWallet::answerDialogs(QString::fromLatin1(c.answer));
        EXPECT_EQ(run(store.check({})).get(), c.before) << c.why;
        EXPECT_EQ(run(store.probe({})).get(), c.before == KeyringState::empty ? ItemStatus::notFound : ItemStatus::failed)
            << c.why;
        EXPECT_EQ(FakeKWallet::count(QStringLiteral("DialogsShown")), 0u) << c.why;
        EXPECT_EQ(run(store.unlock({})).get(), c.unlocked) << c.why;
        EXPECT_EQ(FakeKWallet::count(QStringLiteral("DialogsShown")), 1u) << c.why;
        EXPECT_EQ(run(store.check({})).get(), c.unlocked ? KeyringState::available : c.before) << c.why;
        if (c.unlocked) {
            EXPECT_EQ(run(store.add("new", {})).get(), ItemStatus::found) << c.why;
            EXPECT_EQ(FakeKWallet::entry(folder, key), QByteArray("new")) << c.why;
        }
    }
}

TEST(KWalletStore, ARemovalCancelledBeforeTheWalletAnsweredIsUnansweredAndAfterItIsDone) {
    PrivateBus::instance();
    Wallet wallet("open");
    ASSERT_TRUE(wallet.daemon->ready());
    auto &store = *wallet.keyring;
    FakeKWallet::addEntry(folder, key, "item");
    FakeKWallet::control(QStringLiteral("SetRemoveDelay"), {1000u});
    {
        CancellationSource caller;
        QTimer::singleShot(300, [caller] { caller.cancel(); });
        EXPECT_EQ(run(store.remove(caller.token())).get(), ItemStatus::unanswered);
    }
    // It was sent: the wallet removes it all the same.
    EXPECT_TRUE(spinUntil([] { return FakeKWallet::count(QStringLiteral("EntryCount")) == 0; }, 5s));
}
