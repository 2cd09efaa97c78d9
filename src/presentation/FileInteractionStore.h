#pragma once

// Donated interactions recorded in a small JSON file beside the delivery ledger, so
// that they can be deleted by identifier or by group across restarts. Each change
// rewrites the whole file atomically, readable by the user only. A file that cannot
// be read as this store's own is an error, never silently replaced.

#include "presentation/InteractionStore.h"

#include <QList>
#include <QString>

namespace ombrix {

class FileInteractionStore final : public InteractionStore {
public:
    static constexpr const char *schema = "notification_interactions.v1";

    explicit FileInteractionStore(QString path);

    QCoro::Task<void> donate(DonatedInteraction interaction, CancellationToken token) override;
    QCoro::Task<void> deleteInteractions(QStringList identifiers, CancellationToken token) override;
    QCoro::Task<void> deleteInteractionsInGroup(QString groupIdentifier, CancellationToken token) override;

    // The recorded interactions in donation order, without their content (which is
    // not written to disk). Throws PlatformError for a damaged file.
    QList<DonatedInteraction> interactions() const;

    const QString &path() const { return m_path; }

private:
    void save(const QList<DonatedInteraction> &interactions) const;

    QString m_path;
};

} // namespace ombrix
