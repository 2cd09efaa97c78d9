#include "shell/OmbrixAppletDelivery.h"

#include "core/Errors.h"
#include "shell/ShellLog.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>

namespace ombrix {

// What one run owns. The run's coroutine holds it, so it outlives the supervisor
// when the supervisor is destroyed while the run is still unwinding.
struct OmbrixAppletDelivery::Run {
    Run(RandomSource &random, const ReconnectRanges &ranges) : policy(random, ranges) {}

    QUrl origin;
    StatusCallback status;
    DeliveryComponents components;
    Sleeper *sleeper = nullptr;
    // The waits between attempts and the streams' lifetimes.
    ReconnectPolicy policy;
    // When the wait a busy service asked for ends, on the wall clock (which,
    // unlike the loop's timers, goes on while the computer sleeps).
    std::optional<double> busyUntil;
};

namespace {

using Run = OmbrixAppletDelivery::Run;

// Suspends until the next turn of the event loop.
struct NextTurn {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const { resumeLater(handle); }
    void await_resume() const noexcept {}
};

QCoro::Task<void> announceReady(std::shared_ptr<Run> run) {
    // A ready stream is good news even for a run that is being replaced.
    run->policy.reset();
    if (run->components.failures)
        run->components.failures->recovered();
    run->status(OmbrixAppletDelivery::connectedText);
    co_return;
}

QCoro::Task<NotificationWorkerCredential> storedCredential(std::shared_ptr<CredentialRenewer> renewer,
                                                           CancellationToken token) {
    auto current = renewer->current(token);
    co_return co_await current;
}

QCoro::Task<void> present(std::shared_ptr<DeliveryPresenter> presenter, QString receiver,
                          QList<NotificationDeliveryChange> changes, CancellationToken token) {
    auto applying = presenter->apply(std::move(receiver), std::move(changes), token);
    co_await applying;
}

std::optional<NotificationDeliveryFailure::Kind> failureKind(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const NotificationDeliveryFailure &failure) {
        return failure.kind();
    } catch (...) {
        return std::nullopt;
    }
}

// Cancels `source` after `wait`; ends quietly when it is cancelled first.
QCoro::Task<void> endAfter(Sleeper *sleeper, std::chrono::nanoseconds wait, CancellationSource source) {
    try {
        auto sleeping = sleeper->sleep(wait, source.token());
        co_await sleeping;
    } catch (...) {
        co_return;
    }
    source.cancel();
}

std::chrono::nanoseconds inNanoseconds(double seconds) {
    return std::chrono::nanoseconds(std::llround(seconds * 1e9));
}

// The wait a busy service asked for with its failure, if it did.
std::optional<double> askedWait(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const NotificationDeliveryFailure &failure) {
        return failure.retryAfter();
    } catch (...) {
        return std::nullopt;
    }
}

bool isOrdinaryEnd(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const NotificationDeliveryFailure &failure) {
        return failure.ordinaryEnd();
    } catch (...) {
        return false;
    }
}

// Ends `stream` once its planned lifetime is over and notes it in `over`; ends
// quietly when `stream` is cancelled first.
QCoro::Task<void> endAtLifetime(Sleeper *timer, double lifetime, CancellationSource stream,
                                std::shared_ptr<bool> over) {
    try {
        auto living = timer->sleep(inNanoseconds(lifetime), stream.token());
        co_await living;
    } catch (...) {
        co_return;
    }
    *over = true;
    stream.cancel();
}

// Cancels `step` at the next wake-up and notes it in `woke`; ends quietly when
// `step` is cancelled first.
QCoro::Task<void> cutShortOnWake(DeliveryWakeups *wakeups, CancellationSource step, std::shared_ptr<bool> woke) {
    try {
        auto waiting = wakeups->nextWake(step.token());
        co_await waiting;
    } catch (...) {
        co_return;
    }
    *woke = true;
    step.cancel();
}

// Cancels `step` when the secret store, after any change, is locked or gone, and
// notes it in `lost`; ends quietly when `step` is cancelled first. A store slow to
// answer (busy with a dialog of its own) leaves the stream be: it holds its
// credential already.
QCoro::Task<void> cutShortOnKeyringLoss(KeyringMonitor *keyring, CancellationSource step,
                                        std::shared_ptr<bool> lost) {
    try {
        for (;;) {
            auto changing = keyring->nextChange(step.token());
            co_await changing;
            auto checking = keyring->check(step.token());
            const auto state = co_await checking;
            if (state == KeyringState::locked || state == KeyringState::absent)
                break;
        }
    } catch (...) {
        co_return;
    }
    *lost = true;
    step.cancel();
}

