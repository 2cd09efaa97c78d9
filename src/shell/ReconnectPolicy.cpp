/*
 * Scales random units into reconnect waits and stream lifetimes; nextWait() also doubles the delay
 * its later draws use.
 */
#include "shell/ReconnectPolicy.h"

#include <algorithm>

namespace ombrix {

ReconnectPolicy::ReconnectPolicy(RandomSource &random, ReconnectRanges ranges)
    : m_random(random), m_ranges(ranges), m_delay(ranges.initialDelay) {}

double ReconnectPolicy::draw(double lowest, double highest) {
    const double unit = std::clamp(m_random.uniform(), 0.0, 1.0);
    return lowest + unit * (highest - lowest);
}

double ReconnectPolicy::nextWait(std::optional<double> retryAfter) {
    double wait = draw(m_delay / 2, m_delay);
    if (retryAfter) {
        // Spread over [asked, 1.5 × asked], which must fit under the longest wait.
        const double asked = std::clamp(*retryAfter, 0.0, m_ranges.longestServiceWait / 1.5);
        // With the default ranges, a request for 1000 s is cut to 400 and drawn from 400 to 600.
        wait = std::max(wait, draw(asked, asked * 1.5));
    }
    // Doubling only after the draw keeps the first default wait within 0.5 to 1 s; 16 becomes 30,
    // not 32.
    m_delay = std::min(m_delay * 2, m_ranges.maximumDelay);
    return wait;
}

double ReconnectPolicy::lifetime() { return draw(m_ranges.shortestLifetime, m_ranges.longestLifetime); }

double ReconnectPolicy::wakeWait() { return draw(0.0, m_ranges.wakeSpread); }

} // namespace ombrix
