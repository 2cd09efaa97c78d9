// The supervisor driving the real worker against the local test service: a
// refused attempt, a ready stream, its end, and the reconnection.

#include "WorkerHarness.h"

#include "shell/OmbrixAppletDelivery.h"

#include <gtest/gtest.h>

#include <vector>

using namespace ombrix;
using namespace ombrix::workertest;
using namespace std::chrono_literals;

namespace {

struct Seen {
    QStringList statuses;
    std::vector<std::chrono::nanoseconds> waits;
    int applied = 0;
};

// Records the waits and spends none of them.
class RecordingSleeper final : public Sleeper {
public:
    explicit RecordingSleeper(Seen *seen) : m_seen(seen) {}
    QCoro::Task<void> sleep(std::chrono::nanoseconds duration, CancellationToken token) override {
        m_seen->waits.push_back(duration);
        token.throwIfCancelled();
        co_return;
    }

private:
    Seen *m_seen;
};

TEST(SupervisedWorker, ReconnectsAfterAFailureAndAClosedStream) {
    Harness h;
    Seen seen;
    auto first = std::make_shared<StreamFeed>();
    auto second = std::make_shared<StreamFeed>();
    h.service.answerInTurn("POST", sessionsPath, {Answer::json(503, "{}"), sessionAnswer()});
    h.service.answerInTurn("GET", streamPath, {streamAnswer(first), streamAnswer(second)});
    h.service.answer("GET", changesPath, pageAnswer(page(1, {availableChange(1)})));
    h.service.handle("POST", acknowledgmentsPath, acknowledgeEverything());
    first->pushLine(readyEvent());
    first->pushLine(closedEvent());
    second->pushLine(readyEvent("43"));

    DeliveryComponents components;
    components.makePresenter = [&] { return std::make_unique<CountingPresenter>(&seen.applied); };
    components.makeRenewer = [&](QUrl) { return std::make_unique<StoredRenewer>(h.credential); };
    components.makeWorker = [&](QUrl origin, CredentialCallback credential, ApplyCallback apply) {
        return std::make_unique<NotificationDeliveryWorker>(*h.client, h.clock, origin, std::move(credential),
                                                            std::move(apply));
    };
    RecordingSleeper sleeper(&seen);
    OmbrixAppletDelivery supervisor(components, sleeper);

    supervisor.start(QUrl(TestService::origin()), [&](const QString &text) { seen.statuses << text; });
    ASSERT_TRUE(test::spinUntil([&] { return seen.statuses.size() >= 4; }));
    supervisor.stop();
    test::spin(50ms);

    EXPECT_EQ(seen.statuses, (QStringList{OmbrixAppletDelivery::reconnectingText,
                                          OmbrixAppletDelivery::connectedText,
                                          OmbrixAppletDelivery::reconnectingText,
                                          OmbrixAppletDelivery::connectedText}));
    EXPECT_EQ(seen.statuses.last(), QStringLiteral("Live notifications connected"));
    // The ready stream set the delay back to one second.
    EXPECT_EQ(seen.waits, (std::vector<std::chrono::nanoseconds>{1s, 1s}));
    EXPECT_EQ(seen.applied, 2);
    EXPECT_EQ(h.service.requestCount("POST", sessionsPath), 3);
    EXPECT_EQ(h.service.requestCount("POST", acknowledgmentsPath), 2);
    // The second stream's drains carried its own generation.
    EXPECT_EQ(h.service.requests("GET", changesPath).last().header("Ombrix-Notification-Generation"),
              QByteArray("43"));
}

} // namespace
