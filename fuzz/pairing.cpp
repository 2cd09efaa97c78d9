// The pairing's answers: start, claim and activation. Input: the first byte picks
// the answer (its remainder by 3), the status and Cache-Control; for the
// activation, the refresh-proof header's value up to the first line break; then
// the body. Properties: an answer is accepted only with a status its call allows;
// an accepted start names a reference and a proof that pass the proof rule and
// exactly the approval page for this host and that reference; an approved claim
// hands over values that pass their rules, as the answer wrote them; a confirmed
// activation is a 200 whose header is, byte for byte, a proof, and its record
// holds that proof and the approved receiver.

#include "support/FuzzSupport.h"

#include "pairing/PairingAnswers.h"
#include "protocol/Json.h"

using namespace ombrix;

namespace {

const QString host = QStringLiteral("ombrix.test");

const pairing::Approved approvedReceiver{QStringLiteral("receiver_0123456789abcdef"),
                                         QStringLiteral("Activation-proof_0123456789abcdefghijklmnop"),
                                         QStringLiteral("org_1"), QStringLiteral("7")};

bool isProof(const QString &text) {
    return text.size() == 43 && fuzz::isTokenText(text);
}

void checkStart(const http::Response &answer, const QJsonObject &data) {
    const auto start = pairing::started(data, host);
    if (!start)
        return;
    if (!isProof(start->reference) || !isProof(start->proof) || data.value("reference").toString() != start->reference
        || data.value("proof").toString() != start->proof)
        fuzz::propertyFailed("a start with a reference or proof that breaks its rule was accepted",
                             QString::fromUtf8(answer.body));
    const QString page = QStringLiteral("https://ombrix.test/notification-applet/connect#") + start->reference;
    if (data.value("approvalURL").toString() != page || start->approvalPage.toString() != page)
        fuzz::propertyFailed("a start naming another approval page was accepted", QString::fromUtf8(answer.body));
}

void checkClaim(const http::Response &answer, const QJsonObject &data) {
    if (data.value("status") != QJsonValue(QStringLiteral("approved")))
        return;
    const QJsonValue activation = data.value("activation");
    const auto approved = pairing::approved(activation);
    if (!approved)
        return;
    const QJsonObject given = activation.toObject();
    const QString &receiver = approved->receiverID;
    if (receiver.size() < 16 || receiver.size() > 128 || !fuzz::isTokenText(receiver) || !isProof(approved->proof)
        || approved->organizationID.isEmpty() || approved->authorizationRevision.isEmpty())
        fuzz::propertyFailed("an approved receiver that breaks its rules was accepted", QString::fromUtf8(answer.body));
    if (given.value("receiverId").toString() != receiver || given.value("proof").toString() != approved->proof
        || given.value("organizationId").toString() != approved->organizationID
        || given.value("authorizationRevision").toString() != approved->authorizationRevision)
        fuzz::propertyFailed("an approved receiver other than the answer's was read", QString::fromUtf8(answer.body));
}

void checkActivation(const http::Response &answer) {
    const auto outcome = pairing::activated(answer, approvedReceiver);
    if (!outcome.confirmed) {
        if (outcome.record)
            fuzz::propertyFailed("an activation that was not confirmed has a record", QString::fromUtf8(answer.body));
        return;
    }
    const auto header = answer.header("Ombrix-Receiver-Refresh");
    if (answer.status != 200 || !header || header->size() != 43 || !fuzz::isTokenText(QString::fromLatin1(*header)))
        fuzz::propertyFailed("an activation without a 200 or a proof was confirmed", QString::fromUtf8(answer.body));
    const auto receiver = json::readObject(answer.body, json::From::service).value_or(QJsonObject()).value("data").toObject()
                              .value("receiver").toObject();
    if (receiver.value("receiverId").toString() != approvedReceiver.receiverID
        || receiver.value("state").toString() != QLatin1String("active"))
        fuzz::propertyFailed("an activation of another receiver was confirmed", QString::fromUtf8(answer.body));
    if (!outcome.record)
        return;
    const auto &record = *outcome.record;
    if (record.value("refreshProof") != QString::fromLatin1(*header)
        || record.value("receiverId") != approvedReceiver.receiverID
        || record.value("organizationId") != approvedReceiver.organizationID
        || record.value("authorizationRevision") != approvedReceiver.authorizationRevision
        || record.value("expiresAt").isEmpty() || record.value("expiresAt") != receiver.value("expiresAt").toString())
        fuzz::propertyFailed("an activation's record is not the answer's", QString::fromUtf8(answer.body));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::ensureApplication();
    const QByteArray input = fuzz::bytes(data, size);
    if (input.isEmpty())
        return 0;
    static const int statuses[] = {200, 200, 200, 201, 204, 299, 300, 400, 409, 500};
    const uchar pick = uchar(input.at(0));
    const int kind = pick % 3;
    http::Response answer;
    answer.status = statuses[(pick / 3) % 10];
    answer.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    if (pick >= 128)
        answer.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("no-store")));
    answer.body = input.mid(1);
    if (kind == 2) {
        const qsizetype lineEnd = input.indexOf('\n', 1);
        if (lineEnd >= 0) {
            answer.headers.append(qMakePair(QByteArray("Ombrix-Receiver-Refresh"), input.mid(1, lineEnd - 1)));
            answer.body = input.mid(lineEnd + 1);
        }
        checkActivation(answer);
        return 0;
    }

    const auto read = pairing::pairingData(answer);
    if (!read)
        return 0;
    if (answer.status < 200 || answer.status > 299 || answer.body.size() > pairing::answerCap)
        fuzz::propertyFailed("a pairing answer with a status other than 2xx or over the cap was accepted",
                             QString::fromUtf8(answer.body));
    if (kind == 0)
        checkStart(answer, *read);
    else
        checkClaim(answer, *read);
    return 0;
}
