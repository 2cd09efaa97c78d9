// The herd after a service restart: many simulated applets, each following the
// applet's own reconnect policy (shell/ReconnectPolicy, the code the supervisor
// runs), beside the same population on the fixed schedule the policy replaced
// (waits of exactly 1, 2, 4, 8, 16 and 30 s, streams of exactly 300 s), kept
// here as the reference.
//
//     cmake --build build/release --target herd_bench && build/release/bench/herd_bench
//     herd_bench [--applets N] [--down SECONDS] [--admit PER_SECOND] [--until SECONDS]
//
// The model, event by event (one pending event per applet):
// - Before the restart every applet holds a ready stream. At 0 s the service
//   restarts: every stream breaks within the same 100 ms, and each applet waits
//   as after any failure (its delay is 1 s after a ready stream).
// - The service is down for --down seconds (default 10): every attempt fails.
// - Then it admits new streams at --admit a second (default N/100) from a bucket
//   that holds one second of them; an attempt finding it empty is refused (503
//   without Retry-After) and the applet waits its next wait.
// - An admitted attempt is a ready stream at once: the delay is back at 1 s and
//   the stream lives its lifetime, then the applet waits its wait and reopens.
// An attempt counts as one request (in the applet it is a worker session and
// the stream's request).
//
// Printed: the peak request rate (the busiest 100 ms, per second), the time
// until 99 % of the applets hold a stream again, the refused attempts until
// then, and the peak-to-mean ratio of stream openings per second in the ten
// minutes from one hour after the restart.

#include "shell/ReconnectPolicy.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

using namespace ombrix;

namespace {

struct Settings {
    std::uint32_t applets = 100'000;
    double down = 10;
    double admitPerSecond = 0; // 0: applets / 100
    double until = 3600 + 600;
};

// The schedule the policy replaced: every wait the whole delay, every stream 300 s.
class FixedSchedule {
public:
    double nextWait() {
        const double wait = m_delay;
        m_delay = std::min(m_delay * 2, 30.0);
        return wait;
    }
    void reset() { m_delay = 1; }
    double lifetime() const { return 300; }

private:
    double m_delay = 1;
};

struct Figures {
    double peakRequestsPerSecond = 0;
    std::optional<double> ninetyNineConnected;
    std::uint64_t refusedUntilThen = 0;
    double openingsPeakToMean = 0;
    std::uint64_t requests = 0;
};

struct Event {
    double at;
    std::uint32_t applet;
    bool streamEnds; // else: an attempt
    bool operator>(const Event &other) const { return at > other.at; }
};

template <typename Schedule>
Figures simulate(const Settings &settings, std::vector<Schedule> &schedules, std::mt19937_64 &jitter) {
    const std::uint32_t n = settings.applets;
    const double admitRate = settings.admitPerSecond > 0 ? settings.admitPerSecond : n / 100.0;
    constexpr double bucket = 0.1; // seconds per request-rate bucket
    std::vector<std::uint32_t> requestsPerBucket(static_cast<std::size_t>(settings.until / bucket) + 1);
    const double windowStart = 3600, windowEnd = std::min(settings.until, 3600.0 + 600.0);
    std::vector<std::uint32_t> openingsPerSecond(static_cast<std::size_t>(std::max(0.0, windowEnd - windowStart)));

    std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
    std::uniform_real_distribution<double> restartNoticed(0.0, 0.1);
    // The restart: every stream breaks, each applet waits as after a failure.
    for (std::uint32_t i = 0; i < n; ++i)
        events.push({restartNoticed(jitter) + schedules[i].nextWait(), i, false});

    Figures figures;
    std::uint32_t connected = 0;
    double tokens = admitRate; // a full bucket when the service comes back
    double tokensAt = settings.down;
    std::uint64_t refused = 0;
    while (!events.empty()) {
        const Event event = events.top();
        events.pop();
        if (event.at >= settings.until)
            break;
        auto &schedule = schedules[event.applet];
        if (event.streamEnds) {
            --connected;
            events.push({event.at + schedule.nextWait(), event.applet, false});
            continue;
        }
        ++figures.requests;
        ++requestsPerBucket[static_cast<std::size_t>(event.at / bucket)];
        bool admitted = false;
        if (event.at >= settings.down) {
            tokens = std::min(admitRate, tokens + (event.at - tokensAt) * admitRate);
            tokensAt = event.at;
            if (tokens >= 1) {
                tokens -= 1;
                admitted = true;
            }
        }
        if (!admitted) {
            ++refused;
            events.push({event.at + schedule.nextWait(), event.applet, false});
            continue;
        }
        schedule.reset();
        ++connected;
        if (!figures.ninetyNineConnected && connected >= 0.99 * n) {
            figures.ninetyNineConnected = event.at;
            figures.refusedUntilThen = refused;
        }
        if (event.at >= windowStart && event.at < windowEnd)
            ++openingsPerSecond[static_cast<std::size_t>(event.at - windowStart)];
        events.push({event.at + schedule.lifetime(), event.applet, true});
    }

    figures.peakRequestsPerSecond =
        *std::max_element(requestsPerBucket.begin(), requestsPerBucket.end()) / bucket;
    if (!openingsPerSecond.empty()) {
        double total = 0;
        for (auto count : openingsPerSecond)
            total += count;
        const double mean = total / static_cast<double>(openingsPerSecond.size());
        const auto peak = *std::max_element(openingsPerSecond.begin(), openingsPerSecond.end());
        figures.openingsPeakToMean = mean > 0 ? peak / mean : 0;
    }
    return figures;
}

double parse(const char *text, const char *option) {
    char *end = nullptr;
    const double value = std::strtod(text, &end);
    if (!end || *end != '\0' || value < 0) {
        std::fprintf(stderr, "herd_bench: %s needs a number\n", option);
        std::exit(2);
    }
    return value;
}

std::string seconds(const std::optional<double> &value) {
    if (!value)
        return "not reached";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", *value);
    return text;
}

} // namespace

