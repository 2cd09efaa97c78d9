#pragma once

// Receiver records and credentials that pass every rule, for the credential tests.

#include "protocol/Json.h"
#include "credentials/ReceiverRecord.h"

#include <QDateTime>
#include <QString>

namespace ombrix::test {

inline const QString receiverID = QStringLiteral("rcv_0123456789abcdef");
inline const QString organizationID = QStringLiteral("org_0123456789abcdef");
inline const QString proofA = QString(43, QLatin1Char('A'));
inline const QString proofB = QString(42, QLatin1Char('B')) + QLatin1Char('_');

// 2025-01-01T00:00:00Z
inline constexpr double january1st2025 = 1'735'689'600;
inline constexpr double day = 86'400;

// An internet date-time, whole seconds, UTC.
inline QString timeText(double secondsSinceEpoch) {
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(secondsSinceEpoch), Qt::UTC).toString(Qt::ISODate);
}

inline ReceiverRecord validRecord(double expiresAt = january1st2025 + 60 * day) {
    return ReceiverRecord{
        {QStringLiteral("receiverId"), receiverID},
        {QStringLiteral("refreshProof"), proofA},
        {QStringLiteral("authorizationRevision"), QStringLiteral("7")},
        {QStringLiteral("organizationId"), organizationID},
        {QStringLiteral("expiresAt"), timeText(expiresAt)},
    };
}

inline QByteArray stored(const ReceiverRecord &record) {
    return json::writeStrings(record);
}

} // namespace ombrix::test
