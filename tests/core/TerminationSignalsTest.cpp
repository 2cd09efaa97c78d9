#include "core/TerminationSignals.h"

#include "core/Async.h"
#include "core/Clock.h"
#include "support/Sync.h"

#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

using namespace ombrix;
using namespace std::chrono_literals;

namespace {

const int terminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Sets `*flag` when the command's frame goes: the command has unwound.
struct Unwound {
    bool *flag;
    ~Unwound() { *flag = true; }
};

QCoro::Task<int> waitLong(CancellationToken token, bool *unwound) {
    Unwound guard{unwound};
    TimerSleeper sleeper;
    auto sleeping = sleeper.sleep(60s, std::move(token));
    co_await sleeping;
    co_return 0;
}

// A command that does not listen to its token: it ends after `duration` whatever happens.
QCoro::Task<int> deaf(std::chrono::milliseconds duration) {
    TimerSleeper sleeper;
    auto sleeping = sleeper.sleep(duration, {});
    co_await sleeping;
    co_return 0;
}

QCoro::Task<int> answer(int status) {
    co_return status;
}

void raiseSoon(int signal, std::chrono::milliseconds delay = 20ms) {
    QTimer::singleShot(delay, [signal] { ::raise(signal); });
}

} // namespace

// The handler only notes the signal; it reaches the program on the loop, each one.
TEST(TerminationSignals, EachSignalArrivesOnTheLoopNotInTheHandler) {
    for (const int signal : terminationSignals) {
        TerminationSignals terminations;
        QList<int> received;
        QObject::connect(&terminations, &TerminationSignals::received, [&received](int s) { received.append(s); });
        ::raise(signal);
        EXPECT_TRUE(received.isEmpty()) << "acted on inside the handler: " << signal;
        ASSERT_TRUE(test::spinUntil([&] { return !received.isEmpty(); }, 2s)) << signal;
        EXPECT_EQ(received, QList<int>{signal});
        EXPECT_EQ(terminations.first(), signal);
        // A SIGHUP after the first (a session that ends sends SIGTERM, then SIGHUP) is only noted.
        ::raise(SIGHUP);
        ASSERT_TRUE(test::spinUntil([&] { return received.size() == 2; }, 2s));
        EXPECT_EQ(terminations.first(), signal) << "the first signal is the one that counts";
    }
}

// During the shutdown a second SIGINT or SIGTERM ends the process at once, even
// while nothing turns the loop (here: no loop at all).
TEST(TerminationSignalsDeathTest, ASecondSigintOrSigtermEndsTheProcessAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        int first;
        int second;
    } cases[] = {{SIGINT, SIGINT}, {SIGTERM, SIGINT}, {SIGHUP, SIGTERM}};
    for (const auto &c : cases) {
        EXPECT_EXIT(
            {
                TerminationSignals terminations;
                ::raise(c.first);
                ::raise(c.second);
                std::_Exit(0);
            },
            testing::KilledBySignal(c.second), "")
            << c.first << " then " << c.second;
    }
}

// What the process wrote is out before it ends by the signal, which its parent sees.
TEST(TerminationSignalsDeathTest, EndBySignalFlushesThenDiesByTheSignal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int signal : terminationSignals) {
        EXPECT_EXIT(
            {
                TerminationSignals terminations;
                ::raise(signal);
                static char buffer[256];
                std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
                std::fputs("the outcome, printed", stderr);
                endBySignal(signal);
            },
            testing::KilledBySignal(signal), "the outcome, printed")
            << signal;
    }
}

TEST(TerminationSignals, FormerHandlingComesBackAfterwards) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before = {};
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);
    {
        TerminationSignals terminations;
        struct sigaction during = {};
        ::sigaction(SIGHUP, nullptr, &during);
        EXPECT_NE(during.sa_handler, SIG_IGN);
    }
    struct sigaction after = {};
    ::sigaction(SIGHUP, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
    ::sigaction(SIGHUP, &before, nullptr);
}

TEST(TerminationSignals, InterruptedCommandUnwindsThenAnswersTheSignal) {
    for (const int signal : terminationSignals) {
        TerminationSignals terminations;
        bool unwound = false;
        QElapsedTimer elapsed;
        elapsed.start();
        raiseSoon(signal);
        const auto outcome = test::run(
            runInterruptibly([&unwound](CancellationToken token) { return waitLong(std::move(token), &unwound); },
                             &terminations),
            5s);
        ASSERT_TRUE(outcome.succeeded());
        EXPECT_EQ(outcome.get().signal, signal);
        EXPECT_TRUE(unwound) << "answered before the command had unwound";
        EXPECT_LT(elapsed.elapsed(), 1000);
    }
}

TEST(TerminationSignals, CommandThatEndsFirstAnswersItsOwnStatus) {
    TerminationSignals terminations;
    for (const int status : {0, 1, 3}) {
        const auto outcome =
            test::run(runInterruptibly([status](CancellationToken) { return answer(status); }, &terminations));
        ASSERT_TRUE(outcome.succeeded());
        EXPECT_EQ(outcome.get().status, status);
        EXPECT_EQ(outcome.get().signal, 0);
    }
}

// A signal that came before the command began still interrupts it: never 0.
TEST(TerminationSignals, SignalBeforeTheCommandStillInterruptsIt) {
    TerminationSignals terminations;
    ::raise(SIGINT);
    ASSERT_TRUE(test::spinUntil([&] { return terminations.first() != 0; }, 2s));
    bool unwound = false;
    const auto outcome = test::run(
        runInterruptibly([&unwound](CancellationToken token) { return waitLong(std::move(token), &unwound); },
                         &terminations),
        5s);
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_EQ(outcome.get().signal, SIGINT);
    EXPECT_TRUE(unwound);
}

// A command that does not honour its token does not hold the process: the
// answer comes after the bound.
TEST(TerminationSignals, DeafCommandIsWaitedForOnlyUpToTheBound) {
    TerminationSignals terminations;
    QElapsedTimer elapsed;
    elapsed.start();
    raiseSoon(SIGTERM);
    const auto outcome = test::run(
        runInterruptibly([](CancellationToken) { return deaf(800ms); }, &terminations, 100), 5s);
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_EQ(outcome.get().signal, SIGTERM);
    EXPECT_LT(elapsed.elapsed(), 600);
    test::spin(900ms); // the deaf command ends, and its frame with it
}
