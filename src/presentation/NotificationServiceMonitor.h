#pragma once

// What delivery needs to know about the desktop's notification service besides
// showing notifications: whether there is one at all, and when that may have
// changed. Without one, messages are left on the service (they are shown once
// one starts) and the status says so.

#include "core/Broadcast.h"

#include <qcoro/qcorotask.h>

namespace ombrix {

enum class NotificationServiceState {
    available, // a service runs, or the bus can start one
    absent,    // none runs and none can be started
};

class NotificationServiceMonitor {
public:
    virtual ~NotificationServiceMonitor() = default;

    // The service's state, asked now. With `start`, a service that the bus can
    // start is started for the question (one whose start fails is `absent`);
    // without, being startable is enough.
    virtual QCoro::Task<NotificationServiceState> checkService(CancellationToken token, bool start) = 0;

    // Resolves at the next change seen after the call: a service taking the name
    // or leaving it.
    QCoro::Task<void> nextServiceChange(CancellationToken token) { return m_serviceChanges.next(std::move(token)); }

protected:
    // Ends every nextServiceChange() waiting now.
    void serviceChanged() { m_serviceChanges.notify(); }

private:
    Broadcast m_serviceChanges;
};

} // namespace ombrix
