#include "presentation/InMemoryNotificationCenter.h"

#include "core/Errors.h"

namespace ombrix {

namespace {

void removeByIdentifier(QList<NotificationRequest> &list, const QString &identifier) {
    for (qsizetype i = list.size() - 1; i >= 0; --i)
        if (list.at(i).identifier == identifier)
            list.removeAt(i);
}

} // namespace

QCoro::Task<bool> InMemoryNotificationCenter::requestAuthorization(CancellationToken token) {
    token.throwIfCancelled();
    if (!m_authorizationFailure.isEmpty())
        throw PlatformError(1, m_authorizationFailure);
    co_return m_granted;
}

QCoro::Task<void> InMemoryNotificationCenter::add(NotificationRequest request, CancellationToken token) {
    token.throwIfCancelled();
    if (!m_addFailure.isEmpty())
        throw PlatformError(2, m_addFailure);
    if (m_holding) {
        auto hold = m_hold;
        ++m_held;
        try {
            co_await hold.wait(token);
        } catch (...) {
            --m_held;
            throw;
        }
        --m_held;
    }
    if (m_delegate && m_delegate->willPresent(request) == presentNone)
        co_return;
    removeByIdentifier(m_delivered, request.identifier);
    removeByIdentifier(m_pending, request.identifier);
    m_delivered.append(request);
    m_posted.append(std::move(request));
}

QCoro::Task<QList<NotificationRequest>> InMemoryNotificationCenter::deliveredNotifications(
    CancellationToken token) {
    token.throwIfCancelled();
    ++m_listings;
    co_return QList<NotificationRequest>(m_delivered); // a copy: co_return would move from an lvalue
}

QCoro::Task<QList<NotificationRequest>> InMemoryNotificationCenter::pendingNotificationRequests(
    CancellationToken token) {
    token.throwIfCancelled();
    ++m_listings;
    co_return QList<NotificationRequest>(m_pending);
}

void InMemoryNotificationCenter::removeDeliveredNotifications(const QStringList &identifiers) {
    m_deliveredRemovals.append(identifiers);
    for (const auto &identifier : identifiers)
        removeByIdentifier(m_delivered, identifier);
}

void InMemoryNotificationCenter::removePendingNotificationRequests(const QStringList &identifiers) {
    m_pendingRemovals.append(identifiers);
    for (const auto &identifier : identifiers)
        removeByIdentifier(m_pending, identifier);
}

QCoro::Task<void> InMemoryNotificationCenter::setBadgeCount(qint64 count, CancellationToken token) {
    token.throwIfCancelled();
    if (!m_badgeFailure.isEmpty())
        throw PlatformError(3, m_badgeFailure);
    m_badge = count;
    co_return;
}

void InMemoryNotificationCenter::show(NotificationRequest request) {
    removeByIdentifier(m_delivered, request.identifier);
    m_delivered.append(std::move(request));
}

bool InMemoryNotificationCenter::respond(const QString &identifier, const QString &actionIdentifier,
                                         const QByteArray &activationToken) {
    for (const auto &shown : std::as_const(m_delivered)) {
        if (shown.identifier != identifier)
            continue;
        NotificationResponse response{actionIdentifier, shown, activationToken};
        if (m_delegate)
            m_delegate->didReceive(response);
        return true;
    }
    return false;
}

void InMemoryNotificationCenter::release() {
    m_holding = false;
    m_hold.resolve();
}

} // namespace ombrix
