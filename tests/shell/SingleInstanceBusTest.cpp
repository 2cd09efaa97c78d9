// One copy per session on a private session bus: a later copy that calls the
// moment the name is taken is answered by the running copy, never told that
// there is no such object.

#include "shell/SingleInstance.h"
#include "support/PrivateBus.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>

#include <atomic>
#include <thread>

using namespace ombrix;
using namespace ombrix::test;
using namespace std::chrono_literals;

namespace {

const QString serviceName = QStringLiteral("com.quorvanta.ombrix.notifications.claimed");

// Calls Status on the name over a connection of its own, as fast as the bus
// answers, until someone other than the bus answers; that first answer.
QDBusMessage firstAnswerOnceOwned(QDBusConnection bus, std::atomic<bool> *started) {
    const auto call = QDBusMessage::createMethodCall(serviceName, SingleInstance::objectPath,
                                                     SingleInstance::interfaceName, QStringLiteral("Status"));
    for (int attempt = 0; attempt < 200'000; ++attempt) {
        const auto answer = bus.call(call, QDBus::Block, 5000);
        started->store(true);
        if (answer.errorName() != QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") &&
            answer.errorName() != QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
            return answer;
    }
    return {};
}

} // namespace

TEST(SingleInstanceOnTheBus, ACallTheMomentTheNameIsTakenIsAnswered) {
    PrivateBus::instance();
    auto prober = QDBusConnection::connectToBus(PrivateBus::instance().address(), QStringLiteral("prober"));
    ASSERT_TRUE(prober.isConnected());
    // Each round races the claim against a caller; the gap, when there is one,
    // is a few microseconds wide, so it takes rounds to hit.
    for (int round = 0; round < 40; ++round) {
        std::atomic<bool> started = false;
        std::atomic<bool> answered = false;
        QDBusMessage answer;
        std::thread probing([&] {
            answer = firstAnswerOnceOwned(prober, &started);
            answered.store(true);
        });
        while (!started.load())
            std::this_thread::yield();
        {
            SingleInstance instance(serviceName);
            instance.setAnswers(SingleInstance::Answers{[] { return QStringLiteral("Connecting…"); }, {}, {}});
            ASSERT_EQ(instance.claim(), SingleInstance::Role::primary);
            // The answer comes from this loop.
            spinUntil([&] { return answered.load(); }, 10s);
            probing.join();
        }
        ASSERT_EQ(answer.type(), QDBusMessage::ReplyMessage)
            << "round " << round << ": " << answer.errorName().toStdString() << " "
            << answer.errorMessage().toStdString();
        EXPECT_EQ(answer.arguments().value(0).toString(), QStringLiteral("Connecting…"));
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("prober"));
}

// A copy that finds the name taken leaves nothing exported behind.
TEST(SingleInstanceOnTheBus, ASecondCopyExportsNothing) {
    PrivateBus::instance();
    auto other = QDBusConnection::connectToBus(PrivateBus::instance().address(), QStringLiteral("other"));
    ASSERT_TRUE(other.isConnected());
    ASSERT_TRUE(other.registerService(serviceName));
    {
        SingleInstance instance(serviceName);
        EXPECT_EQ(instance.claim(), SingleInstance::Role::secondary);
        EXPECT_EQ(QDBusConnection::sessionBus().objectRegisteredAt(SingleInstance::objectPath), nullptr);
    }
    other.unregisterService(serviceName);
    QDBusConnection::disconnectFromBus(QStringLiteral("other"));
}
