#pragma once

// What went wrong with live delivery, for the log and for --status.
//
// A failure is told in fixed words only: its kind, its HTTP status and a reason
// naming the call and the rule, never anything the service or a person wrote.
// The supervisor reports every failed attempt here. A line is written when the
// kind, status or reason differs from the failure before; a failure that only
// repeats is counted (a debug line each), and the count is told in one line once
// the live stream is ready again. The last failure is kept for --status.

#include "core/Clock.h"

#include <QString>
#include <QVariantMap>

#include <exception>
#include <optional>

namespace ombrix {

struct DeliveryFailureNote {
    // A kind of NotificationDeliveryFailure ("transport", "receiverRejected", …),
    // or "network", "desktop", "json", "cancelled", "error" for the other failures.
    QString kind;
    QString reason;
    // The HTTP status, when there is one; else 0.
    int statusCode = 0;

    bool operator==(const DeliveryFailureNote &) const = default;
};

// The note for a caught failure.
DeliveryFailureNote describeFailure(const std::exception_ptr &failure);

// "transport (HTTP 503): stream: closed by the service".
QString describe(const DeliveryFailureNote &note);

class DeliveryFailureLog {
public:
    // The members of the running copy's answer to LastFailure (D-Bus a{sv}); an
    // empty map when there was no failure since it started.
    static inline const QString kindKey = QStringLiteral("kind");            // s
    static inline const QString reasonKey = QStringLiteral("reason");        // s
    static inline const QString statusCodeKey = QStringLiteral("statusCode"); // i, 0 when none
    static inline const QString secondsAgoKey = QStringLiteral("secondsAgo"); // x
    // b: the live stream was ready again after it (the failure is of before the
    // current connection).
    static inline const QString recoveredKey = QStringLiteral("recovered");

    struct Last {
        DeliveryFailureNote note;
        // The clock's uptime when it last happened.
        double at = 0;
        // The live stream has been ready since.
        bool recovered = false;
    };

    // `clock` must outlive this object.
    explicit DeliveryFailureLog(const Clock &clock) : m_clock(clock) {}

    // An attempt failed.
    void failed(const DeliveryFailureNote &note);
    // The live stream is ready: a run of failures, if any, is over.
    void recovered();

    std::optional<Last> last() const { return m_last; }
    // The answer to LastFailure.
    QVariantMap answer() const;

private:
    const Clock &m_clock;
    std::optional<Last> m_last;
    // Failed attempts since the stream was last ready.
    int m_failures = 0;
};

} // namespace ombrix
