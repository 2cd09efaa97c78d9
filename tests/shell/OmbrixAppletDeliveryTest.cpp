#include "shell/OmbrixAppletDelivery.h"

#include "core/Errors.h"
#include "protocol/http/HttpSession.h"
#include "shell/ShellFakes.h"
#include "support/LogCapture.h"
#include "support/Sync.h"
#include "support/doubles/ChosenRandom.h"
#include "support/doubles/InMemoryKeyringMonitor.h"
#include "support/doubles/InMemoryNotificationServiceMonitor.h"
#include "support/doubles/InMemoryWakeups.h"

#include <gtest/gtest.h>

#include <deque>

using namespace ombrix;
using namespace std::chrono_literals;

namespace {

using Failure = NotificationDeliveryFailure;

std::exception_ptr error(auto exception) { return std::make_exception_ptr(std::move(exception)); }

// One attempt of the fake worker: optionally exercise the callbacks, optionally
// report ready, then fail with `failure` (or hold the stream until cancelled when
// there is none).
struct Attempt {
    std::exception_ptr failure;
    bool ready = false;
    bool useCallbacks = false;
};

const NotificationWorkerCredential storedCredential{"receiver_0123456789", QString(43, u'p'), "3", 2e9};

// Everything the fakes were told and what they are to answer, shared with the test.
struct World {
    QStringList statuses;
    std::vector<std::chrono::nanoseconds> waits;
    std::deque<std::exception_ptr> renewals; // empty: ensureFresh succeeds
    std::deque<Attempt> attempts;            // empty: the stream holds until cancelled
    std::exception_ptr applyFailure;
    bool failPresenter = false, failRenewer = false, failWorker = false;
    bool holdWaits = false;
    std::exception_ptr waitFailure;
    int presenters = 0, renewers = 0, workers = 0;
    int renewalCalls = 0, attemptCalls = 0, waitCancellations = 0, streamCancellations = 0;
    // What the worker got back through its callbacks.
    std::optional<NotificationWorkerCredential> credentialSeen;
    QList<QPair<QString, int>> applied;
    std::exception_ptr applyOutcome;
};

class FakePresenter final : public DeliveryPresenter {
public:
    explicit FakePresenter(std::shared_ptr<World> world) : m_world(std::move(world)) {}
    QCoro::Task<void> apply(QString receiver, QList<NotificationDeliveryChange> changes,
                            CancellationToken) override {
        m_world->applied.append({receiver, int(changes.size())});
        if (m_world->applyFailure)
            std::rethrow_exception(m_world->applyFailure);
        co_return;
    }

private:
    std::shared_ptr<World> m_world;
};

class FakeRenewer final : public CredentialRenewer {
public:
    explicit FakeRenewer(std::shared_ptr<World> world) : m_world(std::move(world)) {}
    QCoro::Task<NotificationWorkerCredential> ensureFresh(CancellationToken) override {
        ++m_world->renewalCalls;
        if (!m_world->renewals.empty()) {
            auto failure = m_world->renewals.front();
            m_world->renewals.pop_front();
            if (failure)
                std::rethrow_exception(failure);
        }
        co_return storedCredential;
    }
    QCoro::Task<NotificationWorkerCredential> current(CancellationToken) override { co_return storedCredential; }

private:
    std::shared_ptr<World> m_world;
};

class FakeWorker final : public DeliveryWorker {
public:
    FakeWorker(std::shared_ptr<World> world, CredentialCallback credential, ApplyCallback apply)
        : m_world(std::move(world)), m_credential(std::move(credential)), m_apply(std::move(apply)) {}

