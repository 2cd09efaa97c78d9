#pragma once

// Attaches a sender's identity to a notification: builds the send-message intent
// for the sender, donates it as an incoming interaction, and derives the shown
// content from it.

#include "core/Cancellation.h"
#include "presentation/InteractionStore.h"
#include "presentation/NotificationCenter.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace ombrix {

// An incoming text message from one person in one conversation.
struct SendMessageIntent {
    QString content;
    QString conversationIdentifier;
    QString serviceName;
    QString senderIdentifier;
    // The sender's name if it is safe to show, else "Ombrix".
    QString senderDisplayName;

    bool operator==(const SendMessageIntent &) const = default;
};

namespace NotificationCommunicationIntent {

inline const QString serviceName = QStringLiteral("Ombrix");

// The intent for a message of `content`'s body. Throws NotificationDeliveryFailure::response
// when the sender identifier is not "ombrix_sender_" and 64 lower-case hexadecimal
// digits, or the conversation identifier is empty.
SendMessageIntent makeIntent(const NotificationContent &content, const QString &senderIdentifier,
                             const std::optional<QString> &senderDisplayName,
                             const QString &conversationIdentifier);

// Makes the intent, donates it to `store` as an incoming interaction, and answers
// `content` with the sender's identity attached. Fails with makeIntent's failure
// (nothing donated) or the store's PlatformError.
QCoro::Task<NotificationContent> incoming(InteractionStore &store, NotificationContent content,
                                          QString senderIdentifier, std::optional<QString> senderDisplayName,
                                          QString conversationIdentifier, QString interactionIdentifier,
                                          QString interactionGroupIdentifier, CancellationToken token);

} // namespace NotificationCommunicationIntent

} // namespace ombrix
