#include "core/TerminationSignals.h"

#include "core/Async.h"
#include "core/Clock.h"
#include "support/Sync.h"

#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>

using namespace ombrix;
using namespace std::chrono_literals;

namespace {

struct Interruption {
    int signal;
    int status;
};

const Interruption interruptions[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};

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
    for (const auto &c : interruptions) {
        TerminationSignals terminations;
        QList<int> received;
        QObject::connect(&terminations, &TerminationSignals::received, [&received](int s) { received.append(s); });
        ::raise(c.signal);
        EXPECT_TRUE(received.isEmpty()) << "acted on inside the handler: " << c.signal;
        ASSERT_TRUE(test::spinUntil([&] { return !received.isEmpty(); }, 2s)) << c.signal;
        EXPECT_EQ(received, QList<int>{c.signal});
        EXPECT_EQ(terminations.first(), c.signal);
        ::raise(SIGTERM);
        ASSERT_TRUE(test::spinUntil([&] { return received.size() == 2; }, 2s));
        EXPECT_EQ(terminations.first(), c.signal) << "the first signal is the one that counts";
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

TEST(TerminationSignals, InterruptedCommandUnwindsThenAnswersTheSignalsStatus) {
    for (const auto &c : interruptions) {
        TerminationSignals terminations;
        bool unwound = false;
        QElapsedTimer elapsed;
        elapsed.start();
        raiseSoon(c.signal);
        const auto outcome = test::run(
            runInterruptibly([&unwound](CancellationToken token) { return waitLong(std::move(token), &unwound); },
                             &terminations),
            5s);
        ASSERT_TRUE(outcome.succeeded());
        EXPECT_EQ(outcome.get(), c.status) << c.signal;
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
        EXPECT_EQ(outcome.get(), status);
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
    EXPECT_EQ(outcome.get(), 130);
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
    EXPECT_EQ(outcome.get(), 143);
    EXPECT_LT(elapsed.elapsed(), 600);
    test::spin(900ms); // the deaf command ends, and its frame with it
}