    QCoro::Task<void> synchronizeDirect(ReadyCallback onReady, CancellationToken token) override {
        ++m_world->attemptCalls;
        Attempt attempt;
        if (!m_world->attempts.empty()) {
            attempt = m_world->attempts.front();
            m_world->attempts.pop_front();
        }
        if (attempt.useCallbacks) {
            auto credential = m_credential(token);
            m_world->credentialSeen = co_await credential;
            try {
                auto applying = m_apply(QStringLiteral("receiver_0123456789"), {NotificationDeliveryChange{}}, token);
                co_await applying;
            } catch (...) {
                m_world->applyOutcome = std::current_exception();
            }
        }
        if (attempt.ready) {
            auto ready = onReady();
            co_await ready;
        }
        if (attempt.failure)
            std::rethrow_exception(attempt.failure);
        try {
            Pending<void> never;
            co_await never.wait(token);
        } catch (const CancellationError &) {
            ++m_world->streamCancellations;
            throw;
        }
    }

private:
    std::shared_ptr<World> m_world;
    CredentialCallback m_credential;
    ApplyCallback m_apply;
};

// Times the streams' lifetimes: records each and ends the latest when the test says so.
class LifetimeTimer final : public Sleeper {
public:
    QCoro::Task<void> sleep(std::chrono::nanoseconds duration, CancellationToken token) override {
        lifetimes.push_back(duration);
        Pending<void> over;
        m_current = over;
        co_await over.wait(token);
    }
    void expire() { m_current.resolve(); }

    std::vector<std::chrono::nanoseconds> lifetimes;

private:
    Pending<void> m_current;
};

class FakeSleeper final : public Sleeper {
public:
    explicit FakeSleeper(std::shared_ptr<World> world) : m_world(std::move(world)) {}
    QCoro::Task<void> sleep(std::chrono::nanoseconds duration, CancellationToken token) override {
        m_world->waits.push_back(duration);
        if (m_world->waitFailure)
            std::rethrow_exception(m_world->waitFailure);
        if (!m_world->holdWaits)
            co_return;
        try {
            Pending<void> never;
            co_await never.wait(token);
        } catch (const CancellationError &) {
            ++m_world->waitCancellations;
            throw;
        }
    }

private:
    std::shared_ptr<World> m_world;
};

DeliveryComponents componentsFor(std::shared_ptr<World> world) {
    const auto checkOrigin = [](const QUrl &origin) {
        if (origin.scheme() != QLatin1String("https"))
            throw Failure::response("injected");
    };
    return DeliveryComponents{
        [world]() -> std::unique_ptr<DeliveryPresenter> {
            if (world->failPresenter)
                throw PlatformError(1, "no notification service");
            ++world->presenters;
            return std::make_unique<FakePresenter>(world);
        },
        [world, checkOrigin](QUrl origin) -> std::unique_ptr<CredentialRenewer> {
            checkOrigin(origin);
            if (world->failRenewer)
                throw Failure::credential("injected");
            ++world->renewers;
            return std::make_unique<FakeRenewer>(world);
        },
        [world, checkOrigin](QUrl origin, CredentialCallback credential,
                             ApplyCallback apply) -> std::unique_ptr<DeliveryWorker> {
            checkOrigin(origin);
            if (world->failWorker)
                throw Failure::response("injected");
            ++world->workers;
            return std::make_unique<FakeWorker>(world, std::move(credential), std::move(apply));
        },
    };
}

std::vector<std::chrono::nanoseconds> seconds(std::initializer_list<long long> values) {
    std::vector<std::chrono::nanoseconds> result;
    for (auto value : values)
        result.push_back(std::chrono::seconds(value));
    return result;
}

class DeliverySupervisor : public ::testing::Test {
protected:
    void startDelivery(const char *origin = "https://ombrix.example") {
        delivery.start(QUrl(origin), [world = world](const QString &text) { world->statuses.append(text); });
    }
    // Lets the run go until the stream holds (attempt number `n` has begun) or the run ends.
    bool reachAttempt(int n) {
        return test::spinUntil([&] { return world->attemptCalls >= n || delivery.task().isFinished(); }, 2s)
            && world->attemptCalls >= n;
    }
    bool runEnds() {
        return test::spinUntil([&] { return delivery.task().isFinished(); }, 2s);
    }

    std::shared_ptr<World> world = std::make_shared<World>();
    FakeSleeper sleeper{world};
    // The top of every range unless a test chooses otherwise: waits of the whole delay.
    ChosenRandom random{1.0};
    OmbrixAppletDelivery delivery{componentsFor(world), sleeper, random};
};

const QString R = OmbrixAppletDelivery::reconnectingText;

} // namespace

