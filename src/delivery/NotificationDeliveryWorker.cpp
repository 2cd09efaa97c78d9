#include "delivery/NotificationDeliveryWorker.h"

#include <chrono>

namespace ombrix {

using namespace std::chrono_literals;

namespace {
// The session of the JSON calls: idle and whole-call limits.
constexpr http::SessionSettings jsonSessionSettings{12s, 20s};
} // namespace

NotificationDeliveryWorker::NotificationDeliveryWorker(http::Client &client, const Clock &clock, QUrl origin,
                                                       CredentialCallback credentials, ApplyCallback apply,
                                                       BadgeCallback applyBadge,
                                                       std::shared_ptr<http::Session> session)
    : m_client(client), m_clock(clock), m_origin(std::move(origin)), m_credentials(std::move(credentials)),
      m_apply(std::move(apply)), m_applyBadge(std::move(applyBadge)), m_session(std::move(session)) {
    if (!acceptsOrigin(m_origin))
        throw NotificationDeliveryFailure::response("service origin not a plain https origin");
    if (!m_session)
        m_session = std::shared_ptr<http::Session>(m_client.makeSession(jsonSessionSettings));
}

NotificationDeliveryWorker::~NotificationDeliveryWorker() {
    // The catch-up pass runs on a twin of its own (see synchronize) and captures
    // nothing of this object; it is told to stop and left to unwind.
    *m_alive = false;
    m_running.cancel();
}

bool NotificationDeliveryWorker::acceptsOrigin(const QUrl &origin) {
    return origin.isValid() && origin.scheme() == QLatin1String("https") && !origin.host().isEmpty()
        && origin.userInfo().isEmpty() && !origin.hasQuery() && !origin.hasFragment()
        && !origin.authority(QUrl::FullyEncoded).contains(QLatin1Char('@'));
}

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

QCoro::Task<void> NotificationDeliveryWorker::synchronizeDirect(ReadyCallback onReady, CancellationToken token) {
    auto fetching = m_credentials(token);
    auto credential = co_await fetching;
    auto opening = openWorkerSession(credential, SessionVariant::stream, token);
    auto session = co_await opening;
    auto holding = holdStream(session, std::move(onReady), token);
    co_await holding;
}

QCoro::Task<void> NotificationDeliveryWorker::expectUnchangedCredential(NotificationWorkerCredential expected,
                                                                        NotificationDeliveryFailure mismatch,
                                                                        CancellationToken token) {
    auto fetching = m_credentials(token);
    auto current = co_await fetching;
    if (!(current == expected))
        throw mismatch;
}

} // namespace ombrix
