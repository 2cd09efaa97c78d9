// The unread badge: its record and the catch-up pass's step that fetches it.

#include "delivery/NotificationBadge.h"

#include "delivery/NotificationDeliveryWorker.h"
#include "protocol/Json.h"
#include "protocol/ValueRules.h"

#include <QJsonValue>

#include <cmath>

namespace ombrix {

namespace {
constexpr double maxUnreadCount = 9007199254740991.0; // 2^53 - 1, the largest exact whole double
const QString badgeSchema = QStringLiteral("notification_badge.v1");
} // namespace

NotificationBadge decodeNotificationBadge(const QJsonObject &object, const QString &receiver) {
    const auto refused = NotificationDeliveryFailure::response();
    if (!json::hasExactly(object, {"receiverId", "revision", "unreadCount"}))
        throw refused;

    const auto receiverID = object.value(QStringLiteral("receiverId"));
    if (!receiverID.isString() || receiverID.toString() != receiver)
        throw refused;

    const auto revision = object.value(QStringLiteral("revision"));
    if (!revision.isString() || !rules::deliveryRevision(revision.toString()))
        throw refused;

    // A JSON number (never a boolean), whole, within what a double holds exactly.
    const auto count = object.value(QStringLiteral("unreadCount"));
    if (count.type() != QJsonValue::Double)
        throw refused;
    const double value = count.toDouble();
    if (!(value >= 0 && value <= maxUnreadCount) || value != std::floor(value))
        throw refused;

    return NotificationBadge{receiver, revision.toString(), static_cast<qint64>(value)};
}

QCoro::Task<void> NotificationDeliveryWorker::applyBadgeStep(WorkerSession session, CancellationToken token) {
    auto fetching = request(session.receiverPath + QStringLiteral("/badge"), "GET",
                            {{QStringLiteral("Authorization"), session.authorization}}, std::nullopt, badgeSchema,
                            token);
    const QJsonObject data = co_await fetching;

    // The data holds the badge and nothing else.
    if (!json::hasExactly(data, {"badge"}))
        throw NotificationDeliveryFailure::response();
    const auto badge = data.value(QStringLiteral("badge"));
    if (!badge.isObject())
        throw NotificationDeliveryFailure::credential();

    // Nothing is applied under a credential that changed meanwhile.
    auto checking = expectUnchangedCredential(session.credential, NotificationDeliveryFailure::credential(), token);
    co_await checking;

    // Decoded for this receiver, then applied.
    const NotificationBadge record = decodeNotificationBadge(badge.toObject(), session.credential.receiverID);
    auto applying = m_applyBadge(record, token);
    co_await applying;
}

} // namespace ombrix