TEST_F(DeliverySupervisor, StatusTextsAreExact) {
    EXPECT_EQ(OmbrixAppletDelivery::reconnectingText, QString::fromUtf8("Reconnecting to Ombrix\xE2\x80\xA6"));
    EXPECT_EQ(OmbrixAppletDelivery::connectedText, QStringLiteral("Live notifications connected"));
    EXPECT_EQ(OmbrixAppletDelivery::rejectedText, QStringLiteral("Ombrix rejected the notification connection"));
    EXPECT_EQ(OmbrixAppletDelivery::connectText, QStringLiteral("Connect to Ombrix to receive notifications"));
    EXPECT_EQ(OmbrixAppletDelivery::unavailableText, QStringLiteral("Live notifications unavailable"));
    EXPECT_EQ(OmbrixAppletDelivery::noNotificationServiceText,
              QStringLiteral("No desktop notification service is running"));
}

TEST_F(DeliverySupervisor, FailedAttemptsBackOffUpToThirtySeconds) {
    for (int i = 0; i < 7; ++i)
        world->attempts.push_back({error(Failure::transport(503, "injected"))});
    startDelivery();
    ASSERT_TRUE(reachAttempt(8));
    EXPECT_EQ(world->waits, seconds({1, 2, 4, 8, 16, 30, 30}));
    EXPECT_EQ(world->statuses, QStringList(7, R));
    EXPECT_EQ(world->renewalCalls, 8);
    EXPECT_FALSE(delivery.task().isFinished());
    EXPECT_EQ(world->workers, 1); // one worker serves every attempt of a run
}

TEST_F(DeliverySupervisor, ReadyStreamResetsTheDelay) {
    world->attempts = {{error(Failure::transport(503, "injected"))},
                       {error(Failure::response("injected"))},
                       {error(Failure::transport(503, "injected")), true},
                       {error(Failure::expiredCursor("injected"))}};
    startDelivery();
    ASSERT_TRUE(reachAttempt(5));
    EXPECT_EQ(world->waits, seconds({1, 2, 1, 2}));
    EXPECT_EQ(world->statuses, (QStringList{R, R, OmbrixAppletDelivery::connectedText, R, R}));
}

TEST_F(DeliverySupervisor, EveryOtherFailureIsRetried) {
    const std::exception_ptr failures[] = {
        error(Failure::transport(503, "injected")),
        error(Failure::response("injected")),
        error(Failure::expiredCursor("injected")),
        error(http::HttpClientError(http::HttpClientError::Kind::connection, "refused")),
        error(JsonReadError("bad")),
        error(CancellationError()), // a cancellation that is not the run's own
    };
    for (const auto &failure : failures) {
        world->renewals = {failure};
        world->waits.clear();
        world->statuses.clear();
        world->attemptCalls = 0;
        startDelivery();
        ASSERT_TRUE(reachAttempt(1));
        EXPECT_EQ(world->statuses, QStringList{R});
        EXPECT_EQ(world->waits, seconds({1}));
    }
}

TEST_F(DeliverySupervisor, RefusalsEndTheRunWithTheirText) {
    struct Case { const char *why; std::exception_ptr renewal; std::exception_ptr stream; QString text; };
    const Case cases[] = {
        {"receiver refused by renewal", error(Failure::receiverRejected(401, "injected")), nullptr,
         OmbrixAppletDelivery::rejectedText},
        {"receiver refused by stream", nullptr, error(Failure::receiverRejected(403, "injected")),
         OmbrixAppletDelivery::rejectedText},
        {"no credential at renewal", error(Failure::credential("injected")), nullptr,
         OmbrixAppletDelivery::connectText},
        {"credential changed under stream", nullptr, error(Failure::credential("injected")),
         OmbrixAppletDelivery::connectText},
    };
    for (const auto &c : cases) {
        world = std::make_shared<World>();
        FakeSleeper own{world};
        OmbrixAppletDelivery supervisor{componentsFor(world), own, random};
        world->renewals = {c.renewal};
        if (c.stream)
            world->attempts = {{c.stream}};
        supervisor.start(QUrl("https://ombrix.example"), [w = world](const QString &text) { w->statuses.append(text); });
        ASSERT_TRUE(test::spinUntil([&] { return supervisor.task().isFinished(); }, 2s)) << c.why;
        test::spin(20ms);
        EXPECT_EQ(world->statuses, QStringList{c.text}) << c.why;
        EXPECT_TRUE(world->waits.empty()) << c.why;
        EXPECT_EQ(world->renewalCalls, 1) << c.why;
        EXPECT_EQ(world->attemptCalls, c.stream ? 1 : 0) << c.why;
    }
}

