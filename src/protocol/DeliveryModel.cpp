#include "protocol/DeliveryModel.h"

namespace ombrix {

namespace {
std::string reasonText(const char *rule, const char *call) {
    return call ? std::string(call) + ": " + rule : std::string(rule);
}

std::string describe(NotificationDeliveryFailure::Kind kind, int statusCode, const std::string &reason) {
    std::string text = "delivery failure: ";
    text += toString(kind);
    if (statusCode != 0)
        text += " (" + std::to_string(statusCode) + ")";
    return text + ": " + reason;
}
} // namespace

NotificationDeliveryFailure::NotificationDeliveryFailure(Kind kind, int statusCode, const char *rule,
                                                         const char *call)
    : std::runtime_error(describe(kind, statusCode, reasonText(rule, call))), m_kind(kind),
      m_statusCode(statusCode), m_rule(rule), m_call(call) {}

QString NotificationDeliveryFailure::reason() const {
    const std::string text = reasonText(m_rule, m_call);
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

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
