#pragma once

// Donated interactions kept in memory, for tests: each operation can be made to
// fail, and everything asked of the store can be inspected afterwards.

#include "presentation/InteractionStore.h"

#include <QList>

#include <optional>

namespace ombrix {

class InMemoryInteractionStore final : public InteractionStore {
public:
    QCoro::Task<void> donate(DonatedInteraction interaction, CancellationToken token) override;
    QCoro::Task<void> deleteInteractions(QStringList identifiers, CancellationToken token) override;
    QCoro::Task<void> deleteInteractionsInGroup(QString groupIdentifier, CancellationToken token) override;

    // Makes every later donation (or deletion, by identifier or by group) fail with
    // PlatformError(code); nullopt makes it succeed again.
    void failDonations(std::optional<long> code) { m_donateFailure = code; }
    void failDeletions(std::optional<long> code) { m_deleteFailure = code; }

    // The interactions recorded now, in donation order.
    const QList<DonatedInteraction> &interactions() const { return m_interactions; }
    // Every donation asked for, also the failed ones.
    const QList<DonatedInteraction> &donationRequests() const { return m_donationRequests; }
    // Every deletion asked for, also the failed ones.
    const QList<QStringList> &identifierDeletions() const { return m_identifierDeletions; }
    const QStringList &groupDeletions() const { return m_groupDeletions; }

private:
    QList<DonatedInteraction> m_interactions;
    QList<DonatedInteraction> m_donationRequests;
    QList<QStringList> m_identifierDeletions;
    QStringList m_groupDeletions;
    std::optional<long> m_donateFailure;
    std::optional<long> m_deleteFailure;
};

} // namespace ombrix