TEST_F(DeliverySupervisor, ConstructionFailureIsUnavailableOnce) {
    struct Case { const char *why; const char *origin; bool presenter, renewer, worker; };
    const Case cases[] = {
        {"plain http origin", "http://ombrix.example", false, false, false},
        {"presenter", "https://ombrix.example", true, false, false},
        {"renewer", "https://ombrix.example", false, true, false},
        {"worker", "https://ombrix.example", false, false, true},
    };
    for (const auto &c : cases) {
        world->statuses.clear();
        world->failPresenter = c.presenter;
        world->failRenewer = c.renewer;
        world->failWorker = c.worker;
        startDelivery(c.origin);
        ASSERT_TRUE(runEnds()) << c.why;
        test::spin(20ms);
        EXPECT_EQ(world->statuses, QStringList{OmbrixAppletDelivery::unavailableText}) << c.why;
        EXPECT_EQ(world->renewalCalls, 0) << c.why;
        EXPECT_TRUE(world->waits.empty()) << c.why;
    }
}

TEST_F(DeliverySupervisor, InterruptedWaitIsUnavailable) {
    world->attempts = {{error(Failure::transport(503, "injected"))}};
    world->waitFailure = error(std::runtime_error("timer failed"));
    startDelivery();
    ASSERT_TRUE(runEnds());
    EXPECT_EQ(world->statuses, (QStringList{R, OmbrixAppletDelivery::unavailableText}));
    EXPECT_EQ(world->attemptCalls, 1);
}

TEST_F(DeliverySupervisor, StopDuringWaitSendsNothingFurther) {
    world->attempts = {{error(Failure::transport(503, "injected"))}};
    world->holdWaits = true;
    startDelivery();
    ASSERT_TRUE(test::spinUntil([&] { return !world->waits.empty(); }, 2s));
    delivery.stop();
    EXPECT_FALSE(delivery.task().isValid());
    ASSERT_TRUE(test::spinUntil([&] { return world->waitCancellations == 1; }, 200ms));
    test::spin(20ms);
    EXPECT_EQ(world->statuses, QStringList{R});
    EXPECT_EQ(world->attemptCalls, 1);
}

TEST_F(DeliverySupervisor, StopReachesTheStreamPromptly) {
    startDelivery();
    ASSERT_TRUE(reachAttempt(1));
    const auto run = delivery.task();
    delivery.stop();
    ASSERT_TRUE(test::spinUntil([&] { return world->streamCancellations == 1 && run.isFinished(); }, 100ms));
    EXPECT_TRUE(world->statuses.isEmpty());
    EXPECT_TRUE(world->waits.empty());
}

TEST_F(DeliverySupervisor, SecondStartSilencesTheFirstRun) {
    world->attempts = {{error(Failure::transport(503, "injected"))}};
    world->holdWaits = true;
    QStringList first, second;
    delivery.start(QUrl("https://ombrix.example"), [&first](const QString &text) { first.append(text); });
    ASSERT_TRUE(test::spinUntil([&] { return !world->waits.empty(); }, 2s));
    const auto firstRun = delivery.task();

    world->holdWaits = false;
    world->attempts = {{nullptr, true}}; // the second run becomes ready and holds
    delivery.start(QUrl("https://ombrix.example"), [&second](const QString &text) { second.append(text); });
    ASSERT_TRUE(test::spinUntil([&] { return firstRun.isFinished() && !second.isEmpty(); }, 2s));
    test::spin(20ms);
    EXPECT_EQ(first, QStringList{R});
    EXPECT_EQ(second, QStringList{OmbrixAppletDelivery::connectedText});
    EXPECT_EQ(world->waitCancellations, 1);
    EXPECT_EQ(world->renewers, 2);
    EXPECT_EQ(delivery.delay(), 1.0);
}

TEST_F(DeliverySupervisor, CallbacksReachRenewerAndPresenter) {
    world->attempts = {{error(Failure::transport(503, "injected")), true, true}};
    world->applyFailure = error(PlatformError(5, "notification service gone"));
    startDelivery();
    ASSERT_TRUE(reachAttempt(2));
    EXPECT_EQ(world->credentialSeen, storedCredential);
    ASSERT_EQ(world->applied.size(), 1);
    EXPECT_EQ(world->applied.first(), qMakePair(QStringLiteral("receiver_0123456789"), 1));
    // The presenter's failure goes back to the worker unchanged.
    ASSERT_TRUE(world->applyOutcome);
    EXPECT_THROW(std::rethrow_exception(world->applyOutcome), PlatformError);
}

