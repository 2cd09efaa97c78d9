#include "credentials/SerialGate.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <QStringList>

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

} // namespace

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
