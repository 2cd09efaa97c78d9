#include "protocol/DeliveryModel.h"

namespace ombrix {

namespace {
std::string describe(NotificationDeliveryFailure::Kind kind, int statusCode) {
    std::string text = "delivery failure: ";
    text += toString(kind);
    if (statusCode != 0)
        text += " (" + std::to_string(statusCode) + ")";
    return text;
}
} // namespace

NotificationDeliveryFailure::NotificationDeliveryFailure(Kind kind, int statusCode)
    : std::runtime_error(describe(kind, statusCode)), m_kind(kind), m_statusCode(statusCode) {}

const char *toString(NotificationDeliveryFailure::Kind kind) {
    switch (kind) {
    case NotificationDeliveryFailure::Kind::transport: return "transport";
    case NotificationDeliveryFailure::Kind::receiverRejected: return "receiverRejected";
    case NotificationDeliveryFailure::Kind::credential: return "credential";
    case NotificationDeliveryFailure::Kind::response: return "response";
    case NotificationDeliveryFailure::Kind::expiredCursor: return "expiredCursor";
    }
    return "unknown";
}

} // namespace ombrix