// Each failed attempt reaches the failure log, which writes a line for each new
// failure and one when the stream is ready again; a piece that cannot be made is
// a failure too.
TEST_F(DeliverySupervisor, FailedAttemptsAndTheReadyStreamReachTheFailureLog) {
    test::TestClock clock;
    DeliveryFailureLog failures(clock);
    auto components = componentsFor(world);
    components.failures = &failures;
    OmbrixAppletDelivery supervisor{components, sleeper, random};
    world->attempts = {{error(Failure::transport(503, "stream: closed by the service"))},
                       {error(Failure::transport(503, "stream: closed by the service"))},
                       {error(Failure::response("stream: event type unknown"))},
                       {nullptr, true}};
    test::LogCapture capture;
    supervisor.start(QUrl("https://ombrix.example"), [w = world](const QString &text) { w->statuses.append(text); });
    ASSERT_TRUE(test::spinUntil([&] { return world->statuses.contains(OmbrixAppletDelivery::connectedText); }, 2s));
    EXPECT_EQ(capture.lines(),
              (QStringList{"warning: live delivery failed: transport (HTTP 503): stream: closed by the service",
                           "warning: live delivery failed: response: stream: event type unknown",
                           "info: live delivery recovered after 3 failed attempts"}));
    ASSERT_TRUE(failures.last());
    EXPECT_EQ(failures.last()->note.reason, "stream: event type unknown");

    world->failWorker = true;
    supervisor.start(QUrl("https://ombrix.example"), [w = world](const QString &text) { w->statuses.append(text); });
    ASSERT_TRUE(test::spinUntil([&] { return supervisor.task().isFinished(); }, 2s));
    EXPECT_EQ(describe(failures.last()->note), "response: injected");
}

// The supervisor with a keyring monitor and wake-ups.
class WatchfulSupervisor : public DeliverySupervisor {
protected:
    WatchfulSupervisor() {
        auto components = componentsFor(world);
        components.keyring = &keyring;
        components.wakeups = &wakeups;
        components.notificationService = &service;
        components.forgetStoredCredential = [this] { ++forgets; };
        watchful = std::make_unique<OmbrixAppletDelivery>(components, sleeper, random);
    }
    void start() {
        watchful->start(QUrl("https://ombrix.example"),
                        [world = world](const QString &text) { world->statuses.append(text); });
    }
    bool attemptsReach(int n) {
        return test::spinUntil([&] { return world->attemptCalls >= n; }, 2s);
    }
    bool statusIs(const QString &text) {
        return test::spinUntil([&] { return !world->statuses.isEmpty() && world->statuses.last() == text; }, 2s);
    }

    InMemoryKeyringMonitor keyring;
    InMemoryWakeups wakeups;
    InMemoryNotificationServiceMonitor service;
    int forgets = 0;
    std::unique_ptr<OmbrixAppletDelivery> watchful;
};

TEST_F(WatchfulSupervisor, KeyringStatusTextsAreExact) {
    EXPECT_EQ(OmbrixAppletDelivery::lockedText, QStringLiteral("Unlock your keyring to receive notifications"));
    EXPECT_EQ(OmbrixAppletDelivery::noKeyringText, QStringLiteral("No keyring is available for notifications"));
}

// A locked or missing store is reported and waited out without a read; it
// becoming available starts an attempt at once.
TEST_F(WatchfulSupervisor, LockedOrMissingKeyringIsWaitedOutWithoutReading) {
    const struct {
        KeyringState state;
        QString text;
    } cases[] = {{KeyringState::locked, OmbrixAppletDelivery::lockedText},
                 {KeyringState::absent, OmbrixAppletDelivery::noKeyringText}};
    random.setOtherwise(0.25);
    for (const auto &c : cases) {
        world->statuses.clear();
        world->waits.clear();
        world->renewalCalls = world->attemptCalls = 0;
        keyring.state = c.state;
        start();
        ASSERT_TRUE(statusIs(c.text)) << c.text.toStdString();
        test::spin(100ms);
        EXPECT_EQ(world->renewalCalls, 0) << c.text.toStdString(); // the store was not read
        EXPECT_TRUE(world->waits.empty());
        keyring.set(KeyringState::available);
        ASSERT_TRUE(attemptsReach(1)) << c.text.toStdString();
        EXPECT_EQ(world->statuses, QStringList{c.text});
        // Only the drawn moment after the change, as after any wake-up.
        EXPECT_EQ(world->waits, std::vector<std::chrono::nanoseconds>{250ms});
    }
}

