#pragma once

#include <QLoggingCategory>

// The protocol's debug lines: HTTPS calls that failed and TLS errors, by how;
// sender names left out, by why. (An answer or value refused fails with its
// reason, which its caller tells.) Off unless turned on
// (QT_LOGGING_RULES="com.quorvanta.ombrix.protocol.debug=true"). Never an
// identifier, proof, token, title or body: only fixed words and numbers.
Q_DECLARE_LOGGING_CATEGORY(lcProtocol)
