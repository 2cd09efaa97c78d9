#include "presentation/NotificationCommunicationIntent.h"

#include "protocol/DeliveryModel.h"
#include "protocol/ValueRules.h"

namespace ombrix::NotificationCommunicationIntent {

SendMessageIntent makeIntent(const NotificationContent &content, const QString &senderIdentifier,
                             const std::optional<QString> &senderDisplayName,
                             const QString &conversationIdentifier) {
    if (!rules::canonicalSenderID(senderIdentifier) || conversationIdentifier.isEmpty())
        throw NotificationDeliveryFailure::response("intent: sender or conversation identifier not usable");
    return SendMessageIntent{
        content.body,
        conversationIdentifier,
        serviceName,
        senderIdentifier,
        rules::safeSenderName(senderDisplayName).value_or(serviceName),
    };
}

QCoro::Task<NotificationContent> incoming(InteractionStore &store, NotificationContent content,
                                          QString senderIdentifier, std::optional<QString> senderDisplayName,
                                          QString conversationIdentifier, QString interactionIdentifier,
                                          QString interactionGroupIdentifier, CancellationToken token) {
    // The intent; a refusal donates nothing.
    const SendMessageIntent intent = makeIntent(content, senderIdentifier, senderDisplayName, conversationIdentifier);

    // Record it as an incoming interaction.
    DonatedInteraction interaction{interactionIdentifier, interactionGroupIdentifier, intent.senderIdentifier,
                                   intent.senderDisplayName, intent.conversationIdentifier, intent.content};
    auto donation = store.donate(std::move(interaction), token);
    co_await donation;

    // The content as shown: the sender's identity attached, the rest unchanged.
    content.sender = NotificationSenderIdentity{intent.senderIdentifier, intent.senderDisplayName,
                                                intent.conversationIdentifier};
    co_return content;
}

} // namespace ombrix::NotificationCommunicationIntent
