#pragma once

// The service's answer envelope: {"success": true, "meta": {"schema": …}, "data": {…}}.
// One reader for every caller; what a caller is strict about is spelled out in
// its Strictness (which status passes, whether the answer must forbid caching,
// whether other top-level members are refused, which schema "meta" names).

#include "protocol/DeliveryModel.h"
#include "protocol/http/HttpSession.h"

#include <QJsonObject>
#include <QString>

namespace ombrix::envelope {

enum class AcceptedStatus {
    exactly200, // a 201 or a 204 is as wrong as a 404
    any2xx,     // 200 to 299
};

struct Strictness {
    AcceptedStatus status = AcceptedStatus::exactly200;
    // The longest body read; one byte more is refused.
    qint64 bodyCap = 0;
    // The answer's "Cache-Control" must contain "no-store" (any letter case).
    bool requireNoStore = true;
    // The top level holds "success", "meta" and "data" and nothing else.
    bool exactMembers = true;
    // "meta" must be an object whose "schema" is this text; empty: "meta" is not read.
    QString schema;
};

// The delivery worker's calls: exactly 200, no-store, exactly the three members.
Strictness worker(QString schema, qint64 bodyCap);
// The credential renewal: exactly 200, no-store, other top-level members tolerated.
Strictness renewal(QString schema, qint64 bodyCap);
// The pairing steps: any 2xx, no cache rule, other members tolerated, "meta" not read.
Strictness pairing(qint64 bodyCap);
// The pairing's activation call: exactly 200, no cache rule, other members tolerated.
Strictness activation(QString schema, qint64 bodyCap);

struct Opened {
    QJsonObject meta; // empty when the strictness names no schema
    QJsonObject data;
};

// The body as a JSON object, whatever the status: over `bodyCap` is
// NotificationDeliveryFailure::response; a body that is not JSON (the empty one
// included) throws JsonReadError; a top level that is not an object is `response`.
QJsonObject body(const http::Response &answer, qint64 bodyCap);

// The success envelope of an answer whose body is already read as `top`. The
// first broken rule decides, in this order: status, "Cache-Control", members,
// "success", "meta", "data"; each breach is NotificationDeliveryFailure::response.
Opened open(const http::Response &answer, const QJsonObject &top, const Strictness &rules);

// The whole answer: status, size and "Cache-Control" first (without reading the
// body), then the body, then the envelope, with the failures of body() and open().
Opened read(const http::Response &answer, const Strictness &rules);

// A busy service (429 or 503, from it or a proxy before it, whose answer may be
// HTML or empty) is told by the head alone: NotificationDeliveryFailure::transport
// with `rule`, carrying the wait its Retry-After asks for (`now`: seconds since
// 1970, UTC). Nothing for any other status.
void throwIfBusy(const http::ResponseHead &answer, double now, FailureReason rule);

// The answer forbids caching: its "Cache-Control", lower-cased, contains "no-store"
// (the live stream's head is held to the same rule).
bool forbidsCaching(const http::ResponseHead &answer);

// The error envelope's code ("error" → "code"), or an empty text when there is none.
QString errorCode(const QJsonObject &top);

} // namespace ombrix::envelope