// A store locked or gone while the stream holds ends the stream; nothing is read
// until it is back. One slow to answer (a dialog of its own) leaves the stream be:
// it holds its credential already. A read that found nothing while the store is
// locked is not "not connected".
TEST_F(WatchfulSupervisor, KeyringLostMidStreamEndsTheStream) {
    start();
    ASSERT_TRUE(attemptsReach(1));
    keyring.set(KeyringState::unresponsive);
    test::spin(50ms);
    EXPECT_EQ(world->streamCancellations, 0);
    keyring.set(KeyringState::locked);
    ASSERT_TRUE(statusIs(OmbrixAppletDelivery::lockedText));
    EXPECT_EQ(world->streamCancellations, 1);
    EXPECT_EQ(world->renewalCalls, 1);
    keyring.set(KeyringState::absent);
    ASSERT_TRUE(statusIs(OmbrixAppletDelivery::noKeyringText));
    EXPECT_EQ(world->renewalCalls, 1);
    keyring.set(KeyringState::available);
    ASSERT_TRUE(attemptsReach(2));

    // The attempt's read found no item, and the store is locked meanwhile.
    world->renewals.push_back(error(Failure::credential("injected")));
    keyring.answers = {KeyringState::available};
    keyring.state = KeyringState::locked;
    wakeups.wake();
    ASSERT_TRUE(statusIs(OmbrixAppletDelivery::lockedText));
    EXPECT_FALSE(world->statuses.contains(OmbrixAppletDelivery::connectText));
    EXPECT_FALSE(watchful->task().isFinished());
}

// A store that does not answer in time (a read timed out, then the check) is a
// keyring status, not a delivery failure; it is asked again when it changes or
// after the longest wait. KWallet's locked wallet is told in its own words.
TEST_F(WatchfulSupervisor, AKeyringThatDoesNotAnswerIsAKeyringStatusNotADeliveryFailure) {
    EXPECT_EQ(OmbrixAppletDelivery::notAnsweringText, QStringLiteral("The keyring is not answering"));
    EXPECT_EQ(OmbrixAppletDelivery::walletClosedText, QStringLiteral("Open your wallet to receive notifications"));
    test::TestClock clock;
    DeliveryFailureLog failures(clock);
    auto components = componentsFor(world);
    components.keyring = &keyring;
    components.failures = &failures;
    OmbrixAppletDelivery supervisor{components, sleeper, random};
    world->holdWaits = true;
    world->renewals.push_back(error(Failure::response("the secret store could not read the receiver item")));
    keyring.answers = {KeyringState::available};
    keyring.state = KeyringState::unresponsive;
    test::LogCapture capture;
    supervisor.start(QUrl("https://ombrix.example"), [w = world](const QString &text) { w->statuses.append(text); });
    ASSERT_TRUE(test::spinUntil([&] { return !world->statuses.isEmpty(); }, 2s));
    test::spin(50ms);
    EXPECT_EQ(world->statuses, QStringList{OmbrixAppletDelivery::notAnsweringText});
    EXPECT_FALSE(failures.last()) << "counted as a delivery failure";
    EXPECT_TRUE(capture.lines().filter(QStringLiteral("live delivery failed")).isEmpty());
    EXPECT_EQ(world->waits, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(30)});

    // The change ends the wait, and the wallet is told in its own words.
    world->holdWaits = false;
    keyring.storeKind = KeyringStore::kwallet;
    keyring.set(KeyringState::locked);
    ASSERT_TRUE(test::spinUntil(
        [&] { return world->statuses.last() == OmbrixAppletDelivery::walletClosedText; }, 2s));
}

