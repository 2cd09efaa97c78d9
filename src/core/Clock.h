#pragma once

#include "core/Cancellation.h"

#include <qcoro/qcorotask.h>

#include <chrono>

namespace ombrix {

// Wall-clock and monotonic time, injectable so tests can fix the time.
class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since 1970-01-01T00:00:00Z.
    virtual double now() const = 0;
    // Seconds on a monotonic clock (since some fixed moment such as boot).
    virtual double uptime() const = 0;
};

class SystemClock final : public Clock {
public:
    double now() const override;
    double uptime() const override;
};

// Waits for a duration. Injectable so tests read the requested waits instead of
// spending them.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    // Resumes after `duration`, or fails with CancellationError as soon as `token` is cancelled.
    virtual QCoro::Task<void> sleep(std::chrono::nanoseconds duration, CancellationToken token) = 0;
};

// Sleeps on a single-shot timer of the event loop.
class TimerSleeper final : public Sleeper {
public:
    QCoro::Task<void> sleep(std::chrono::nanoseconds duration, CancellationToken token) override;
};

} // namespace ombrix