int main(int argc, char **argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const char *option = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "usage: herd_bench [--applets N] [--down S] [--admit PER_SECOND] [--until S]\n");
            return 2;
        }
        const double value = parse(argv[++i], option);
        if (!std::strcmp(option, "--applets") && value >= 1)
            settings.applets = static_cast<std::uint32_t>(value);
        else if (!std::strcmp(option, "--down"))
            settings.down = value;
        else if (!std::strcmp(option, "--admit"))
            settings.admitPerSecond = value;
        else if (!std::strcmp(option, "--until") && value > 0)
            settings.until = value;
        else {
            std::fprintf(stderr, "herd_bench: unknown option %s\n", option);
            return 2;
        }
    }

    const auto started = std::chrono::steady_clock::now();
    std::mt19937_64 jitter{std::random_device{}()};

    // The applet's own policy, one per simulated applet, each drawing from the
    // real source (seeded from the system's random device).
    SystemRandom random;
    std::vector<ReconnectPolicy> policies;
    policies.reserve(settings.applets);
    for (std::uint32_t i = 0; i < settings.applets; ++i)
        policies.emplace_back(random);
    const Figures spread = simulate(settings, policies, jitter);

    std::vector<FixedSchedule> fixed(settings.applets);
    const Figures reference = simulate(settings, fixed, jitter);

    const double admit = settings.admitPerSecond > 0 ? settings.admitPerSecond : settings.applets / 100.0;
    std::printf("%u applets; the service is down %.0f s, then admits %.0f streams a second; %.0f s simulated\n\n",
                settings.applets, settings.down, admit, settings.until);
    std::printf("%-58s %16s %16s\n", "", "drawn (policy)", "fixed (before)");
    std::printf("%-58s %16.0f %16.0f\n", "peak request rate (busiest 100 ms), requests/s", spread.peakRequestsPerSecond,
                reference.peakRequestsPerSecond);
    std::printf("%-58s %16s %16s\n", "99 % connected again after", seconds(spread.ninetyNineConnected).c_str(),
                seconds(reference.ninetyNineConnected).c_str());
    std::printf("%-58s %16llu %16llu\n", "refused attempts until then",
                static_cast<unsigned long long>(spread.refusedUntilThen),
                static_cast<unsigned long long>(reference.refusedUntilThen));
    std::printf("%-58s %16.1f %16.1f\n", "stream openings per second, peak / mean, 1 h later", spread.openingsPeakToMean,
                reference.openingsPeakToMean);
    std::printf("%-58s %16llu %16llu\n", "attempts in all", static_cast<unsigned long long>(spread.requests),
                static_cast<unsigned long long>(reference.requests));
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("\n(%.1f s)\n", took);
    return 0;
}
