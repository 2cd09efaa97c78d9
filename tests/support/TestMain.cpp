// Runs the tests inside an application object, so that tasks, timers and
// network replies have an event loop. Widgets tests use the offscreen platform.
//
// After each test, whatever it left queued on the event loop runs to its end:
// a task cancelled as its owner goes away resumes from the loop, and must be
// able to unwind without the objects the test has already destroyed.

#include <QApplication>

#include <gtest/gtest.h>

namespace {
class DrainEvents : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo &) override {
        // Each round may queue the next step of an unwinding task; a few are plenty.
        for (int round = 0; round < 100; ++round) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};
} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new DrainEvents);
    return RUN_ALL_TESTS();
}
