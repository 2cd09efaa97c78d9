#include "core/DBusCall.h"
#include "core/Errors.h"
#include "support/PrivateBus.h"
#include "support/Sync.h"

#include <QDBusConnection>
#include <QDBusMessage>

#include <gtest/gtest.h>

#include <memory>

using namespace ombrix;
using namespace std::chrono_literals;

namespace {
QDBusMessage askForTheBusID() {
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                         QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId"));
}
} // namespace

TEST(DBusCall, AnswersUnderALivingContext) {
    test::PrivateBus::instance();
    QObject context;
    auto outcome = test::run(dbus::call(QDBusConnection::sessionBus(), askForTheBusID(), {}, &context), 5s);
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_EQ(outcome.get().type(), QDBusMessage::ReplyMessage);
}

// The owner of a call going away takes its watcher along; the wait must end
// then, or the waiting task is never resumed and never freed.
TEST(DBusCall, EndsWhenItsContextGoesFirst) {
    test::PrivateBus::instance();
    auto context = std::make_unique<QObject>();
    auto call = dbus::call(QDBusConnection::sessionBus(), askForTheBusID(), {}, context.get());
    context.reset();
    EXPECT_TRUE(test::failureAs<CancellationError>(test::run(std::move(call), 5s)));
}
