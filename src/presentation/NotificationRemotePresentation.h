#pragma once

// Lets the presenter run inside a host that must produce exactly one notification
// content for one conversation group and then finish. The host's handler is called
// at most once: by the first hand-off, or by finishFallback() with the fallback.
// Shared between the host and the presenter (std::shared_ptr); thread-safe.

#include "presentation/NotificationCenter.h"

#include <QLoggingCategory>
#include <QString>

#include <functional>
#include <mutex>

namespace ombrix {

Q_DECLARE_LOGGING_CATEGORY(extensionLog) // "com.quorvanta.ombrix.notification-extension"

class NotificationRemotePresentation {
public:
    using Handler = std::function<void(NotificationContent content)>;

    NotificationRemotePresentation(QString groupKey, NotificationContent fallback, Handler handler);

    NotificationRemotePresentation(const NotificationRemotePresentation &) = delete;
    NotificationRemotePresentation &operator=(const NotificationRemotePresentation &) = delete;

    // The conversation group whose content this object takes.
    const QString &groupKey() const { return m_groupKey; }

    // Hands `content` to the handler unless it has been taken already. True when this
    // call handed it. The handler runs on the calling thread, outside the lock.
    bool complete(NotificationContent content);
    // Hands the fallback content, if nothing was handed before.
    void finishFallback();

private:
    const QString m_groupKey;
    std::mutex m_lock;
    Handler m_handler; // guarded by m_lock; taken once
    const NotificationContent m_fallback;
};

} // namespace ombrix
