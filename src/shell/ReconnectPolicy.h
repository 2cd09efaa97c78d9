#pragma once

// When live delivery tries again, and how long a stream lives: the one place
// where those times are drawn, used by the supervisor and by the herd benchmark.
//
// Every copy of the applet follows this schedule against the same service, so
// nothing in it is fixed to the second: after a service restart fixed waits
// would bring every copy back in the same instant, and fixed lifetimes would
// keep them together for hours. Each wait is drawn from [delay/2, delay] while
// the delay doubles from 1 to 30 seconds (back to 1 after a ready stream); each
// stream lives 240 to 300 seconds; a wake-up waits 0 to 1 second; a wait the
// service asks for (Retry-After) is lengthened by 0 to 50 %.

#include "core/Random.h"

#include <optional>

namespace ombrix {

struct ReconnectRanges {
    // The delay between failed attempts: the first, and where doubling stops.
    double initialDelay = 1.0;
    double maximumDelay = 30.0;
    // A stream's planned lifetime; the longest is the stream's own limit.
    double shortestLifetime = 240.0;
    double longestLifetime = 300.0;
    // The longest wait before reconnecting after a wake-up.
    double wakeSpread = 1.0;
    // The longest wait, even when the service asks for a longer one.
    double longestServiceWait = 600.0;
};

class ReconnectPolicy {
public:
    // `random` must outlive the policy.
    explicit ReconnectPolicy(RandomSource &random, ReconnectRanges ranges = {});

    // The delay the next wait is drawn under, in seconds.
    double delay() const { return m_delay; }
    const ReconnectRanges &ranges() const { return m_ranges; }

    // The wait before the next attempt, in seconds: drawn from [delay/2, delay].
    // With `retryAfter` (the seconds a 429 or 503 answer asked for) the wait is
    // that plus a drawn 0-50 % of it (the ordinary draw first, then this one),
    // never shorter than the ordinary wait and never over the longest service
    // wait: a longer request counts as the longest whose spread still fits, so
    // that copies told to wait long are not all back in the same second. Either
    // way the delay then doubles, up to its maximum.
    double nextWait(std::optional<double> retryAfter = std::nullopt);
    // A ready stream: the delay is back at its start.
    void reset() { m_delay = m_ranges.initialDelay; }
    // A stream's lifetime, in seconds: drawn from [shortest, longest].
    double lifetime();
    // The wait before reconnecting after a wake-up, in seconds: drawn from [0, wakeSpread].
    double wakeWait();

private:
    double draw(double lowest, double highest);

    RandomSource &m_random;
    ReconnectRanges m_ranges;
    double m_delay;
};

} // namespace ombrix
