#include "core/Async.h"
#include "core/Clock.h"
#include "support/Sync.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace ombrix;
using namespace std::chrono_literals;

namespace {

QCoro::Task<void> cancelAfter(CancellationSource source, std::chrono::milliseconds delay) {
    TimerSleeper sleeper;
    co_await sleeper.sleep(delay, {});
    source.cancel();
}

} // namespace

TEST(Sleeper, CancelledSleepEndsAtOnceWithCancellation) {
    TimerSleeper sleeper;
    CancellationSource source;
    QElapsedTimer elapsed;
    elapsed.start();
    auto canceller = cancelAfter(source, 20ms);
    auto outcome = test::run(sleeper.sleep(60s, source.token()));
    EXPECT_TRUE(test::failureAs<CancellationError>(outcome));
    EXPECT_LT(elapsed.elapsed(), 20 + 100);
}

TEST(Sleeper, SleepEndsAfterItsDuration) {
    TimerSleeper sleeper;
    QElapsedTimer elapsed;
    elapsed.start();
    auto outcome = test::run(sleeper.sleep(30ms, {}));
    EXPECT_TRUE(outcome.succeeded());
    EXPECT_GE(elapsed.elapsed(), 30);
}

TEST(Pending, AWaitSettledThenCancelledBeforeItResumesEndsCancelled) {
    // The answer comes, then the waiter's owner goes before the loop resumes it:
    // resuming with the answer would run on into the owner's freed members.
    Pending<int> answer;
    CancellationSource owner;
    auto waiting = [](Pending<int> answer, CancellationToken token) -> QCoro::Task<int> {
        co_return co_await answer.wait(token);
    }(answer, owner.token());
    answer.resolve(5);
    owner.cancel();
    EXPECT_TRUE(test::failureAs<CancellationError>(test::run(std::move(waiting))));
}

TEST(Job, TwoCallersShareOneRunAndItsResult) {
    int runs = 0;
    Pending<int> gate;
    auto job = Job<int>::start([&](CancellationToken token) -> QCoro::Task<int> {
        ++runs;
        co_return co_await gate.wait(token);
    });
    auto first = job.result();
    auto second = job.result();
    gate.resolve(7);
    EXPECT_EQ(test::run(std::move(first)).get(), 7);
    EXPECT_EQ(test::run(std::move(second)).get(), 7);
    EXPECT_EQ(runs, 1);
}

TEST(Job, TwoCallersBothReceiveTheFailure) {
    Pending<void> gate;
    auto job = Job<void>::start([&](CancellationToken token) -> QCoro::Task<void> {
        co_await gate.wait(token);
        throw std::logic_error("boom");
    });
    auto first = job.result();
    auto second = job.result();
    gate.resolve();
    EXPECT_TRUE(test::failureAs<std::logic_error>(test::run(std::move(first))));
    EXPECT_TRUE(test::failureAs<std::logic_error>(test::run(std::move(second))));
}

TEST(Job, CancelReachesTheWaitInsideTheBody) {
    TimerSleeper sleeper;
    auto job = Job<void>::start([&](CancellationToken token) -> QCoro::Task<void> {
        co_await sleeper.sleep(60s, token);
    });
    QElapsedTimer elapsed;
    elapsed.start();
    job.cancel();
    auto outcome = test::run(job.result());
    EXPECT_TRUE(test::failureAs<CancellationError>(outcome));
    EXPECT_LT(elapsed.elapsed(), 100);
    EXPECT_TRUE(job.isFinished());
}

TEST(Job, AWaiterThatGivesUpLeavesTheJobRunning) {
    Pending<int> gate;
    auto job = Job<int>::start([&](CancellationToken token) -> QCoro::Task<int> {
        co_return co_await gate.wait(token);
    });
    CancellationSource waiter;
    waiter.cancel();
    EXPECT_TRUE(test::failureAs<CancellationError>(test::run(job.result(waiter.token()))));
    EXPECT_FALSE(job.isFinished());
    gate.resolve(3);
    EXPECT_EQ(test::run(job.result()).get(), 3);
}

TEST(Cancellation, ChildSourceFollowsItsParent) {
    CancellationSource parent;
    CancellationSource child(parent.token());
    int calls = 0;
    auto registration = child.token().onCancel([&] { ++calls; });
    parent.cancel();
    EXPECT_TRUE(child.isCancelled());
    EXPECT_EQ(calls, 1);
}
