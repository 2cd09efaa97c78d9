#include "core/SerialGate.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <optional>

using namespace ombrix;
using namespace ombrix::test;

namespace {

// Enters the gate, notes it, and holds the gate until `release` is settled.
QCoro::Task<void> holdGate(SerialGate *gate, QString name, Pending<void> release, CancellationToken token,
                           QStringList *log) {
    try {
        auto entering = gate->enter(token);
        auto pass = co_await entering;
        log->append(name + QStringLiteral(" in"));
        co_await release.wait({});
        log->append(name + QStringLiteral(" out"));
    } catch (const CancellationError &) {
        log->append(name + QStringLiteral(" gave up"));
    }
}

// Enters the gate and keeps the pass in `held`.
QCoro::Task<void> enterInto(SerialGate *gate, QString name, CancellationToken token,
                            std::optional<SerialGate::Pass> *held, QStringList *log) {
    try {
        auto entering = gate->enter(token);
        held->emplace(co_await entering);
        log->append(name + QStringLiteral(" in"));
    } catch (const CancellationError &) {
        log->append(name + QStringLiteral(" gave up"));
    }
}

} // namespace

// The turn is handed to a waiter that gives up before the loop resumes it: the
// gate goes on to the next one rather than staying shut.
TEST(SerialGate, ATurnGivenToAWaiterThatGaveUpMeanwhileGoesToTheNext) {
    SerialGate gate;
    QStringList log;
    std::optional<SerialGate::Pass> heldA, heldB, heldC;
    CancellationSource cancelB;
    auto a = enterInto(&gate, "a", {}, &heldA, &log);
    auto b = enterInto(&gate, "b", cancelB.token(), &heldB, &log);
    auto c = enterInto(&gate, "c", {}, &heldC, &log);
    heldA.reset(); // b's turn...
    cancelB.cancel(); // ...given up in the same turn of the loop
    ASSERT_TRUE(spinUntil([&] { return log.size() == 3; }, std::chrono::seconds(2)));
    EXPECT_EQ(log, QStringList({"a in", "b gave up", "c in"}));
    heldC.reset();
    EXPECT_FALSE(gate.isBusy());
}

TEST(SerialGate, LetsOneThroughAtATimeAndSkipsThoseWhoGaveUp) {
    SerialGate gate;
    QStringList log;
    Pending<void> releaseA, releaseB, releaseC;
    CancellationSource cancelB;

    auto a = holdGate(&gate, "a", releaseA, {}, &log);
    auto b = holdGate(&gate, "b", releaseB, cancelB.token(), &log);
    auto c = holdGate(&gate, "c", releaseC, {}, &log);
    spin(std::chrono::milliseconds(10));
    EXPECT_EQ(log, QStringList({"a in"}));

    cancelB.cancel();
    ASSERT_TRUE(spinUntil([&] { return log.size() == 2; }));
    EXPECT_EQ(log, QStringList({"a in", "b gave up"}));

    releaseA.resolve();
    ASSERT_TRUE(spinUntil([&] { return log.size() == 4; }));
    EXPECT_EQ(log, QStringList({"a in", "b gave up", "a out", "c in"}));
    EXPECT_TRUE(gate.isBusy());

    releaseC.resolve();
    ASSERT_TRUE(spinUntil([&] { return log.size() == 5; }));
    EXPECT_FALSE(gate.isBusy());
}

// Several waiters queue behind the holder; one in the middle gives up. Everyone
// else still gets through, one at a time and in arrival order.
TEST(SerialGate, ACancelledWaiterDoesNotHoldUpOrFailTheOthers) {
    SerialGate gate;
    QStringList log;
    Pending<void> releaseA, releaseB, releaseC, releaseD, releaseE;
    CancellationSource cancelC;

    auto a = holdGate(&gate, "a", releaseA, {}, &log);
    auto b = holdGate(&gate, "b", releaseB, {}, &log);
    auto c = holdGate(&gate, "c", releaseC, cancelC.token(), &log);
    auto d = holdGate(&gate, "d", releaseD, {}, &log);
    auto e = holdGate(&gate, "e", releaseE, {}, &log);
    spin(std::chrono::milliseconds(10));
    EXPECT_EQ(log, QStringList({"a in"}));

    cancelC.cancel();
    ASSERT_TRUE(spinUntil([&] { return log.size() == 2; }));
    spin(std::chrono::milliseconds(10));
    EXPECT_EQ(log, QStringList({"a in", "c gave up"}));

    // Released out of order: each still waits for the one before it.
    releaseE.resolve();
    releaseD.resolve();
    releaseB.resolve();
    spin(std::chrono::milliseconds(10));
    EXPECT_EQ(log, QStringList({"a in", "c gave up"}));

    releaseA.resolve();
    ASSERT_TRUE(spinUntil([&] { return log.size() == 9; }));
    EXPECT_EQ(log, QStringList({"a in", "c gave up", "a out", "b in", "b out", "d in", "d out", "e in", "e out"}));
    EXPECT_FALSE(gate.isBusy());
}

// Work that cannot be stopped (a secret-store job) keeps its pass until it ends,
// which may be after the gate's owner is gone.
TEST(SerialGate, APassThatOutlivesItsGateIsReleasedHarmlessly) {
    auto gate = std::make_unique<SerialGate>();
    std::shared_ptr<SerialGate::Pass> pass;
    auto keep = [](SerialGate *gate, std::shared_ptr<SerialGate::Pass> *out) -> QCoro::Task<void> {
        auto entering = gate->enter({});
        *out = std::make_shared<SerialGate::Pass>(co_await entering);
    };
    ASSERT_TRUE(run(keep(gate.get(), &pass)).succeeded());
    EXPECT_TRUE(gate->isBusy());
    gate.reset();
    pass.reset(); // AddressSanitizer would report a use after free here
}