// Cancels `step` when the notification service is gone and none can be started,
// and notes it in `lost`; ends quietly when `step` is cancelled first. A service
// the bus can start counts: the next notification starts it.
QCoro::Task<void> cutShortOnServiceLoss(NotificationServiceMonitor *service, CancellationSource step,
                                        std::shared_ptr<bool> lost) {
    try {
        for (;;) {
            auto changing = service->nextServiceChange(step.token());
            co_await changing;
            auto checking = service->checkService(step.token(), false);
            if (co_await checking == NotificationServiceState::absent)
                break;
        }
    } catch (...) {
        co_return;
    }
    *lost = true;
    step.cancel();
}

// With no notification service (none runs and none starts): says so and waits
// for one to take the name; true then. False at once when there is one.
QCoro::Task<bool> waitOutNotificationService(NotificationServiceMonitor *service,
                                             std::function<void(const QString &)> say, CancellationToken token) {
    if (!service)
        co_return false;
    // Registered before asking, so that a service appearing right after the answer is not missed.
    CancellationSource watch(token);
    auto changing = service->nextServiceChange(watch.token());
    auto checking = service->checkService(token, true);
    if (co_await checking == NotificationServiceState::available) {
        watch.cancel();
        co_return false;
    }
    say(OmbrixAppletDelivery::noNotificationServiceText);
    co_await changing;
    co_return true;
}

// When the secret store is locked, missing or not answering: says so and waits
// for it to change, without reading it; true then. A store that does not answer
// may send no signal either: it is asked again after `askAgainAfter` seconds.
// False at once when it can be read (or is unknown).
QCoro::Task<bool> waitOutKeyring(KeyringMonitor *keyring, Sleeper &sleeper, double askAgainAfter,
                                 std::function<void(const QString &)> say, CancellationToken token) {
    if (!keyring)
        co_return false;
    // Registered before asking, so that a change right after the answer is not missed.
    CancellationSource watch(token);
    auto changing = keyring->nextChange(watch.token());
    auto checking = keyring->check(token);
    const auto state = co_await checking;
    if (KeyringMonitor::readable(state)) {
        watch.cancel();
        co_return false;
    }
    const bool kwallet = keyring->store() == KeyringStore::kwallet;
    switch (state) {
    case KeyringState::locked:
        say(kwallet ? OmbrixAppletDelivery::walletClosedText : OmbrixAppletDelivery::lockedText);
        break;
    case KeyringState::unresponsive: {
        say(OmbrixAppletDelivery::notAnsweringText);
        auto retry = endAfter(&sleeper, inNanoseconds(askAgainAfter), watch);
        try {
            co_await changing;
        } catch (const CancellationError &) {
            if (token.isCancelled())
                throw;
        }
        watch.cancel();
        co_return true;
    }
    default:
        say(OmbrixAppletDelivery::noKeyringText);
        break;
    }
    co_await changing;
    co_return true;
}

// The desktop's part first: a keyring that cannot be read, then no notification
// service, each said and waited out; true when either was.
QCoro::Task<bool> waitOutDesktop(KeyringMonitor *keyring, NotificationServiceMonitor *service, const Run &run,
                                 std::function<void(const QString &)> say, CancellationToken token) {
    // A store that does not answer is asked again after the longest wait between attempts.
    auto keyringWait = waitOutKeyring(keyring, *run.sleeper, run.policy.ranges().maximumDelay, say, token);
    if (co_await keyringWait)
        co_return true;
    auto serviceWait = waitOutNotificationService(service, say, token);
    co_return co_await serviceWait;
}

// Cancels a step's source when the step is left, whichever way.
struct StepEnd {
    CancellationSource step;
    ~StepEnd() { step.cancel(); }
};

