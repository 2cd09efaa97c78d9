#pragma once

#include <QLoggingCategory>

// The delivery worker's debug lines: each call to the service and its outcome,
// each stream event by its type, each page of the feed by its size, and each
// failure by its kind, status and reason. Off unless turned on
// (QT_LOGGING_RULES="com.quorvanta.ombrix.delivery.debug=true"). Never an
// identifier, proof, token, title or body: only fixed words and numbers.
Q_DECLARE_LOGGING_CATEGORY(lcDelivery)
