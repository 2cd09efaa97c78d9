#pragma once

#include <QList>
#include <QMap>
#include <QString>

#include <cstddef>
#include <optional>
#include <stdexcept>

namespace ombrix {

// Why a failure happened, in a few fixed words: which call or record, which rule.
// Only text fixed at compile time fits (a string literal of printable ASCII, at
// most 80 characters), so a reason can never carry what the service or a person
// wrote, nor an identifier, token or proof: it is safe to log and to show.
class FailureReason {
public:
    template <std::size_t N>
    consteval FailureReason(const char (&text)[N]) : m_text(text) {
        static_assert(N >= 2 && N <= 81, "a reason is 1 to 80 characters");
        for (std::size_t i = 0; i + 1 < N; ++i) {
            if (text[i] < 0x20 || text[i] > 0x7e)
                throw "a reason is printable ASCII"; // not a constant expression: the build fails
        }
    }
    const char *text() const noexcept { return m_text; }

private:
    const char *m_text;
};

// The error value of the delivery protocol. Only the supervisor turns it into
// words for the user; every other component passes it on unchanged.
//
// Each failure says why in fixed words: the rule its throw site checked, and
// (once the code that made the call names it) the call. Two failures are equal
// when their kind and status are: the reason is for people, not for decisions.
class NotificationDeliveryFailure : public std::runtime_error {
public:
    enum class Kind { transport, receiverRejected, credential, response, expiredCursor };

    static NotificationDeliveryFailure transport(int statusCode, FailureReason rule) {
        return {Kind::transport, statusCode, rule.text(), nullptr};
    }
    static NotificationDeliveryFailure receiverRejected(int statusCode, FailureReason rule) {
        return {Kind::receiverRejected, statusCode, rule.text(), nullptr};
    }
    static NotificationDeliveryFailure credential(FailureReason rule) {
        return {Kind::credential, 0, rule.text(), nullptr};
    }
    static NotificationDeliveryFailure response(FailureReason rule) {
        return {Kind::response, 0, rule.text(), nullptr};
    }
    static NotificationDeliveryFailure expiredCursor(FailureReason rule) {
        return {Kind::expiredCursor, 0, rule.text(), nullptr};
    }

    Kind kind() const noexcept { return m_kind; }
    // The HTTP status of `transport` and `receiverRejected`; 0 for the other kinds.
    int statusCode() const noexcept { return m_statusCode; }
    // "call: rule", or the rule alone while no call is named.
    QString reason() const;

    // The same failure, told as happening during `call`; unchanged when a call is named already.
    NotificationDeliveryFailure during(FailureReason call) const {
        if (m_call)
            return *this;
        NotificationDeliveryFailure named(m_kind, m_statusCode, m_rule, call.text());
        named.m_retryAfter = m_retryAfter;
        named.m_ordinaryEnd = m_ordinaryEnd;
        return named;
    }

    // The seconds a 429 or 503 answer asked the caller to wait (its Retry-After), when it did.
    std::optional<double> retryAfter() const noexcept { return m_retryAfter; }
    NotificationDeliveryFailure withRetryAfter(std::optional<double> seconds) const {
        auto copy = *this;
        copy.m_retryAfter = seconds;
        return copy;
    }
    // The live stream ended the ordinary way (the service closed it once it was
    // ready): nothing went wrong, the stream is only to be opened again.
    bool ordinaryEnd() const noexcept { return m_ordinaryEnd; }
    NotificationDeliveryFailure asOrdinaryEnd() const {
        auto copy = *this;
        copy.m_ordinaryEnd = true;
        return copy;
    }

    bool operator==(const NotificationDeliveryFailure &other) const noexcept {
        return m_kind == other.m_kind && m_statusCode == other.m_statusCode;
    }

private:
    NotificationDeliveryFailure(Kind kind, int statusCode, const char *rule, const char *call);

    Kind m_kind;
    int m_statusCode;
    // Both point at string literals (see FailureReason).
    const char *m_rule;
    const char *m_call;
    std::optional<double> m_retryAfter;
    bool m_ordinaryEnd = false;
};

const char *toString(NotificationDeliveryFailure::Kind kind);

// The receiver credential as the worker uses it.
// Where the service keeps one receiver's resources (its activation, refresh,
// worker session, feed and stream lie below it).
inline QString receiverResourcePath(const QString &receiverID) {
    return QStringLiteral("/api/v2/notification-receivers/") + receiverID;
}

struct NotificationWorkerCredential {
    QString receiverID;
    QString refreshProof;
    QString authorizationRevision;
    // Seconds since 1970-01-01T00:00:00Z.
    double expiresAt = 0;

    bool operator==(const NotificationWorkerCredential &) const = default;
};

struct NotificationDeliverySender {
    // "ombrix_sender_" and 64 lower-case hexadecimal digits.
    QString canonicalID;
    // Present only when it passed the sender-name rule.
    std::optional<QString> displayName;

    bool operator==(const NotificationDeliverySender &) const = default;
};

// One notification to add, replace or withdraw.
struct NotificationDeliveryChange {
    QString notificationID;
    QString revision;
    bool withdrawn = false;
    QString title;
    QString body;
    QString groupKey;
    bool audible = false;
    QMap<QString, QString> target;
    std::optional<NotificationDeliverySender> sender;

    bool operator==(const NotificationDeliveryChange &) const = default;
};

// The unread count of a receiver and the revision of that count.
struct NotificationBadge {
    QString receiverID;
    QString revision;
    qint64 unreadCount = 0;

    bool operator==(const NotificationBadge &) const = default;
};

} // namespace ombrix
