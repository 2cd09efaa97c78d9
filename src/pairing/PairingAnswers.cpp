#include "pairing/PairingAnswers.h"

#include "protocol/DeliveryModel.h"
#include "protocol/Envelope.h"
#include "pairing/PairingLog.h"
#include "pairing/PairingValues.h"

namespace ombrix::pairing {

namespace {

// A text the receiver record keeps: not empty, and whole Unicode text (an answer
// may hold an unpaired surrogate, which no stored record may).
bool isNonEmptyText(const QJsonValue &value) {
    return value.isString() && !value.toString().isEmpty() && value.toString().isValidUtf16();
}

} // namespace

std::optional<QJsonObject> pairingData(const http::Response &answer) {
    try {
        return envelope::read(answer, envelope::pairing(answerCap)).data;
    } catch (const NotificationDeliveryFailure &failure) {
        qCDebug(lcPairing).noquote() << "answer refused:" << failure.reason();
        return std::nullopt;
    } catch (const std::exception &) {
        qCDebug(lcPairing, "answer refused: not JSON");
        return std::nullopt;
    }
}

std::optional<Started> started(const QJsonObject &data, const QString &host) {
    const auto reference = data.value(QLatin1String("reference"));
    const auto proof = data.value(QLatin1String("proof"));
    if (!isPairingValue(reference) || !isPairingValue(proof))
        return std::nullopt;
    auto page = approvalPage(data.value(QLatin1String("approvalURL")), host, reference.toString());
    if (!page)
        return std::nullopt;
    return Started{reference.toString(), proof.toString(), std::move(*page)};
}

std::optional<Approved> approved(const QJsonValue &activation) {
    const auto object = activation.toObject();
    const auto receiverID = object.value(QLatin1String("receiverId"));
    const auto proof = object.value(QLatin1String("proof"));
    const auto organizationID = object.value(QLatin1String("organizationId"));
    const auto revision = object.value(QLatin1String("authorizationRevision"));
    if (!activation.isObject() || !isReceiverIdentifier(receiverID) || !isPairingValue(proof)
        || !isNonEmptyText(organizationID) || !isNonEmptyText(revision))
        return std::nullopt;
    return Approved{receiverID.toString(), proof.toString(), organizationID.toString(), revision.toString()};
}

Activated activated(const http::Response &answer, const Approved &approved) {
    std::optional<envelope::Opened> opened;
    try {
        opened = envelope::read(answer, envelope::activation(activatedSchema, answerCap));
    } catch (const std::exception &) {
        return {};
    }
    // The header's bytes as they are, one character each: any byte outside ASCII
    // fails the proof rule instead of being decoded (or dropped, as a leading
    // byte-order mark would be) into something that passes.
    const auto refreshHeader = answer.header("Ombrix-Receiver-Refresh");
    const QString refreshProof = refreshHeader ? QString::fromLatin1(*refreshHeader) : QString();
    const auto receiver = opened->data.value(QLatin1String("receiver"));
    const auto receiverObject = receiver.toObject();
    Activated result;
    result.confirmed = opened->meta.value(QLatin1String("organizationId")) == QJsonValue(approved.organizationID)
        && opened->meta.value(QLatin1String("authorizationRevision")) == QJsonValue(approved.authorizationRevision)
        && receiver.isObject() && receiverObject.value(QLatin1String("receiverId")) == QJsonValue(approved.receiverID)
        && receiverObject.value(QLatin1String("state")) == QJsonValue(QStringLiteral("active")) && refreshHeader
        && isPairingValue(QJsonValue(refreshProof));
    const auto expiresAt = receiverObject.value(QLatin1String("expiresAt"));
    if (!result.confirmed || !isNonEmptyText(expiresAt))
        return result;
    result.record = QMap<QString, QString>{
        {QStringLiteral("receiverId"), approved.receiverID},
        {QStringLiteral("organizationId"), approved.organizationID},
        {QStringLiteral("authorizationRevision"), approved.authorizationRevision},
        {QStringLiteral("refreshProof"), refreshProof},
        {QStringLiteral("expiresAt"), expiresAt.toString()},
    };
    return result;
}

} // namespace ombrix::pairing
