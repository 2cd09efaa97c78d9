#include "shell/StatusMark.h"

#include "shell/ShellFakes.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <memory>

using namespace ombrix;
using namespace ombrix::test;
using namespace std::chrono_literals;

namespace {

const QString connected = QStringLiteral("Live notifications connected");
const QString reconnecting = QStringLiteral("Reconnecting to Ombrix\u2026");
const QString unavailable = QStringLiteral("Live notifications unavailable");

class StatusMarkTest : public ::testing::Test {
protected:
    ManualSleeper sleeper;
    QList<bool> changes;
    std::unique_ptr<StatusMark> mark = std::make_unique<StatusMark>(sleeper, [this](bool m) { changes << m; });

    // Moves the time on and lets the woken waits run.
    void after(double seconds) {
        sleeper.advance(seconds);
        spin(10ms);
    }
};

TEST_F(StatusMarkTest, TheConnectedStatusIsNeverMarked) {
    mark->update(connected);
    after(3600);
    EXPECT_FALSE(mark->marked());
    EXPECT_TRUE(changes.isEmpty());
}

TEST_F(StatusMarkTest, ThePlannedReconnectOfTheStreamNeverMarks) {
    // Every 300 s the stream ends and "Reconnecting to Ombrix…" shows for about a second.
    mark->update(connected);
    for (int i = 0; i < 7; ++i) {
        after(299);
        mark->update(reconnecting);
        after(1.2);
        mark->update(connected);
    }
    after(60);
    EXPECT_TRUE(changes.isEmpty());
}

TEST_F(StatusMarkTest, AnyOtherStatusIsMarkedOnceItHasLastedTenSecondsAndUnmarkedAtOnceWhenConnected) {
    mark->update(QStringLiteral("Ombrix account not connected"));
    after(9.9);
    EXPECT_FALSE(mark->marked());
    after(0.1);
    EXPECT_TRUE(mark->marked());
    EXPECT_EQ(changes, QList<bool>{true});

    mark->update(connected);
    EXPECT_FALSE(mark->marked());
    EXPECT_EQ(changes, (QList<bool>{true, false}));
    after(60);
    EXPECT_EQ(changes, (QList<bool>{true, false}));
}

TEST_F(StatusMarkTest, TheTimeCountsFromTheFirstOfSeveralStatusesWithoutConnectionBetween) {
    mark->update(connected);
    mark->update(reconnecting);
    after(6);
    mark->update(unavailable);
    after(4);
    EXPECT_TRUE(mark->marked());

    // Another status while marked keeps the mark, without a change.
    mark->update(reconnecting);
    after(30);
    EXPECT_EQ(changes, QList<bool>{true});

    // A short connection starts the count again.
    mark->update(connected);
    mark->update(reconnecting);
    after(9);
    EXPECT_FALSE(mark->marked());
    after(1);
    EXPECT_TRUE(mark->marked());
    EXPECT_EQ(changes, (QList<bool>{true, false, true}));
}

TEST_F(StatusMarkTest, AMarkDestroyedWhileWaitingCallsNothing) {
    mark->update(reconnecting);
    mark.reset();
    after(20);
    EXPECT_TRUE(changes.isEmpty());
}

} // namespace
