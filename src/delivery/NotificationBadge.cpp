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
    using Failure = NotificationDeliveryFailure;
    if (!json::hasExactly(object, {"receiverId", "revision", "unreadCount"}))
        throw Failure::response("badge: members not exactly receiverId, revision, unreadCount");

    const auto receiverID = object.value(QStringLiteral("receiverId"));
    if (!receiverID.isString() || receiverID.toString() != receiver)
        throw Failure::response("badge: receiverId not this receiver's");

    const auto revision = object.value(QStringLiteral("revision"));
    if (!revision.isString() || !rules::deliveryRevision(revision.toString()))
        throw Failure::response("badge: revision");

    // A JSON number (never a boolean), whole, within what a double holds exactly.
    const auto count = object.value(QStringLiteral("unreadCount"));
    if (count.type() != QJsonValue::Double)
        throw Failure::response("badge: unreadCount not a number");
    const double value = count.toDouble();
    if (!(value >= 0 && value <= maxUnreadCount) || value != std::floor(value))
        throw Failure::response("badge: unreadCount not a whole count in range");

    return NotificationBadge{receiver, revision.toString(), static_cast<qint64>(value)};
}

QCoro::Task<void> NotificationDeliveryWorker::applyBadgeStep(WorkerSession session, CancellationToken token) {
    QJsonObject data;
    try {
        auto fetching = request(session.receiverPath + QStringLiteral("/badge"), "GET",
                                {{QStringLiteral("Authorization"), session.authorization}}, std::nullopt,
                                badgeSchema, token);
        data = co_await fetching;
    } catch (const NotificationDeliveryFailure &failure) {
        throw failure.during("badge");
    }

    // The data holds the badge and nothing else.
    if (!json::hasExactly(data, {"badge"}))
        throw NotificationDeliveryFailure::response("badge: data members not exactly badge");
    const auto badge = data.value(QStringLiteral("badge"));
    if (!badge.isObject())
        throw NotificationDeliveryFailure::credential("badge: badge not an object");

    // Nothing is applied under a credential that changed meanwhile.
    auto checking = expectUnchangedCredential(
        session.credential, NotificationDeliveryFailure::credential("credential changed before the badge"), token);
    co_await checking;

    // Decoded for this receiver, then applied.
    const NotificationBadge record = decodeNotificationBadge(badge.toObject(), session.credential.receiverID);
    auto applying = m_applyBadge(record, token);
    co_await applying;
}

} // namespace ombrix
