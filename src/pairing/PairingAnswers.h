#pragma once

// The service's answers to a pairing, read strictly: each reader gives the values
// the next step goes on with, or nothing when the answer is refused.

#include "protocol/http/HttpSession.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QString>
#include <QUrl>

#include <optional>

namespace ombrix::pairing {

// The most a pairing answer's body may hold.
inline constexpr qint64 answerCap = 16'384;
inline const QString activatedSchema = QStringLiteral("notification_receiver_activated.v1");

// The data of an answer to a pairing call ("start", "claim") read through the
// success envelope; nothing when the envelope refuses it.
std::optional<QJsonObject> pairingData(const http::Response &answer);

// What the start answer names: the pairing's reference and proof, and the
// approval page to open.
struct Started {
    QString reference;
    QString proof;
    QUrl approvalPage;
};
// Nothing unless the reference and proof pass the proof rule and the approval
// page is exactly the one for `host` and that reference.
std::optional<Started> started(const QJsonObject &data, const QString &host);

// The receiver an approved claim hands over.
struct Approved {
    QString receiverID;
    QString proof;
    QString organizationID;
    QString authorizationRevision;
};
// The claim's "activation" member: nothing unless it is an object whose receiver
// identifier and proof pass their rules and whose organization and revision are
// texts that are not empty.
std::optional<Approved> approved(const QJsonValue &activation);

// The activation answer for the `approved` receiver.
struct Activated {
    // The answer confirms exactly that receiver, active, in the approved
    // organization and revision, with a refresh proof that passes its rule.
    bool confirmed = false;
    // The record to store: when confirmed and the receiver has an expiration.
    std::optional<QMap<QString, QString>> record;
};
Activated activated(const http::Response &answer, const Approved &approved);

} // namespace ombrix::pairing
