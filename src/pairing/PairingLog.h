#pragma once

#include <QLoggingCategory>

// The pairing flow's debug lines: each step, each call and its outcome, and the
// rule an answer broke. Off unless turned on
// (QT_LOGGING_RULES="com.quorvanta.ombrix.pairing.debug=true"). Never a
// reference, proof, identifier or URL fragment: only fixed words and numbers.
Q_DECLARE_LOGGING_CATEGORY(lcPairing)