// Every attempt reads the stored credential afresh.
TEST_F(WatchfulSupervisor, EveryAttemptForgetsTheCopyInMemory) {
    world->attempts = {{error(Failure::transport(503, "injected"))}, {error(Failure::transport(503, "injected"))}};
    start();
    ASSERT_TRUE(attemptsReach(3));
    EXPECT_EQ(forgets, 3);
}

// A wake-up ends the stream or the wait between attempts and starts the next
// attempt after a drawn moment of 0 to 1 s, with the delay back at one second.
TEST_F(WatchfulSupervisor, WakeUpReconnectsAfterADrawnMoment) {
    world->holdWaits = true;
    world->attempts = {{error(Failure::transport(503, "injected"))}};
    start();
    ASSERT_TRUE(test::spinUntil([&] { return world->waits.size() == 1; }, 2s)); // held
    EXPECT_EQ(watchful->delay(), 2.0);
    world->holdWaits = false;
    random.choose({0.0});
    wakeups.wake();
    ASSERT_TRUE(attemptsReach(2));
    EXPECT_EQ(world->waitCancellations, 1);
    EXPECT_EQ(watchful->delay(), 1.0);
    random.choose({0.75});
    wakeups.wake();
    ASSERT_TRUE(attemptsReach(3));
    EXPECT_EQ(world->streamCancellations, 1);
    EXPECT_EQ(world->waits, (std::vector<std::chrono::nanoseconds>{1s, 0ms, 750ms}));
    EXPECT_FALSE(watchful->task().isFinished());
}

// A wake-up during the wait a busy service asked for keeps what is left of it;
// once it is over, the wake-up's own drawn moment is all.
TEST_F(WatchfulSupervisor, WakeUpDuringABusyServicesWaitKeepsTheRestOfIt) {
    test::TestClock clock;
    auto components = componentsFor(world);
    components.wakeups = &wakeups;
    components.clock = &clock;
    watchful = std::make_unique<OmbrixAppletDelivery>(components, sleeper, random);
    world->holdWaits = true;
    world->attempts = {{error(Failure::transport(503, "injected").withRetryAfter(120))}};
    random.choose({1.0, 0.0}); // the asked 120 s, spread by nothing
    start();
    ASSERT_TRUE(test::spinUntil([&] { return world->waits.size() == 1; }, 2s));
    clock.wall += 20;
    random.choose({0.5});
    wakeups.wake(); // 100 s of the asked wait are left: the attempt waits for them
    ASSERT_TRUE(test::spinUntil([&] { return world->waits.size() == 2; }, 2s));
    EXPECT_EQ(world->attemptCalls, 1);
    clock.wall += 200;
    random.choose({0.25});
    world->holdWaits = false;
    wakeups.wake(); // the asked wait is over
    ASSERT_TRUE(attemptsReach(2));
    EXPECT_EQ(world->waits, (std::vector<std::chrono::nanoseconds>{120s, 100s, 250ms}));
}

// With no notification service nothing could be shown: the status says so, the
// messages stay on the service (no attempt, no read), and the attempt starts as
// soon as a service appears.
TEST_F(WatchfulSupervisor, NoNotificationServiceIsReportedUntilOneStarts) {
    const QString none = OmbrixAppletDelivery::noNotificationServiceText;
    service.state = NotificationServiceState::absent;
    start();
    ASSERT_TRUE(statusIs(none));
    test::spin(100ms);
    EXPECT_EQ(world->renewalCalls, 0);
    EXPECT_EQ(world->attemptCalls, 0);
    EXPECT_TRUE(world->waits.empty());
    EXPECT_GE(service.starts, 1); // a service the bus can start was tried before giving up
    world->attempts = {{nullptr, true}};
    service.set(NotificationServiceState::available);
    ASSERT_TRUE(statusIs(OmbrixAppletDelivery::connectedText));
    EXPECT_EQ(world->statuses, (QStringList{none, OmbrixAppletDelivery::connectedText}));
    EXPECT_EQ(world->attemptCalls, 1);
}

