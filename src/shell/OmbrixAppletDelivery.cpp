#include "shell/OmbrixAppletDelivery.h"

#include "core/Errors.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace ombrix {

// What one run owns. The run's coroutine holds it, so it outlives the supervisor
// when the supervisor is destroyed while the run is still unwinding.
struct OmbrixAppletDelivery::Run {
    QUrl origin;
    StatusCallback status;
    DeliveryComponents components;
    Sleeper *sleeper = nullptr;
    double delay = initialDelay;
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
    run->delay = OmbrixAppletDelivery::initialDelay;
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

QCoro::Task<void> runDelivery(std::shared_ptr<Run> run, CancellationToken token) {
    co_await NextTurn{};
    if (token.isCancelled())
        co_return;
    const auto say = [&run, &token](const QString &text) {
        if (!token.isCancelled())
            run->status(text);
    };

    // The three pieces of this run.
    std::shared_ptr<DeliveryPresenter> presenter;
    std::shared_ptr<CredentialRenewer> renewer;
    std::unique_ptr<DeliveryWorker> worker;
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
    }
    if (!presenter || !renewer || !worker) {
        say(OmbrixAppletDelivery::unavailableText);
        co_return;
    }
    const ReadyCallback onReady = [run] { return announceReady(run); };

    // A run replaced while it was being built does nothing more.
    while (!token.isCancelled()) {
        // One attempt: renew if due, then hold the live stream until it fails.
        std::exception_ptr failure;
        try {
            auto renewal = renewer->ensureFresh(token);
            co_await renewal;
            if (token.isCancelled())
                co_return;
            auto live = worker->synchronizeDirect(onReady, token);
            co_await live;
            // The stream only ever ends by failure; an ending without one is treated alike.
            throw NotificationDeliveryFailure::transport(503);
        } catch (...) {
            failure = std::current_exception();
        }

        // Words for the failure, and whether to try again.
        const auto kind = failureKind(failure);
        if (kind == NotificationDeliveryFailure::Kind::receiverRejected) {
            say(OmbrixAppletDelivery::rejectedText);
            co_return;
        }
        if (kind == NotificationDeliveryFailure::Kind::credential) {
            say(OmbrixAppletDelivery::connectText);
            co_return;
        }
        if (token.isCancelled())
            co_return;
        say(OmbrixAppletDelivery::reconnectingText);

        bool interrupted = false;
        try {
            const auto wait = std::chrono::nanoseconds(std::llround(run->delay * 1e9));
            auto sleeping = run->sleeper->sleep(wait, token);
            co_await sleeping;
        } catch (...) {
            interrupted = true;
        }
        if (interrupted) {
            say(OmbrixAppletDelivery::unavailableText);
            co_return;
        }
        run->delay = std::min(run->delay * 2, OmbrixAppletDelivery::maximumDelay);
    }
}

} // namespace

OmbrixAppletDelivery::OmbrixAppletDelivery(DeliveryComponents components, Sleeper &sleeper)
    : m_components(std::move(components)), m_sleeper(sleeper) {}

OmbrixAppletDelivery::~OmbrixAppletDelivery() { stop(); }

void OmbrixAppletDelivery::start(QUrl origin, StatusCallback status) {
    stop();
    auto run = std::make_shared<Run>();
    run->origin = std::move(origin);
    run->status = std::move(status);
    run->components = m_components;
    run->sleeper = &m_sleeper;
    m_run = run;
    m_task = Job<void>::start([run](CancellationToken token) { return runDelivery(run, std::move(token)); });
}

void OmbrixAppletDelivery::stop() {
    m_task.cancel();
    m_task = {};
    m_run.reset();
}

double OmbrixAppletDelivery::delay() const { return m_run ? m_run->delay : initialDelay; }

} // namespace ombrix
