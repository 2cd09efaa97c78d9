#pragma once

// Our stand-in for the desktop's record of donated interactions: each incoming
// message that carried a sender identity is recorded under an identifier and a
// group identifier, and can be deleted by either.

#include "core/Cancellation.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace ombrix {

struct DonatedInteraction {
    QString identifier;
    QString groupIdentifier;
    QString senderIdentifier;
    QString senderDisplayName;
    QString conversationIdentifier;
    // The intent's content (the notification body). Kept in memory only; the file
    // store never writes it.
    QString content;

    bool operator==(const DonatedInteraction &) const = default;
};

class InteractionStore {
public:
    virtual ~InteractionStore() = default;
    // Records an interaction (replacing one with the same identifier). Throws PlatformError.
    virtual QCoro::Task<void> donate(DonatedInteraction interaction, CancellationToken token) = 0;
    // Deletes the interactions with these identifiers; unknown ones are ignored. Throws PlatformError.
    virtual QCoro::Task<void> deleteInteractions(QStringList identifiers, CancellationToken token) = 0;
    // Deletes every interaction of a group. Throws PlatformError.
    virtual QCoro::Task<void> deleteInteractionsInGroup(QString groupIdentifier, CancellationToken token) = 0;
};

} // namespace ombrix