QCoro::Task<void> runDelivery(std::shared_ptr<Run> run, CancellationToken token) {
    co_await NextTurn{};
    if (token.isCancelled())
        co_return;
    const std::function<void(const QString &)> say = [run, token](const QString &text) {
        if (!token.isCancelled())
            run->status(text);
    };

    // The three pieces of this run.
    std::shared_ptr<DeliveryPresenter> presenter;
    std::shared_ptr<CredentialRenewer> renewer;
    std::unique_ptr<DeliveryWorker> worker;
    std::exception_ptr constructionFailure;
    try {
        presenter = run->components.makePresenter();
        renewer = run->components.makeRenewer(run->origin);
        CredentialCallback credential = [renewer](CancellationToken callbackToken) {
            return storedCredential(renewer, std::move(callbackToken));
        };
        ApplyCallback apply = [presenter](QString receiver, QList<NotificationDeliveryChange> changes,
                                          CancellationToken callbackToken) {
            return present(presenter, std::move(receiver), std::move(changes), std::move(callbackToken));
        };
        worker = run->components.makeWorker(run->origin, std::move(credential), std::move(apply));
    } catch (...) {
        // Reported below: whichever piece is missing could not be made.
        constructionFailure = std::current_exception();
    }
    if (!presenter || !renewer || !worker) {
        if (auto *failures = run->components.failures) {
            failures->failed(constructionFailure
                                 ? describeFailure(constructionFailure)
                                 : DeliveryFailureNote{QStringLiteral("error"),
                                                       QStringLiteral("a delivery component could not be made")});
        }
        say(OmbrixAppletDelivery::unavailableText);
        co_return;
    }
    const ReadyCallback onReady = [run] { return announceReady(run); };
    auto *keyring = run->components.keyring;
    auto *wakeups = run->components.wakeups;
    auto *service = run->components.notificationService;

    // Set when the next step follows a wake-up: a wake-up (resume, the network or
    // the keyring back) reaches many copies at once, so each waits a drawn
    // moment before it connects.
    bool afterWake = false;
    // A run replaced while it was being built does nothing more.
    while (!token.isCancelled()) {
        // One step: an attempt and the wait after it. A wake-up ends the step early.
        StepEnd end{CancellationSource(token)};
        const auto step = end.step.token();
        // Set when a wake-up or the store's loss ended the step early.
        auto woke = std::make_shared<bool>(false);
        std::optional<QCoro::Task<void>> watchingWakeups;
        if (wakeups)
            watchingWakeups.emplace(cutShortOnWake(wakeups, end.step, woke));
        std::optional<QCoro::Task<void>> watchingKeyring;
        if (keyring)
            watchingKeyring.emplace(cutShortOnKeyringLoss(keyring, end.step, woke));
        std::optional<QCoro::Task<void>> watchingService;
        if (service)
            watchingService.emplace(cutShortOnServiceLoss(service, end.step, woke));
        const auto startOver = [&run, &afterWake] {
            run->policy.reset();
            afterWake = true;
        };
        if (afterWake) {
            afterWake = false;
            try {
                // What is left of a busy service's wait, if longer (never counted over
                // the longest service wait, should the clock be set back).
                double spread = run->policy.wakeWait();
                if (const auto *clock = run->components.clock; clock && run->busyUntil)
                    spread = std::max(spread, std::min(*run->busyUntil - clock->now(),
                                                       run->policy.ranges().longestServiceWait));
                auto spreading = run->sleeper->sleep(inNanoseconds(spread), step);
                co_await spreading;
            } catch (...) {
                // Cut short: by a wake-up (below), by the run's end, or by the timer; the attempt follows.
            }
            if (token.isCancelled())
                co_return;
            if (*woke) {
                startOver();
                continue;
            }
        }

        // One attempt: the stored credential read afresh (unless the store is
        // locked or missing), renewed if due, then the live stream until it fails.
        if (run->components.forgetStoredCredential)
            run->components.forgetStoredCredential();
        std::exception_ptr failure;
        bool waited = false;
        // The stream ended as planned: its lifetime was over, or the service closed it.
        bool planned = false;
        try {
            auto desktopWait = waitOutDesktop(keyring, service, *run, say, step);
            waited = co_await desktopWait;
            if (!waited) {
                auto renewal = renewer->ensureFresh(step);
                co_await renewal;
                if (step.isCancelled())
                    throw CancellationError();
                // The stream lives its drawn lifetime (within its own limit), then is opened again.
                StepEnd streamEnd{CancellationSource(step)};
                auto lifetimeOver = std::make_shared<bool>(false);
                std::optional<QCoro::Task<void>> timing;
                if (auto *timer = run->components.lifetimeTimer)
                    timing.emplace(endAtLifetime(timer, run->policy.lifetime(), streamEnd.step, lifetimeOver));
                try {
                    auto live = worker->synchronizeDirect(onReady, streamEnd.step.token());
                    co_await live;
                    // The stream only ever ends by failure; an ending without one is treated alike.
                    throw NotificationDeliveryFailure::transport(503, "live stream ended without a failure");
                } catch (...) {
                    if (!*lifetimeOver || step.isCancelled())
                        throw;
                    planned = true;
                }
            }
        } catch (...) {
            failure = std::current_exception();
            planned = isOrdinaryEnd(failure);
        }
        if (token.isCancelled())
            co_return;
        if (waited || *woke) {
            startOver();
            continue;
        }
        if (planned) {
            // No fault: nothing is logged and the status stays; only the wait comes first.
            qCDebug(lcShell, "the live stream ended as planned: opening it again");
        } else {
            // Words for the failure, and whether to try again.
            const auto kind = failureKind(failure);
            if (kind == NotificationDeliveryFailure::Kind::receiverRejected) {
                if (run->components.failures)
                    run->components.failures->failed(describeFailure(failure));
                say(OmbrixAppletDelivery::rejectedText);
                co_return;
            }
            // A read that found nothing, or failed, may be the store locked or gone
            // meanwhile: that is waited out, not taken for "not connected".
            try {
                // A notification that could not be shown may be the service gone meanwhile.
                auto desktopWait = waitOutDesktop(keyring, service, *run, say, step);
                waited = co_await desktopWait;
            } catch (...) {
            }
            if (token.isCancelled())
                co_return;
            if (waited || *woke) {
                // The keyring (or the notification service) was the matter, not delivery.
                startOver();
                continue;
            }
            if (run->components.failures)
                run->components.failures->failed(describeFailure(failure));
            if (kind == NotificationDeliveryFailure::Kind::credential) {
                say(OmbrixAppletDelivery::connectText);
                co_return;
            }
            say(OmbrixAppletDelivery::reconnectingText);
        }

        // The wait is drawn (and the delay doubles); a busy service's own word lengthens it.
        bool interrupted = false;
        try {
            const auto asked = planned ? std::nullopt : askedWait(failure);
            const double wait = run->policy.nextWait(asked);
            const auto *clock = run->components.clock;
            run->busyUntil = clock && asked ? std::optional(clock->now() + wait) : std::nullopt;
            auto sleeping = run->sleeper->sleep(inNanoseconds(wait), step);
            co_await sleeping;
        } catch (...) {
            interrupted = true;
        }
        if (token.isCancelled())
            co_return;
        if (*woke) {
            startOver();
            continue;
        }
        if (interrupted) {
            say(OmbrixAppletDelivery::unavailableText);
            co_return;
        }
    }
}

} // namespace

