// The receiver item in a real Secret Service: gnome-keyring-daemon, unlocked,
// on a private D-Bus session, with its keyrings in a temporary folder (the
// person's own keyring is never touched). If the store cannot be started the
// tests fail; they never skip.

#include "RenewalFixture.h"

#include "core/Errors.h"
#include "credentials/CachedItemStore.h"
#include "credentials/QtKeychainItemStore.h"
#include "credentials/ReceiverStorage.h"
#include "credentials/SecretServiceMonitor.h"
#include "support/KeyringDaemon.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>

using namespace ombrix;
using namespace ombrix::test;

namespace {

using Kind = NotificationDeliveryFailure::Kind;

// Starts the store once per process; the empty text on success, else why not.
QString startSecretStore() {
    static QString failure = [] {
        try {
            static KeyringDaemon daemon;
            return daemon.start() ? QString()
                                  : QStringLiteral("gnome-keyring-daemon did not take %1 within 10 s")
                                        .arg(KeyringDaemon::busName);
        } catch (const std::exception &error) {
            return QStringLiteral("could not start gnome-keyring-daemon on a private bus: ")
                + QString::fromLocal8Bit(error.what());
        }
    }();
    return failure;
}

struct ItemListing {
    int count = 0;
    QStringList labels;
};

// The receiver items of `service` as secret-tool lists them (only the count and
// the labels are kept: the listing holds the secret too).
ItemListing listItems(const QString &service) {
    QProcess tool;
    tool.setProgram(QStringLiteral("secret-tool"));
    tool.setArguments({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("user"),
                       QString::fromLatin1(receiverItemAccount), QStringLiteral("server"), service});
    tool.start();
    ItemListing listing;
    if (!tool.waitForFinished(10'000)) {
        listing.count = -1;
        return listing;
    }
    const auto output = tool.readAllStandardOutput() + '\n' + tool.readAllStandardError();
    for (const auto &line : output.split('\n')) {
        if (line.startsWith("label = ")) {
            ++listing.count;
            listing.labels.append(QString::fromUtf8(line.mid(8)));
        }
    }
    return listing;
}

class SecretService : public ::testing::Test {
protected:
    void SetUp() override {
        const auto failure = startSecretStore();
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    }

    // A service name of its own for each test, so that every test starts with no item.
    QString serviceName() const {
        return QStringLiteral("com.quorvanta.ombrix.notifications.tests.")
            + QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
};

template<typename T>
std::optional<Kind> failureKind(const Outcome<T> &outcome) {
    if (const auto failure = failureAs<NotificationDeliveryFailure>(outcome))
        return failure->kind();
    return std::nullopt;
}

} // namespace

TEST_F(SecretService, KeepsExactlyOneReceiverItem) {
    const auto service = serviceName();
    QtKeychainItemStore store(service);

    // No item: probe and load tell it apart; save does not create it.
    EXPECT_EQ(run(store.probe({})).get(), ItemStatus::notFound);
    EXPECT_EQ(failureKind(run(receiver::load(store, {}))), Kind::credential);
    EXPECT_EQ(failureKind(run(receiver::save(store, "renewed", {}))), Kind::response);
    EXPECT_EQ(run(store.add(QByteArray(), {})).get(), ItemStatus::found) << "an empty item can be added";
    EXPECT_TRUE(run(store.read({})).get() == QByteArray());
    EXPECT_EQ(run(store.add("again", {})).get(), ItemStatus::failed) << "add never replaces";
    EXPECT_EQ(listItems(service).count, 1);

    // Pairing replaces the record; still one item.
    const auto first = validRecord();
    EXPECT_TRUE(run(saveReceiver(store, first)).get());
    EXPECT_EQ(run(store.probe({})).get(), ItemStatus::found);
    EXPECT_TRUE(run(receiver::load(store, {})).get() == receiver::storedForm(first));

    auto second = validRecord(january1st2025 + 400 * day);
    second.insert(QStringLiteral("refreshProof"), proofB);
    EXPECT_TRUE(run(saveReceiver(store, second)).get());
    EXPECT_TRUE(run(receiver::load(store, {})).get() == receiver::storedForm(second));

    // The renewer's update-only save.
    const auto renewed = stored(validRecord(january1st2025 + 500 * day));
    EXPECT_TRUE(run(receiver::save(store, renewed, {})).succeeded());
    EXPECT_TRUE(run(receiver::load(store, {})).get() == renewed);

    const auto listing = listItems(service);
    EXPECT_EQ(listing.count, 1);
    EXPECT_EQ(listing.labels, QStringList({QString::fromLatin1(receiverItemLabel)}));

    // Disconnecting removes it, through the shared cached store, which then
    // no longer answers from memory.
    CachedItemStore cached(store);
    ASSERT_TRUE(run(cached.read({})).get().has_value());
    EXPECT_EQ(run(cached.remove({})).get(), ItemStatus::found);
    EXPECT_EQ(listItems(service).count, 0);
    EXPECT_FALSE(run(cached.read({})).get().has_value());
    EXPECT_EQ(run(cached.remove({})).get(), ItemStatus::notFound);
}

TEST_F(SecretService, RenewsThroughTheSharedCachedItem) {
    QtKeychainItemStore keychain(serviceName());
    CachedItemStore cached(keychain);
    RenewalFixture fixture;
    fixture.service.then(refreshed());
    AppletReceiverCredentials renewer(QUrl(QStringLiteral("https://ombrix.test")), testIdentity(),
                                      {&cached, nullptr, nullptr}, fixture.operations());

    // Not paired yet.
    EXPECT_EQ(failureKind(run(renewer.current({}))), Kind::credential);

    // Paired through the same cached item, then renewed.
    ASSERT_TRUE(run(saveReceiver(cached, validRecord(fixture.now + 10 * day))).get());
    const auto renewal = run(renewer.ensureFresh({}));
    ASSERT_TRUE(renewal.succeeded());
    EXPECT_TRUE(renewal.get().refreshProof == proofB);

    // What the secret store holds is what the renewer hands out.
    QtKeychainItemStore direct(serviceName());
    const auto storedRecord = receiver::record(run(receiver::load(direct, {})).get());
    EXPECT_FALSE(storedRecord.contains(QStringLiteral("renewalId")));
    EXPECT_TRUE(receiver::credential(storedRecord) == renewal.get());
    EXPECT_TRUE(run(renewer.current({})).get() == renewal.get());
}

namespace {

// Lets jobs start, and cancels `adding` on the turn after the check before the
// add's write (its second): the write job has been sent by then. Later checks
// answer `later`.
class CancellingKeyring final : public KeyringMonitor {
public:
    CancellingKeyring(CancellationSource adding, KeyringState later) : m_adding(std::move(adding)), m_later(later) {}
    QCoro::Task<KeyringState> check(CancellationToken) override {
        ++checks;
        if (checks == 2) {
            auto adding = m_adding;
            QTimer::singleShot(0, [adding] { adding.cancel(); });
        }
        co_return checks <= 2 ? KeyringState::available : m_later;
    }
    QCoro::Task<bool> unlock(CancellationToken) override { co_return true; }
    int checks = 0;

private:
    CancellationSource m_adding;
    KeyringState m_later;
};

} // namespace

// QtKeychain cannot stop a job once sent: a pairing's add given up while its
// write is under way still lands. The removal after it must come later still.
TEST_F(SecretService, ARemovalAfterACancelledAddLeavesNoItemBehind) {
    const struct {
        const char *why;
        KeyringState later;
    } cases[] = {
        {"keyring unlocked", KeyringState::available},
        // No QtKeychain read can then confirm the removal: only the order does.
        {"keyring refusing jobs afterwards", KeyringState::locked},
    };
    int round = 0;
    for (const auto &c : cases) {
        const auto service = serviceName() + QString::number(++round);
        CancellationSource adding;
        CancellingKeyring keyring(adding, c.later);
        QtKeychainItemStore store(service, &keyring);
        EXPECT_TRUE(failureAs<CancellationError>(run(store.add(stored(validRecord()), adding.token())))) << c.why;
        ASSERT_GE(keyring.checks, 2) << c.why << ": the write job was never sent";
        EXPECT_EQ(run(store.remove({})).get(), ItemStatus::found) << c.why;
        test::spin(std::chrono::milliseconds(500)); // anything still under way lands
        EXPECT_EQ(listItems(service).count, 0) << c.why;
    }
}

// A read of a locked keyring asks the store to prompt; where none can be shown
// it finds nothing, without an error. With the keyring's state asked first, a
// locked keyring is a failure, never "no item" (which would mean "not paired").
TEST_F(SecretService, ALockedKeyringIsAFailureNotAMissingItem) {
    QtKeychainItemStore writer(serviceName());
    ASSERT_TRUE(run(saveReceiver(writer, validRecord())).get());
    SecretServiceMonitor keyring(QDBusConnection::sessionBus());
    QtKeychainItemStore store(serviceName(), &keyring);
    ASSERT_TRUE(KeyringDaemon::lock());
    EXPECT_EQ(run(keyring.check({})).get(), KeyringState::locked);
    EXPECT_EQ(failureKind(run(receiver::load(store, {}))), Kind::response);
    EXPECT_EQ(run(store.probe({})).get(), ItemStatus::failed);
    EXPECT_EQ(run(store.update("renewed", {})).get(), ItemStatus::failed);
    ASSERT_TRUE(KeyringDaemon::unlock());
    EXPECT_TRUE(run(receiver::load(store, {})).get() == receiver::storedForm(validRecord()));
}

// Without any session bus the store is unreachable: every operation fails, and
// none of them reads as "no item". Run in a child process of its own, with a
// bus address that leads nowhere.
TEST(SecretStoreUnreachable, StorageFailsWithoutFallingBackToPlainText) {
    if (qEnvironmentVariableIsSet("OMBRIX_TEST_NO_SECRET_STORE")) {
        QtKeychainItemStore store(QStringLiteral("com.quorvanta.ombrix.notifications.tests.unreachable"));
        EXPECT_EQ(run(store.probe({})).get(), ItemStatus::failed);
        EXPECT_EQ(failureKind(run(receiver::load(store, {}))), Kind::response);
        EXPECT_FALSE(run(saveReceiver(store, validRecord())).get());
        EXPECT_EQ(failureKind(run(receiver::save(store, "x", {}))), Kind::response);
        return;
    }
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QProcess child;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("OMBRIX_TEST_NO_SECRET_STORE"), QStringLiteral("1"));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       QStringLiteral("unix:path=") + folder.filePath(QStringLiteral("no-bus")));
    environment.insert(QStringLiteral("HOME"), folder.path());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), folder.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), folder.filePath(QStringLiteral("config")));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=SecretStoreUnreachable.StorageFailsWithoutFallingBackToPlainText")});
    ASSERT_TRUE(child.waitForFinished(30'000)) << "the child test did not finish";
    EXPECT_EQ(child.exitCode(), 0) << child.readAll().toStdString();
    // No plain-text copy was written anywhere under the child's home.
    QDirIterator files(folder.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    EXPECT_FALSE(files.hasNext()) << "a file appeared: " << files.next().toStdString();
}
