#include "presentation/NotificationRemotePresentation.h"

#include <utility>

namespace ombrix {

Q_LOGGING_CATEGORY(extensionLog, "com.quorvanta.ombrix.notification-extension")

NotificationRemotePresentation::NotificationRemotePresentation(QString groupKey, NotificationContent fallback,
                                                               Handler handler)
    : m_groupKey(std::move(groupKey)), m_handler(std::move(handler)), m_fallback(std::move(fallback)) {}

bool NotificationRemotePresentation::complete(NotificationContent content) {
    Handler handler;
    {
        std::lock_guard lock(m_lock);
        handler = std::exchange(m_handler, nullptr);
    }
    if (!handler)
        return false;
    qCInfo(extensionLog, "extension_content_handoff");
    handler(std::move(content));
    return true;
}

void NotificationRemotePresentation::finishFallback() {
    if (complete(m_fallback))
        qCCritical(extensionLog, "extension_generic_fallback");
}

} // namespace ombrix
