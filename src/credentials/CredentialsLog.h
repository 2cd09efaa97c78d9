#pragma once

#include <QLoggingCategory>

// The receiver credential's lines: whether a renewal is due, the renewal call and
// its outcome, failures of the stored record by their reason (debug, off unless
// turned on: QT_LOGGING_RULES="com.quorvanta.ombrix.credentials.debug=true"), and
// one line when the credential was renewed. Never an identifier, proof, token,
// revision or date of the record: only fixed words and numbers.
Q_DECLARE_LOGGING_CATEGORY(lcCredentials)
