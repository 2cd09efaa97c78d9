#pragma once

// The checks that the values of a pairing must pass before they are used.

#include <QJsonValue>
#include <QString>
#include <QUrl>

#include <optional>

namespace ombrix::pairing {

// A text that passes the proof rule, 43 of A-Z a-z 0-9 _ - (the reference and
// the proofs).
bool isPairingValue(const QJsonValue &value);

// A text that passes the identifier rule, 16 to 128 of A-Z a-z 0-9 _ - (the
// receiver identifier).
bool isReceiverIdentifier(const QJsonValue &value);

// The approval page named by the service, when its text is exactly
// https://HOST/notification-applet/connect#REFERENCE: scheme "https", the host
// (compared case-sensitively), no user, password or port (not even 443), the
// path as written, no query (not even an empty one) and the reference as fragment.
std::optional<QUrl> approvalPage(const QJsonValue &value, const QString &host, const QString &reference);

} // namespace ombrix::pairing
