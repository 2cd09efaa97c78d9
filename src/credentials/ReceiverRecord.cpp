#include "credentials/ReceiverRecord.h"

#include "core/Errors.h"
#include "protocol/Json.h"
#include "protocol/ValueRules.h"

#include <QJsonArray>

namespace ombrix::receiver {

namespace {

[[noreturn]] void refuse(FailureReason rule) {
    throw NotificationDeliveryFailure::credential(rule).during("stored record");
}

QString member(const ReceiverRecord &record, const char *name) {
    return record.value(QString::fromLatin1(name));
}

bool has(const ReceiverRecord &record, const char *name) {
    return record.contains(QString::fromLatin1(name));
}

} // namespace

ReceiverRecord record(const QByteArray &bytes) {
    // The size limit comes before any parsing.
    if (bytes.size() > maximumStoredSize)
        refuse("over its size cap");

    // Data that is not JSON fails with the reader's own error.
    const auto document = json::read(bytes, json::From::storage);

    // An object whose every member is a string.
    if (!document.isObject())
        refuse("not an object");
    const auto object = document.object();
    ReceiverRecord result;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!it.value().isString())
            refuse("a member not a string");
        result.insert(it.key(), it.value().toString());
    }

    // The members the credential is made of, and a pending renewal's identifier.
    if (!rules::identifier(member(result, "receiverId")))
        refuse("receiverId");
    if (!rules::proof(member(result, "refreshProof")))
        refuse("refreshProof");
    const auto revision = member(result, "authorizationRevision");
    if (!has(result, "authorizationRevision") || !rules::acceptsAuthorizationRevision(revision, revision))
        refuse("authorizationRevision");
    if (member(result, "organizationId").isEmpty())
        refuse("organizationId empty or missing");
    if (!has(result, "expiresAt") || !rules::date(member(result, "expiresAt")))
        refuse("expiresAt");
    if (has(result, "renewalId") && !rules::identifier(member(result, "renewalId")))
        refuse("renewalId");

    // The whole record, members nobody checks included.
    return result;
}

NotificationWorkerCredential credential(const ReceiverRecord &record) {
    const auto expiresAt = rules::date(member(record, "expiresAt"));
    if (!expiresAt)
        refuse("expiresAt");
    return NotificationWorkerCredential{member(record, "receiverId"), member(record, "refreshProof"),
                                        member(record, "authorizationRevision"), *expiresAt};
}

QByteArray storedForm(const ReceiverRecord &record) {
    for (auto it = record.cbegin(); it != record.cend(); ++it) {
        if (!QStringView(it.key()).isValidUtf16() || !QStringView(it.value()).isValidUtf16())
            throw JsonWriteError(QStringLiteral("a member is not valid Unicode text"));
    }
    return json::writeStrings(record);
}

} // namespace ombrix::receiver
