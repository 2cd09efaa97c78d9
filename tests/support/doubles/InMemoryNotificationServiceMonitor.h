#pragma once

// A notification service monitor whose state the test sets.

#include "presentation/NotificationServiceMonitor.h"

#include <QList>

namespace ombrix {

class InMemoryNotificationServiceMonitor final : public NotificationServiceMonitor {
public:
    QCoro::Task<NotificationServiceState> checkService(CancellationToken token, bool start) override {
        token.throwIfCancelled();
        ++checks;
        if (start)
            ++starts;
        if (!answers.isEmpty())
            co_return answers.takeFirst();
        co_return state;
    }
    // Sets the state and reports a change.
    void set(NotificationServiceState next) {
        state = next;
        serviceChanged();
    }

    NotificationServiceState state = NotificationServiceState::available;
    // Answered first, in turn, before `state`.
    QList<NotificationServiceState> answers;
    int checks = 0;
    int starts = 0;
};

} // namespace ombrix
