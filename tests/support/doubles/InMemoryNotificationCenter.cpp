#include "support/doubles/InMemoryNotificationCenter.h"

#include "core/Errors.h"

namespace ombrix {

namespace {

void removeByIdentifier(QList<NotificationRequest> &list, const QString &identifier) {
    for (qsizetype i = list.size() - 1; i >= 0; --i)
        if (list.at(i).identifier == identifier)
            list.removeAt(i);
}

} // namespace

QCoro::Task<bool> InMemoryNotificationCenter::serverAnswers(CancellationToken token) {
    token.throwIfCancelled();
    if (!m_serverFailure.isEmpty())
        throw PlatformError(1, m_serverFailure);
    co_return m_answers;
}

QCoro::Task<QStringList> InMemoryNotificationCenter::capabilities(CancellationToken token) {
    token.throwIfCancelled();
    co_return QStringList(m_capabilities); // a copy: see "co_return of a member" in core/Async.h
}

QCoro::Task<void> InMemoryNotificationCenter::show(NotificationRequest request, CancellationToken token) {
    token.throwIfCancelled();
    if (!m_showFailure.isEmpty())
        throw PlatformError(2, m_showFailure);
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
    if (!mayShow(request))
        co_return;
    removeByIdentifier(m_delivered, request.identifier);
    m_delivered.append(request);
    m_posted.append(std::move(request));
}

QList<NotificationRequest> InMemoryNotificationCenter::shownNotifications() const {
    ++m_listings;
    return m_delivered;
}

void InMemoryNotificationCenter::close(const QStringList &identifiers) {
    m_closings.append(identifiers);
    for (const auto &identifier : identifiers)
        removeByIdentifier(m_delivered, identifier);
}

QCoro::Task<void> InMemoryNotificationCenter::setBadgeCount(qint64 count, CancellationToken token) {
    token.throwIfCancelled();
    if (!m_badgeFailure.isEmpty())
        throw PlatformError(3, m_badgeFailure);
    m_badge = count;
    co_return;
}

void InMemoryNotificationCenter::putShown(NotificationRequest request) {
    removeByIdentifier(m_delivered, request.identifier);
    m_delivered.append(std::move(request));
}

bool InMemoryNotificationCenter::activate(const QString &identifier, const QString &actionKey,
                                          const QByteArray &activationToken) {
    for (const auto &shown : std::as_const(m_delivered)) {
        if (shown.identifier != identifier)
            continue;
        Q_EMIT activated(NotificationActivation{actionKey, shown, activationToken});
        return true;
    }
    return false;
}

bool InMemoryNotificationCenter::dismiss(const QString &identifier) {
    for (qsizetype i = 0; i < m_delivered.size(); ++i) {
        if (m_delivered.at(i).identifier != identifier)
            continue;
        const auto request = m_delivered.takeAt(i);
        Q_EMIT dismissed(request);
        return true;
    }
    return false;
}

void InMemoryNotificationCenter::release() {
    m_holding = false;
    m_hold.resolve();
}

void InMemoryNotificationCenter::reset() {
    release();
    m_delivered.clear();
    m_posted.clear();
    m_closings.clear();
    m_badge.reset();
    m_listings = 0;
    m_answers = true;
    m_capabilities = {QStringLiteral("actions"), QStringLiteral("body")};
    m_serverFailure.clear();
    m_showFailure.clear();
    m_badgeFailure.clear();
}

} // namespace ombrix
