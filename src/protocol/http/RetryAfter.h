#pragma once

// The wait an answer asks for in its Retry-After field: a number of seconds, or
// an HTTP date (RFC 9110: the IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", and
// the obsolete "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994").

#include "protocol/http/HttpSession.h"

#include <QByteArray>

#include <optional>

namespace ombrix::http {

// The seconds from `now` (seconds since 1970, UTC) until the time `value` names;
// 0 for a date already past; nullopt when `value` is neither form.
std::optional<double> retryAfterSeconds(const QByteArray &value, double now);

// The answer's Retry-After, read as above; nullopt without one.
std::optional<double> retryAfter(const ResponseHead &answer, double now);

} // namespace ombrix::http
