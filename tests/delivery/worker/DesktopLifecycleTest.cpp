// Live delivery through the supervisor and the real worker against the local test
// service, while the desktop changes under it: the receiver item deleted, the
// keyring locked and unlocked, the keyring daemon stopped and started (real
// gnome-keyring on a private session bus), the machine resuming and the network
// coming back (stand-ins of login1 and NetworkManager on a private system bus).

#include "WorkerHarness.h"

#include "credentials/AppletReceiverCredentials.h"
#include "credentials/CachedItemStore.h"
#include "credentials/QtKeychainItemStore.h"
#include "credentials/ReceiverStorage.h"
#include "credentials/SecretServiceMonitor.h"
#include "shell/DeliveryWakeups.h"
#include "shell/OmbrixAppletDelivery.h"
#include "support/KeyringDaemon.h"
#include "support/doubles/ChosenRandom.h"
#include "support/PrivateBus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <mutex>
#include <vector>

using namespace ombrix;
using namespace ombrix::workertest;
using namespace std::chrono_literals;

namespace {

// Counts the reads that reach the secret store.
class CountingStore final : public ReceiverItemStore {
public:
    explicit CountingStore(ReceiverItemStore &inner) : m_inner(inner) {}
    QCoro::Task<std::optional<QByteArray>> read(CancellationToken token) override {
        ++reads;
        return m_inner.read(std::move(token));
    }
    QCoro::Task<ItemStatus> update(QByteArray data, CancellationToken token) override {
        return m_inner.update(std::move(data), std::move(token));
    }
    QCoro::Task<ItemStatus> add(QByteArray data, CancellationToken token) override {
        return m_inner.add(std::move(data), std::move(token));
    }
    QCoro::Task<ItemStatus> probe(CancellationToken token) override { return m_inner.probe(std::move(token)); }
    QCoro::Task<ItemStatus> remove(CancellationToken token) override { return m_inner.remove(std::move(token)); }

    int reads = 0;

private:
    ReceiverItemStore &m_inner;
};

// The test service holding a live stream for each worker session: every stream
// begins ready, every drain finds one new change.
class LiveService {
public:
    explicit LiveService(Harness &h) : m_h(h) {
        h.service.answer("POST", sessionsPath, sessionAnswer());
        h.service.handle("GET", streamPath, [this](const testservice::RecordedRequest &) {
            auto feed = std::make_shared<StreamFeed>();
            feed->pushLine(readyEvent());
            std::lock_guard lock(m_mutex);
            m_feeds.push_back(feed);
            return streamAnswer(feed);
        });
        h.service.handle("GET", changesPath, [this](const testservice::RecordedRequest &) {
            const int n = ++m_pages;
            return pageAnswer(page(n, {availableChange(n)}));
        });
        h.service.handle("POST", acknowledgmentsPath, acknowledgeEverything());
    }

    // A delivery hint on the newest stream.
    void hint() {
        std::lock_guard lock(m_mutex);
        if (!m_feeds.empty())
            m_feeds.back()->pushLine(hintEvent());
    }
    int sessions() const { return m_h.service.requestCount("POST", sessionsPath); }

private:
    Harness &m_h;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<StreamFeed>> m_feeds;
    std::atomic<int> m_pages{0};
};

struct Watch {
    QStringList statuses;
    int applied = 0;