// The service going while the stream holds ends the stream; a notification that
// failed because the service went is not "Reconnecting".
TEST_F(WatchfulSupervisor, NotificationServiceLostMidStreamOrByAFailedPost) {
    const QString none = OmbrixAppletDelivery::noNotificationServiceText;
    random.setOtherwise(0.5); // the moments after a change: 0.5 s; a reconnection's wait would be 0.75 s
    start();
    ASSERT_TRUE(attemptsReach(1));
    service.set(NotificationServiceState::absent);
    ASSERT_TRUE(statusIs(none));
    EXPECT_EQ(world->streamCancellations, 1);
    service.set(NotificationServiceState::available);
    ASSERT_TRUE(attemptsReach(2));

    // A change that leaves a service there (another took the name) keeps the stream.
    service.set(NotificationServiceState::available);
    test::spin(50ms);
    EXPECT_EQ(world->attemptCalls, 2);
    EXPECT_EQ(world->streamCancellations, 1);

    // The next attempt fails showing a message, and by then no service is there.
    world->attempts = {{error(PlatformError(2, "no notification service")), true}};
    service.answers = {NotificationServiceState::available};
    service.state = NotificationServiceState::absent;
    wakeups.wake();
    ASSERT_TRUE(attemptsReach(3));
    ASSERT_TRUE(statusIs(none));
    EXPECT_FALSE(world->statuses.contains(R));
    for (const auto wait : world->waits)
        EXPECT_EQ(wait, 500ms);
    EXPECT_FALSE(watchful->task().isFinished());
}

// A stream lives a drawn lifetime, and a stream the service closes once it is
// ready has ended the ordinary way: either is opened again after a drawn wait,
// with no failure logged and no "Reconnecting". A stream closed before it was
// ready is a failure.
TEST_F(DeliverySupervisor, PlannedEndsReopenAfterADrawnWaitWithoutAFailure) {
    test::TestClock clock;
    DeliveryFailureLog failures(clock);
    LifetimeTimer timer;
    auto components = componentsFor(world);
    components.failures = &failures;
    components.lifetimeTimer = &timer;
    OmbrixAppletDelivery supervisor{components, sleeper, random};
    const auto closed = Failure::transport(503, "stream: closed by the service");
    world->attempts = {{nullptr, true},                                    // holds until its lifetime is over
                       {error(closed.asOrdinaryEnd()), true},              // closed once ready
                       {error(closed)},                                     // closed before ready
                       {nullptr, true}};
    // Draws, in order: a lifetime, the wait after it, a lifetime, the wait, a
    // lifetime, the wait after the failure, a lifetime.
    random.choose({0.0, 0.0, 1.0, 1.0, 0.5, 0.5, 0.0});
    test::LogCapture capture;
    supervisor.start(QUrl("https://ombrix.example"), [w = world](const QString &text) { w->statuses.append(text); });
    ASSERT_TRUE(test::spinUntil([&] { return world->attemptCalls >= 1; }, 2s));
    timer.expire();
    ASSERT_TRUE(test::spinUntil([&] { return world->attemptCalls >= 4; }, 2s));
    EXPECT_EQ(timer.lifetimes, (std::vector<std::chrono::nanoseconds>{240s, 300s, 270s, 240s}));
    // The second stream was ready, so its wait is drawn under one second again; the
    // third was not, so the delay had doubled.
    EXPECT_EQ(world->waits, (std::vector<std::chrono::nanoseconds>{500ms, 1s, 1500ms}));
    EXPECT_EQ(world->streamCancellations, 1);
    EXPECT_EQ(world->statuses, (QStringList{OmbrixAppletDelivery::connectedText, OmbrixAppletDelivery::connectedText,
                                            R, OmbrixAppletDelivery::connectedText}));
    EXPECT_EQ(capture.lines(),
              (QStringList{"warning: live delivery failed: transport (HTTP 503): stream: closed by the service",
                           "info: live delivery recovered after 1 failed attempt"}));
}

// A busy service's Retry-After sets the next wait (spread by a draw); the
// doubling then goes on from the delay before it.
TEST_F(DeliverySupervisor, RetryAfterOfABusyServiceSetsTheNextWait) {
    world->attempts = {{error(Failure::transport(429, "injected").withRetryAfter(120))},
                       {error(Failure::transport(503, "injected").withRetryAfter(3600))},
                       {error(Failure::transport(503, "injected"))}};
    random.choose({1.0, 0.5, 0.0, 1.0, 0.0});
    startDelivery();
    ASSERT_TRUE(reachAttempt(4));
    EXPECT_EQ(world->waits, (std::vector<std::chrono::nanoseconds>{150s, 600s, 2s}));
    EXPECT_EQ(world->statuses, QStringList(3, R));
}
