#pragma once

// The receiver record: the JSON object of text members kept as the data of the
// receiver item in the secret store, its checks, and the credential built from it.
//
// Required members: "receiverId", "refreshProof", "authorizationRevision",
// "organizationId", "expiresAt". Optional: "renewalId" (a renewal has been
// started and not yet confirmed) and "lastRenewedAt". Any other member is kept
// as it is, so a rewrite carries it along.

#include "protocol/DeliveryModel.h"

#include <QByteArray>
#include <QMap>
#include <QString>

namespace ombrix {

using ReceiverRecord = QMap<QString, QString>;

namespace receiver {

// The longest stored record that is read; longer data is refused unparsed.
inline constexpr qsizetype maximumStoredSize = 16'384;

// The stored bytes, checked. Fails with NotificationDeliveryFailure::credential
// for a record that breaks a rule, and with JsonReadError for data that is not JSON.
ReceiverRecord record(const QByteArray &bytes);

// The credential of a record that passed record() (or was changed afterwards by
// someone who checked the members it changed).
NotificationWorkerCredential credential(const ReceiverRecord &record);

// The stored form: compact UTF-8 JSON, keys sorted. Throws JsonWriteError for a
// member that is not valid Unicode text.
QByteArray storedForm(const ReceiverRecord &record);

} // namespace receiver
} // namespace ombrix