    bool statusBecomes(const QString &text, std::chrono::milliseconds limit = 10s) {
        const bool became = test::spinUntil([&] { return !statuses.isEmpty() && statuses.last() == text; }, limit);
        if (!became)
            ADD_FAILURE() << "statuses: " << statuses.join(QStringLiteral(" | ")).toStdString();
        return became;
    }
};

DeliveryComponents liveComponents(Harness &h, Watch &watch, std::function<std::unique_ptr<CredentialRenewer>()> renewer) {
    DeliveryComponents components;
    components.makePresenter = [&watch] { return std::make_unique<CountingPresenter>(&watch.applied); };
    components.makeRenewer = [renewer](QUrl) { return renewer(); };
    components.makeWorker = [&h](QUrl origin, CredentialCallback credential, ApplyCallback apply) {
        return std::make_unique<NotificationDeliveryWorker>(*h.client, h.clock, origin, std::move(credential),
                                                            std::move(apply));
    };
    return components;
}

// A private system bus with the stand-ins of login1 and NetworkManager; set up
// before anything in this process reaches for the system bus (this test comes
// first in the file for that reason).
class SystemServices {
public:
    SystemServices() {
        // The session bus too is a private one, set up before anything reaches for it.
        test::PrivateBus::instance();
        m_bus.setProgram(QStringLiteral("dbus-daemon"));
        m_bus.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                            QStringLiteral("--print-address=1")});
        m_bus.start();
        if (!m_bus.waitForReadyRead(5000))
            return;
        const auto address = QString::fromUtf8(m_bus.readLine()).trimmed();
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
        m_fake.setProgram(QStringLiteral(FAKE_SYSTEM_SERVICES));
        m_fake.setProcessChannelMode(QProcess::SeparateChannels);
        m_fake.start();
        m_ready = m_fake.waitForReadyRead(10'000) && m_fake.readLine().trimmed() == "ready";
    }
    ~SystemServices() {
        for (auto *process : {&m_fake, &m_bus}) {
            process->terminate();
            if (!process->waitForFinished(2000))
                process->kill();
        }
        // Programs started later must not look for a bus that is gone.
        qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    bool ready() const { return m_ready; }

    void control(const QString &method, const QVariant &argument) {
        auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.NetworkManager"),
                                                   QStringLiteral("/control"),
                                                   QStringLiteral("com.quorvanta.ombrix.FakeSystemServices"), method);
        call << argument;
        QDBusConnection::systemBus().call(call, QDBus::Block, 5000);
    }

private:
    QProcess m_bus;
    QProcess m_fake;
    bool m_ready = false;
};

TEST(DesktopLifecycle, ResumeAndNetworkBackStartANewWorkerSessionWithinASecond) {
    SystemServices system;
    ASSERT_TRUE(system.ready()) << "the private system bus or its stand-in services did not start";
    SystemWakeups wakeups(QDBusConnection::systemBus());

    Harness h;
    LiveService live(h);
    Watch watch;
    auto components = liveComponents(h, watch, [&] { return std::make_unique<StoredRenewer>(h.credential); });
    components.wakeups = &wakeups;
    TimerSleeper sleeper;
    ChosenRandom random(0.2); // a fifth of a second after a wake-up
    OmbrixAppletDelivery supervisor(components, sleeper, random);
    supervisor.start(QUrl(TestService::origin()), [&watch](const QString &text) { watch.statuses << text; });
    ASSERT_TRUE(watch.statusBecomes(OmbrixAppletDelivery::connectedText));
    ASSERT_EQ(live.sessions(), 1);

    const struct {
        const char *why;
        const char *before;
        QVariant beforeArgument;
        const char *after;
        QVariant afterArgument;
    } cases[] = {
        {"resume", "Sleep", true, "Sleep", false},
        {"network back", "SetNetworkState", 20u, "SetNetworkState", 70u},
    };
    for (const auto &c : cases) {
        const int sessions = live.sessions();
        // Going to sleep, or the network going away, is no reason to reconnect.
        system.control(QString::fromLatin1(c.before), c.beforeArgument);
        test::spin(300ms);
        EXPECT_EQ(live.sessions(), sessions) << c.why;
        QElapsedTimer elapsed;
        elapsed.start();
        system.control(QString::fromLatin1(c.after), c.afterArgument);
        EXPECT_TRUE(test::spinUntil([&] { return live.sessions() == sessions + 1; }, 1s))
            << c.why << " sessions " << live.sessions() << " from " << sessions << " statuses "
            << watch.statuses.join(QStringLiteral(" | ")).toStdString();
        EXPECT_LT(elapsed.elapsed(), 1000) << c.why;
        EXPECT_GE(elapsed.elapsed(), 200) << c.why; // the drawn moment first
        EXPECT_TRUE(watch.statusBecomes(OmbrixAppletDelivery::connectedText, 2s)) << c.why;
    }
    supervisor.stop();
}

// One daemon for the process: its keyrings live in one temporary folder.
test::KeyringDaemon &keyringDaemon() {
    static test::KeyringDaemon daemon;
    return daemon;
}

