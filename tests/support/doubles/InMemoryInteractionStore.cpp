#include "support/doubles/InMemoryInteractionStore.h"

#include "core/Errors.h"

namespace ombrix {

QCoro::Task<void> InMemoryInteractionStore::donate(DonatedInteraction interaction, CancellationToken token) {
    token.throwIfCancelled();
    m_donationRequests.append(interaction);
    if (m_donateFailure)
        throw PlatformError(*m_donateFailure, QStringLiteral("the interaction was not donated"));
    m_interactions.removeIf([&](const DonatedInteraction &other) { return other.identifier == interaction.identifier; });
    m_interactions.append(std::move(interaction));
    co_return;
}

QCoro::Task<void> InMemoryInteractionStore::deleteInteractions(QStringList identifiers, CancellationToken token) {
    token.throwIfCancelled();
    m_identifierDeletions.append(identifiers);
    if (m_deleteFailure)
        throw PlatformError(*m_deleteFailure, QStringLiteral("the interactions were not deleted"));
    m_interactions.removeIf(
        [&](const DonatedInteraction &interaction) { return identifiers.contains(interaction.identifier); });
    co_return;
}

QCoro::Task<void> InMemoryInteractionStore::deleteInteractionsInGroup(QString groupIdentifier,
                                                                      CancellationToken token) {
    token.throwIfCancelled();
    m_groupDeletions.append(groupIdentifier);
    if (m_deleteFailure)
        throw PlatformError(*m_deleteFailure, QStringLiteral("the interactions were not deleted"));
    m_interactions.removeIf(
        [&](const DonatedInteraction &interaction) { return interaction.groupIdentifier == groupIdentifier; });
    co_return;
}

} // namespace ombrix
