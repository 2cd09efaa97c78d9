#include "shell/ReconnectPolicy.h"

#include "support/doubles/ChosenRandom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

using namespace ombrix;

namespace {

// Draws `count` waits, each with the value `unit`.
std::vector<double> waits(double unit, int count) {
    ChosenRandom random(unit);
    ReconnectPolicy policy(random);
    std::vector<double> drawn;
    for (int i = 0; i < count; ++i)
        drawn.push_back(policy.nextWait());
    return drawn;
}

} // namespace

// Each wait is drawn from [delay/2, delay] while the delay doubles from 1 to 30 s.
TEST(ReconnectPolicy, WaitsAreDrawnBetweenHalfTheDelayAndTheDelay) {
    EXPECT_EQ(waits(0.0, 8), (std::vector<double>{0.5, 1, 2, 4, 8, 15, 15, 15}));
    EXPECT_EQ(waits(1.0, 8), (std::vector<double>{1, 2, 4, 8, 16, 30, 30, 30}));
    EXPECT_EQ(waits(0.5, 3), (std::vector<double>{0.75, 1.5, 3}));
}

TEST(ReconnectPolicy, AReadyStreamBringsTheDelayBackToOneSecond) {
    ChosenRandom random(0.0);
    ReconnectPolicy policy(random);
    for (int i = 0; i < 6; ++i)
        policy.nextWait();
    EXPECT_EQ(policy.delay(), 30.0);
    policy.reset();
    EXPECT_EQ(policy.delay(), 1.0);
    EXPECT_EQ(policy.nextWait(), 0.5);
}

// Lifetimes from [240, 300] s, wake-up waits from [0, 1] s.
TEST(ReconnectPolicy, LifetimesAndWakeWaitsAreDrawnFromTheirRanges) {
    ChosenRandom random;
    random.choose({0.0, 1.0, 0.25, 0.0, 1.0, 0.5});
    ReconnectPolicy policy(random);
    EXPECT_EQ(policy.lifetime(), 240.0);
    EXPECT_EQ(policy.lifetime(), 300.0);
    EXPECT_EQ(policy.lifetime(), 255.0);
    EXPECT_EQ(policy.wakeWait(), 0.0);
    EXPECT_EQ(policy.wakeWait(), 1.0);
    EXPECT_EQ(policy.wakeWait(), 0.5);
    // Neither touches the delay.
    EXPECT_EQ(policy.delay(), 1.0);
}

// A busy service's Retry-After: that plus a drawn 0-50 %, at most 10 minutes,
// never shorter than the ordinary wait; the doubling goes on from the delay before.
TEST(ReconnectPolicy, RetryAfterIsSpreadAndCapped) {
    struct Case {
        const char *why;
        double retryAfter;
        double ordinaryDraw, serviceDraw;
        double wait;
    };
    const Case cases[] = {
        {"as asked", 120, 1.0, 0.0, 120},
        {"with the whole spread", 120, 1.0, 1.0, 180},
        {"with part of it", 10, 0.0, 0.5, 12.5},
        {"the spread's top under the cap", 400, 0.0, 1.0, 600},
        {"past the cap: still spread, lowest", 3600, 0.0, 0.0, 400},
        {"past the cap: still spread, highest", 3600, 1.0, 1.0, 600},
        {"shorter than the ordinary wait", 0, 1.0, 1.0, 1},
    };
    for (const auto &c : cases) {
        ChosenRandom random;
        random.choose({c.ordinaryDraw, c.serviceDraw});
        ReconnectPolicy policy(random);
        EXPECT_DOUBLE_EQ(policy.nextWait(c.retryAfter), c.wait) << c.why;
        EXPECT_EQ(policy.delay(), 2.0) << c.why;
        EXPECT_EQ(random.draws(), 2) << c.why;
    }
    ChosenRandom random(0.0);
    ReconnectPolicy policy(random);
    policy.nextWait();
    policy.nextWait(60);
    EXPECT_EQ(policy.nextWait(), 2.0); // the delay went on from 2 to 4
}

// The real source is seeded from the system: two of them do not draw alike.
TEST(ReconnectPolicy, SystemRandomDrawsDifferFromCopyToCopy) {
    SystemRandom first, second;
    std::set<double> seen;
    bool differ = false;
    for (int i = 0; i < 100; ++i) {
        const double a = first.uniform(), b = second.uniform();
        EXPECT_GE(a, 0.0);
        EXPECT_LE(a, 1.0);
        differ = differ || a != b;
        seen.insert(a);
    }
    EXPECT_TRUE(differ);
    EXPECT_GT(seen.size(), 90u);
}
