// The catch-up pass: a worker session opened strictly, the unread badge when the
// owner wants it, then the feed drained once. Complete and tested, but the applet
// does not run it: it holds the live stream (synchronizeDirect) instead.

#include "delivery/NotificationDeliveryWorker.h"

#include <exception>

namespace ombrix {

QCoro::Task<void> NotificationDeliveryWorker::synchronize(CancellationToken waiter) {
    // A pass already under way is joined, not repeated.
    if (m_running.isValid() && !m_running.isFinished()) {
        auto joined = m_running;
        auto waiting = joined.result(waiter);
        co_await waiting;
        co_return;
    }
    // The pass runs on a twin sharing this worker's session and callbacks, kept
    // alive by the job: destroying this worker cancels the pass, and what is left
    // of it unwinds without touching this object.
    auto twin = std::make_shared<NotificationDeliveryWorker>(m_client, m_clock, m_origin, m_credentials, m_apply,
                                                             m_applyBadge, m_session);
    auto job = Job<void>::start([twin](CancellationToken token) { return twin->run(token); });
    m_running = job;
    const auto alive = m_alive;
    std::exception_ptr failure;
    try {
        auto waiting = job.result(waiter);
        co_await waiting;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive) {
        if (failure)
            std::rethrow_exception(failure);
        co_return;
    }
    // A caller that stopped waiting early leaves the slot to the pass; the next
    // synchronize finds it finished and starts afresh.
    if (m_running == job && job.isFinished())
        m_running = Job<void>();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> NotificationDeliveryWorker::cancel() {
    if (m_running.isValid()) {
        auto job = m_running;
        const auto alive = m_alive;
        job.cancel();
        try {
            auto waiting = job.result();
            co_await waiting;
        } catch (...) {
            // The pass's own failure belongs to its callers, not to the canceller.
        }
        if (!*alive)
            co_return;
    }
    m_running = Job<void>();
}

QCoro::Task<void> NotificationDeliveryWorker::run(CancellationToken token) {
    auto fetching = m_credentials(token);
    auto credential = co_await fetching;
    auto opening = openWorkerSession(credential, SessionVariant::strict, token);
    auto session = co_await opening;
    if (m_applyBadge) {
        auto badge = applyBadgeStep(session, token);
        co_await badge;
    }
    auto draining = drain(session.receiverPath, session.credential,
                          {{QStringLiteral("Authorization"), session.authorization}}, token);
    co_await draining;
}

} // namespace ombrix
