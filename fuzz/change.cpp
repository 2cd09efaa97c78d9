// The change parser and the sender parser, on what the answer reader makes of the
// bytes. Properties: an accepted change (or sender) written back the way the
// service writes it reads again equal; its texts are whole Unicode text (an
// unpaired surrogate in a title or body shown as U+FFFD); a kept display name
// passes the sender-name rule.

#include "support/FuzzSupport.h"

#include "core/Errors.h"
#include "protocol/Json.h"
#include "protocol/ValueRules.h"

using namespace ombrix;

namespace {

void checkSender(const std::optional<NotificationDeliverySender> &sender) {
    if (!sender)
        return;
    if (!rules::canonicalSenderID(sender->canonicalID))
        fuzz::propertyFailed("a sender with a raw identifier was accepted", sender->canonicalID);
    if (sender->displayName && rules::safeSenderName(sender->displayName) != sender->displayName)
        fuzz::propertyFailed("a kept display name fails the sender-name rule", *sender->displayName);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::ensureApplication();
    std::optional<QJsonObject> object;
    try {
        object = json::readObject(fuzz::bytes(data, size), json::From::service);
    } catch (const JsonReadError &) {
        return 0;
    }
    if (!object)
        return 0;

    try {
        const auto sender = rules::sender(*object);
        if (!sender)
            fuzz::propertyFailed("an object read as no sender");
        checkSender(sender);
        QJsonObject written{{"schema", "notification_sender.v1"},
                            {"canonicalId", sender->canonicalID},
                            {"displayName", sender->displayName ? QJsonValue(*sender->displayName)
                                                                : QJsonValue(QJsonValue::Null)}};
        if (rules::sender(json::readObject(json::write(written), json::From::service).value()) != sender)
            fuzz::propertyFailed("an accepted sender reads back different");
    } catch (const NotificationDeliveryFailure &) {
    }

    NotificationDeliveryChange change;
    try {
        change = rules::change(*object);
    } catch (const NotificationDeliveryFailure &) {
        return 0;
    }
    checkSender(change.sender);
    for (const QString &text : {change.notificationID, change.revision, change.title, change.body, change.groupKey}) {
        if (!text.isValidUtf16())
            fuzz::propertyFailed("an accepted change holds an unpaired surrogate", text);
    }
    const QByteArray written = json::write(fuzz::changeObject(change));
    NotificationDeliveryChange again;
    try {
        again = rules::change(json::readObject(written, json::From::service).value());
    } catch (const std::exception &) {
        fuzz::propertyFailed("an accepted change written back is refused", QString::fromUtf8(written));
    }
    if (again != change)
        fuzz::propertyFailed("an accepted change reads back different", QString::fromUtf8(written));
    return 0;
}
