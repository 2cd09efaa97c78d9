#pragma once

// A notification center held in memory, with the observable behaviour of the
// desktop one: a request replaces the shown one with the same identifier, the
// list gives back the user info as posted, removals by identifier, a badge, the
// delegate's two callbacks. Tests inject failures and can hold posts open.

#include "core/Async.h"
#include "presentation/NotificationCenter.h"

#include <QList>
#include <QString>

#include <optional>

namespace ombrix {

class InMemoryNotificationCenter : public NotificationCenter {
public:
    void setDelegate(NotificationCenterDelegate *delegate) override { m_delegate = delegate; }
    QCoro::Task<bool> requestAuthorization(CancellationToken token) override;
    QCoro::Task<void> add(NotificationRequest request, CancellationToken token) override;
    QCoro::Task<QList<NotificationRequest>> deliveredNotifications(CancellationToken token) override;
    QCoro::Task<QList<NotificationRequest>> pendingNotificationRequests(CancellationToken token) override;
    void removeDeliveredNotifications(const QStringList &identifiers) override;
    void removePendingNotificationRequests(const QStringList &identifiers) override;
    QCoro::Task<void> setBadgeCount(qint64 count, CancellationToken token) override;

    // --- Inspection and failure injection ---

    // The notifications shown now, oldest first (a replacement moves to the end).
    const QList<NotificationRequest> &delivered() const { return m_delivered; }
    // Requests waiting to be shown; only tests put any here.
    QList<NotificationRequest> &pending() { return m_pending; }
    // Every request handed to add() that was shown, in order.
    const QList<NotificationRequest> &posted() const { return m_posted; }
    // Every identifier list handed to the two removals, in order.
    const QList<QStringList> &deliveredRemovals() const { return m_deliveredRemovals; }
    const QList<QStringList> &pendingRemovals() const { return m_pendingRemovals; }
    std::optional<qint64> badge() const { return m_badge; }
    int listings() const { return m_listings; }

    // Shows a notification as if some other code had posted it (no delegate call).
    void show(NotificationRequest request);
    // The user clicks (or otherwise acts on) the shown notification `identifier`;
    // false when there is none.
    bool respond(const QString &identifier, const QString &actionIdentifier = defaultActionIdentifier,
                 const QByteArray &activationToken = {});

    void setAuthorization(bool granted) { m_granted = granted; }
    // A non-empty text makes the operation fail with PlatformError (that text).
    void failAuthorization(QString reason) { m_authorizationFailure = std::move(reason); }
    void failAdd(QString reason) { m_addFailure = std::move(reason); }
    void failBadge(QString reason) { m_badgeFailure = std::move(reason); }

    // While held, add() waits (after its checks) until release().
    void holdAdds() { m_hold = Pending<void>(); m_holding = true; }
    void release();
    // Number of add() calls waiting in holdAdds().
    int heldAdds() const { return m_held; }

private:
    NotificationCenterDelegate *m_delegate = nullptr;
    QList<NotificationRequest> m_delivered;
    QList<NotificationRequest> m_pending;
    QList<NotificationRequest> m_posted;
    QList<QStringList> m_deliveredRemovals;
    QList<QStringList> m_pendingRemovals;
    std::optional<qint64> m_badge;
    int m_listings = 0;
    bool m_granted = true;
    QString m_authorizationFailure;
    QString m_addFailure;
    QString m_badgeFailure;
    bool m_holding = false;
    int m_held = 0;
    Pending<void> m_hold;
};

} // namespace ombrix
