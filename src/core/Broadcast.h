#pragma once

// Lets any number of coroutines wait for the next time something happens.
// Main thread only.

#include "core/Async.h"

#include <utility>
#include <vector>

namespace ombrix {

class Broadcast {
public:
    // Resolves at the next notify() after the call (the wait is registered at
    // once, before the caller's next suspension).
    QCoro::Task<void> next(CancellationToken token) {
        Pending<void> wake;
        // Waits that ended by cancellation are dropped here.
        std::erase_if(m_waiters, [](const Pending<void> &waiter) { return waiter.isSettled(); });
        m_waiters.push_back(wake);
        co_await wake.wait(std::move(token));
    }

    // Ends every wait registered until now.
    void notify() {
        const auto waiters = std::exchange(m_waiters, {});
        for (const auto &waiter : waiters)
            waiter.resolve();
    }

private:
    std::vector<Pending<void>> m_waiters;
};

} // namespace ombrix
