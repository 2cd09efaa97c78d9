#pragma once

// The value rules every identifier, proof, revision, time and sender name is
// checked with before it is trusted, and the parsers of the two delivery records.
// All rules are pure; the parsers fail with NotificationDeliveryFailure::response.

#include "protocol/DeliveryModel.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace ombrix::rules {

// 16 to 128 of A-Z a-z 0-9 _ -, the whole text.
bool identifier(const QString &value);
// Exactly 43 of A-Z a-z 0-9 _ -, the whole text.
bool proof(const QString &value);
// A delivery revision: a positive decimal, 1 to 40 digits without a leading zero.
bool deliveryRevision(const QString &value);
// Both canonical decimal revisions (0, or 1-20 digits without leading zero) and
// candidate >= current.
bool acceptsAuthorizationRevision(const QString &candidate, const QString &current);
// An internet date-time (RFC 3339: date, "T", time, optional fraction, "Z" or
// +-hh:mm) as seconds since the Unix epoch; nullopt for anything else.
std::optional<double> date(const QString &value);
// True when decimal text a denotes a larger number than b.
bool newer(const QString &a, const QString &b);
// "ombrix_sender_" and 64 lower-case hexadecimal digits, the whole text.
bool canonicalSenderID(const QString &value);
// The text a pattern rule judges: compatibility forms folded (NFKC, so a fullwidth
// "＠" is "@") and invisible format characters (category Cf: bidirectional marks
// and controls, zero-width spaces and joiners, the soft hyphen) left out, so that
// neither hides what the rule looks for. Nothing for a text that is not whole
// Unicode text (an unpaired surrogate): no pattern can be matched against it, and
// a rule that asks for one must refuse such a text, never pass it.
std::optional<QString> patternView(const QString &text);
// The name unchanged, or nullopt when it is unsafe to show: blank, longer than 90
// code points, not whole Unicode text, carrying a control or bidirectional
// embedding, override or isolate character, or contact details (an at-sign, a URL
// or contact scheme, a telephone-like run of digits) even behind format characters.
// Direction marks (U+200E, U+200F, U+061C) are allowed.
std::optional<QString> safeSenderName(const std::optional<QString> &value);

// A sender object (or null/undefined: no sender). A display name that is longer
// than 90 code points or not whole Unicode text is dropped, like any unsafe name.
std::optional<NotificationDeliverySender> sender(const QJsonValue &value);
// A delivery change object. Its title and body are any text of any length (the
// presenter shapes them for showing); an unpaired surrogate in either is read as
// U+FFFD, in any other of its values it refuses the change.
NotificationDeliveryChange change(const QJsonObject &object);

} // namespace ombrix::rules
