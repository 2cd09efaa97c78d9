#pragma once

// A notification center held in memory, with the observable behaviour of the
// desktop one: a request replaces the shown one with the same identifier, the
// list gives back the user info as posted, closing by identifier, a badge, the
// activated signal. Tests inject failures and can hold posts open.

#include "core/Async.h"
#include "presentation/NotificationCenter.h"

#include <QList>
#include <QString>

#include <optional>

namespace ombrix {

class InMemoryNotificationCenter : public NotificationCenter {
public:
    QCoro::Task<bool> serverAnswers(CancellationToken token) override;
    QCoro::Task<QStringList> capabilities(CancellationToken token) override;
    QCoro::Task<void> show(NotificationRequest request, CancellationToken token) override;
    void close(const QStringList &identifiers) override;
    QList<NotificationRequest> shownNotifications() const override;
    QCoro::Task<void> setBadgeCount(qint64 count, CancellationToken token) override;

    // --- Inspection and failure injection ---

    // The notifications shown now, oldest first (a replacement moves to the end).
    const QList<NotificationRequest> &delivered() const { return m_delivered; }
    // Every request handed to show() that was shown, in order.
    const QList<NotificationRequest> &posted() const { return m_posted; }
    // Every identifier list handed to close(), in order.
    const QList<QStringList> &closings() const { return m_closings; }
    std::optional<qint64> badge() const { return m_badge; }
    // How often the list of shown notifications was asked for.
    int listings() const { return m_listings; }

    // Shows a notification as if some other code had posted it (no filter asked).
    void putShown(NotificationRequest request);
    // The person clicks (or otherwise acts on) the shown notification `identifier`;
    // false when there is none.
    bool activate(const QString &identifier, const QString &actionKey = defaultActionKey,
                  const QByteArray &activationToken = {});

    // The person closes the shown notification `identifier`; false when there is none.
    bool dismiss(const QString &identifier);

    // Whether serverAnswers() says a server answers.
    void setServerAnswers(bool answers) { m_answers = answers; }
    void setCapabilities(QStringList capabilities) { m_capabilities = std::move(capabilities); }
    // A non-empty text makes the operation fail with PlatformError (that text).
    void failServerQuestion(QString reason) { m_serverFailure = std::move(reason); }
    void failShow(QString reason) { m_showFailure = std::move(reason); }
    void failBadge(QString reason) { m_badgeFailure = std::move(reason); }

    // While held, show() waits (after its checks) until release().
    void holdShows() { m_hold = Pending<void>(); m_holding = true; }
    void release();
    // Number of show() calls waiting in holdShows().
    int heldShows() const { return m_held; }

    // Back to a fresh center: nothing shown, posted, closed or injected.
    void reset();

private:
    QList<NotificationRequest> m_delivered;
    QList<NotificationRequest> m_posted;
    QList<QStringList> m_closings;
    std::optional<qint64> m_badge;
    mutable int m_listings = 0;
    bool m_answers = true;
    QStringList m_capabilities{QStringLiteral("actions"), QStringLiteral("body")};
    QString m_serverFailure;
    QString m_showFailure;
    QString m_badgeFailure;
    bool m_holding = false;
    int m_held = 0;
    Pending<void> m_hold;
};

} // namespace ombrix
