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