TEST(DesktopLifecycle, KeyringDeletedLockedAndStopped) {
    auto &daemon = keyringDaemon();
    ASSERT_TRUE(daemon.start()) << "gnome-keyring-daemon did not start on the private bus";

    Harness h;
    LiveService live(h);
    Watch watch;
    const AppIdentity identity;
    QtKeychainItemStore keychain(QStringLiteral("com.quorvanta.ombrix.notifications.tests.lifecycle"));
    CountingStore counting(keychain);
    CachedItemStore store(counting);
    SecretServiceMonitor keyring(QDBusConnection::sessionBus());
    keyring.setItemsChanged([&store] { store.forget(); });
    const ReceiverRecord record{{QStringLiteral("receiverId"), receiverID},
                                {QStringLiteral("refreshProof"), refreshProof},
                                {QStringLiteral("authorizationRevision"), QStringLiteral("7")},
                                {QStringLiteral("organizationId"), QStringLiteral("org_0123456789abcdef")},
                                {QStringLiteral("expiresAt"), QStringLiteral("2026-03-01T00:00:00Z")}};
    const auto saveRecord = [&] {
        auto saved = test::run(saveReceiver(store, record, {}));
        return saved.succeeded() && saved.get();
    };
    ASSERT_TRUE(saveRecord());

    auto components = liveComponents(h, watch, [&] {
        return std::make_unique<AppletReceiverCredentials>(
            QUrl(TestService::origin()), identity,
            AppletReceiverCredentials::Collaborators{&store, h.client.get(), &h.clock});
    });
    components.keyring = &keyring;
    components.forgetStoredCredential = [&store] { store.forget(); };
    TimerSleeper sleeper;
    ChosenRandom random(0.5); // waits of three quarters of the delay; half a second after a wake-up
    OmbrixAppletDelivery supervisor(components, sleeper, random);
    const auto start = [&] {
        supervisor.start(QUrl(TestService::origin()), [&watch](const QString &text) { watch.statuses << text; });
    };
    const auto deliveredAfterHint = [&] {
        const int before = watch.applied;
        live.hint();
        return test::spinUntil([&] { return watch.applied > before; }, 10s);
    };

    start();
    ASSERT_TRUE(watch.statusBecomes(OmbrixAppletDelivery::connectedText));
    ASSERT_TRUE(deliveredAfterHint());

    // The item deleted outside the applet: the next event ends delivery.
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("clear"), QStringLiteral("user"), QString::fromLatin1(receiverItemAccount),
                QStringLiteral("server"), QStringLiteral("com.quorvanta.ombrix.notifications.tests.lifecycle")});
    ASSERT_TRUE(tool.waitForFinished(10'000));
    test::spin(300ms); // the store's ItemDeleted signal
    const int appliedBefore = watch.applied;
    const int pagesBefore = h.service.requestCount("GET", changesPath);
    live.hint();
    ASSERT_TRUE(watch.statusBecomes(OmbrixAppletDelivery::connectText));
    EXPECT_EQ(watch.applied, appliedBefore);
    EXPECT_EQ(h.service.requestCount("GET", changesPath), pagesBefore);
    EXPECT_TRUE(supervisor.task().isFinished());

    // Connected again, then the keyring locked: nothing is read until it is unlocked.
    ASSERT_TRUE(saveRecord());
    start();
    ASSERT_TRUE(watch.statusBecomes(OmbrixAppletDelivery::connectedText));
    ASSERT_TRUE(test::KeyringDaemon::lock());
    ASSERT_TRUE(watch.statusBecomes(OmbrixAppletDelivery::lockedText));
    const int readsWhileLocked = counting.reads;
    const int sessionsWhileLocked = live.sessions();
    live.hint();
    test::spin(500ms);
    EXPECT_EQ(counting.reads, readsWhileLocked);
    EXPECT_EQ(live.sessions(), sessionsWhileLocked);
    EXPECT_EQ(watch.statuses.last(), OmbrixAppletDelivery::lockedText);
    ASSERT_TRUE(test::KeyringDaemon::unlock());
    ASSERT_TRUE(watch.statusBecomes(OmbrixAppletDelivery::connectedText));
    EXPECT_TRUE(deliveredAfterHint());

    // The daemon stopped, then started again.
    ASSERT_TRUE(daemon.stop());
    ASSERT_TRUE(watch.statusBecomes(OmbrixAppletDelivery::noKeyringText));
    const int readsWhileAbsent = counting.reads;
    test::spin(300ms);
    EXPECT_EQ(counting.reads, readsWhileAbsent);
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(watch.statusBecomes(OmbrixAppletDelivery::connectedText, 15s));
    EXPECT_TRUE(deliveredAfterHint());
    supervisor.stop();
}

// Where the session's D-Bus starts the keyring at its first use (nobody owns
// org.freedesktop.secrets until then), the keyring is there: started without
// being read, then followed like any other.
TEST(DesktopLifecycle, AKeyringTheBusStartsOnDemandIsUsed) {
    auto &daemon = keyringDaemon();
    ASSERT_TRUE(daemon.stop());

    Harness h;
    LiveService live(h);
    Watch watch;
    const AppIdentity identity;
    const auto serviceName = QStringLiteral("com.quorvanta.ombrix.notifications.tests.on-demand");
    SecretServiceMonitor keyring(QDBusConnection::sessionBus());
    QtKeychainItemStore keychain(serviceName, &keyring);
    CountingStore counting(keychain);
    CachedItemStore store(counting);
    keyring.setItemsChanged([&store] { store.forget(); });

    // A receiver item stored while the keyring ran, then the keyring gone.
    ASSERT_TRUE(daemon.start());
    const ReceiverRecord record{{QStringLiteral("receiverId"), receiverID},
                                {QStringLiteral("refreshProof"), refreshProof},
                                {QStringLiteral("authorizationRevision"), QStringLiteral("7")},
                                {QStringLiteral("organizationId"), QStringLiteral("org_0123456789abcdef")},
                                {QStringLiteral("expiresAt"), QStringLiteral("2026-03-01T00:00:00Z")}};
    auto saved = test::run(saveReceiver(store, record, {}));
    ASSERT_TRUE(saved.succeeded() && saved.get());
    ASSERT_TRUE(daemon.stop());

    auto components = liveComponents(h, watch, [&] {
        return std::make_unique<AppletReceiverCredentials>(
            QUrl(TestService::origin()), identity,
            AppletReceiverCredentials::Collaborators{&store, h.client.get(), &h.clock});
    });
    components.keyring = &keyring;
    components.forgetStoredCredential = [&store] { store.forget(); };
    TimerSleeper sleeper;
    ChosenRandom random(0.5); // waits of three quarters of the delay; half a second after a wake-up
    OmbrixAppletDelivery supervisor(components, sleeper, random);
    const auto start = [&] {
        supervisor.start(QUrl(TestService::origin()), [&watch](const QString &text) { watch.statuses << text; });
    };

    // Started by the bus and unlocked by the session: read, and delivering.
    ASSERT_TRUE(daemon.startOnDemand(true));
    ASSERT_FALSE(test::KeyringDaemon::registered());
    start();
    ASSERT_TRUE(watch.statusBecomes(OmbrixAppletDelivery::connectedText, 15s));
    EXPECT_TRUE(test::KeyringDaemon::registered());
    const int before = watch.applied;
    live.hint();
    EXPECT_TRUE(test::spinUntil([&] { return watch.applied > before; }, 10s));
    supervisor.stop();

    // Started by the bus, locked: said so, never read.
    ASSERT_TRUE(daemon.stop());
    ASSERT_TRUE(daemon.startOnDemand(false));
    const int readsBefore = counting.reads;
    const int sessionsBefore = live.sessions();
    start();
    ASSERT_TRUE(watch.statusBecomes(OmbrixAppletDelivery::lockedText, 15s));
    EXPECT_TRUE(test::KeyringDaemon::registered());
    test::spin(300ms);
    EXPECT_EQ(counting.reads, readsBefore);
    EXPECT_EQ(live.sessions(), sessionsBefore);
    supervisor.stop();
    EXPECT_TRUE(daemon.stop());
}

} // namespace