OmbrixAppletDelivery::OmbrixAppletDelivery(DeliveryComponents components, Sleeper &sleeper, RandomSource &random)
    : m_components(std::move(components)), m_sleeper(sleeper), m_random(random) {}

OmbrixAppletDelivery::~OmbrixAppletDelivery() { stop(); }

void OmbrixAppletDelivery::start(const QUrl &origin, StatusCallback status) {
    stop();
    auto run = std::make_shared<Run>(m_random, m_components.reconnect);
    run->origin = origin;
    run->status = std::move(status);
    run->components = m_components;
    run->sleeper = &m_sleeper;
    m_run = run;
    m_task = Job<void>::start([run](CancellationToken token) { return runDelivery(run, std::move(token)); });
}

void OmbrixAppletDelivery::stop() {
    std::erase_if(m_unwinding, [](const Job<void> &job) { return job.isFinished(); });
    if (m_task.isValid() && !m_task.isFinished())
        m_unwinding.push_back(m_task);
    m_task.cancel();
    m_task = {};
    m_run.reset();
}

QCoro::Task<void> OmbrixAppletDelivery::settled() {
    const auto unwinding = m_unwinding; // a copy: a stop() meanwhile may change the list
    for (const auto &job : unwinding) {
        try {
            auto ending = job.result();
            co_await ending;
        } catch (...) {
            // Cancelled, as asked.
        }
    }
}

double OmbrixAppletDelivery::delay() const { return m_run ? m_run->policy.delay() : m_components.reconnect.initialDelay; }

} // namespace ombrix
