#pragma once

#include <QList>
#include <QMap>
#include <QString>

#include <optional>
#include <stdexcept>

namespace ombrix {

// The error value of the delivery protocol. Only the supervisor turns it into
// words for the user; every other component passes it on unchanged.
class NotificationDeliveryFailure : public std::runtime_error {
public:
    enum class Kind { transport, receiverRejected, credential, response, expiredCursor };

    static NotificationDeliveryFailure transport(int statusCode) { return {Kind::transport, statusCode}; }
    static NotificationDeliveryFailure receiverRejected(int statusCode) {
        return {Kind::receiverRejected, statusCode};
    }
    static NotificationDeliveryFailure credential() { return {Kind::credential, 0}; }
    static NotificationDeliveryFailure response() { return {Kind::response, 0}; }
    static NotificationDeliveryFailure expiredCursor() { return {Kind::expiredCursor, 0}; }

    Kind kind() const noexcept { return m_kind; }
    // The HTTP status of `transport` and `receiverRejected`; 0 for the other kinds.
    int statusCode() const noexcept { return m_statusCode; }

    bool operator==(const NotificationDeliveryFailure &other) const noexcept {
        return m_kind == other.m_kind && m_statusCode == other.m_statusCode;
    }

private:
    NotificationDeliveryFailure(Kind kind, int statusCode);

    Kind m_kind;
    int m_statusCode;
};

const char *toString(NotificationDeliveryFailure::Kind kind);

// The receiver credential as the worker uses it.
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
