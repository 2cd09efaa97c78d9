// The freedesktop notification center against the fake notification server,
// a separate process on a private session bus.

#include "presentation/FreedesktopNotificationCenter.h"

#include "core/Errors.h"
#include "support/PrivateBus.h"
#include "support/Sync.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

using namespace ombrix;
using namespace std::chrono_literals;

namespace {

const QString bundleID = QStringLiteral("com.quorvanta.ombrix.notifications");

// What a center asks its show filter, and the clicks it signals.
struct Recorder {
    bool shows = true;
    QList<NotificationRequest> asked;
    QList<NotificationActivation> activations;

    void listenTo(NotificationCenter &center) {
        center.setShowFilter([this](const NotificationRequest &request) {
            asked.append(request);
            return shows;
        });
        QObject::connect(&center, &NotificationCenter::activated,
                         [this](const NotificationActivation &activation) { activations.append(activation); });
    }
};

NotificationRequest request(const QString &identifier, const QString &title, const QString &body) {
    NotificationRequest made;
    made.identifier = identifier;
    made.content.title = title;
    made.content.body = body;
    made.content.threadIdentifier = QStringLiteral("thread");
    made.content.userInfo = {{QStringLiteral("ombrixNotificationId"), identifier + QStringLiteral("-note")},
                             {QStringLiteral("ombrixTarget"),
                              QVariantMap{{QStringLiteral("kind"), QStringLiteral("communication")}}}};
    return made;
}

struct ManualClock final : Clock {
    double seconds = 1000;
    double now() const override { return seconds; }
    double uptime() const override { return seconds; }
};

class FreedesktopCenter : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto &bus = test::PrivateBus::instance();
        static bool started = false;
        if (!started) {
            bus.startService(QStringLiteral(FAKE_NOTIFICATION_SERVER), {});
            started = true;
        }
        ASSERT_TRUE(test::spinUntil([] {
            return QDBusConnection::sessionBus().interface()->isServiceRegistered(
                FreedesktopNotificationCenter::serviceName);
        }));
    }

    void SetUp() override {
        control(QStringLiteral("SetCapabilities"), {QStringList{QStringLiteral("actions"), QStringLiteral("body")}});
        control(QStringLiteral("ClearCalls"), {});
    }

    static QDBusMessage control(const QString &method, const QList<QVariant> &arguments) {
        auto message = QDBusMessage::createMethodCall(FreedesktopNotificationCenter::serviceName,
                                                      QStringLiteral("/control"),
                                                      QStringLiteral("com.quorvanta.ombrix.FakeNotificationServer"),
                                                      method);
        message.setArguments(arguments);
        return QDBusConnection::sessionBus().call(message);
    }

    // The calls the server received, optionally only those of one method.
    static QList<QJsonObject> calls(const QString &method = {}) {
        const auto reply = control(QStringLiteral("Calls"), {});
        QList<QJsonObject> found;
        for (const auto &value : QJsonDocument::fromJson(reply.arguments().value(0).toString().toUtf8()).array())
            if (method.isEmpty() || value.toObject().value(QLatin1String("method")).toString() == method)
                found.append(value.toObject());
        return found;
    }

    static void show(FreedesktopNotificationCenter &center, NotificationRequest made) {
        auto outcome = test::run(center.show(std::move(made), {}));
        ASSERT_TRUE(outcome.succeeded());
    }

    QTemporaryDir folder;
    QString listPath() const { return folder.filePath(QStringLiteral("delivered.json")); }
};

} // namespace

TEST_F(FreedesktopCenter, ReplacesByRequestIdentifierAndClosesOnRemoval) {
    FreedesktopNotificationCenter center(QDBusConnection::sessionBus(), bundleID, listPath());
    auto first = request(QStringLiteral("ombrix:v2:r:g1"), QStringLiteral("Ada"), QStringLiteral("a < b & c"));
    first.content.defaultSound = true;
    first.content.sender = NotificationSenderIdentity{QStringLiteral("s"), QStringLiteral("Ada"), QStringLiteral("c")};
    show(center, first);
    show(center, request(QStringLiteral("ombrix:v2:r:g1"), QStringLiteral("Ada"), QStringLiteral("second")));
    show(center, request(QStringLiteral("ombrix:v2:r:g2"), QStringLiteral("Bo"), QStringLiteral("other")));

    const auto notifies = calls(QStringLiteral("Notify"));
    ASSERT_EQ(notifies.size(), 3);
    const auto firstID = notifies[0].value(QLatin1String("id")).toInteger();
    EXPECT_EQ(notifies[0].value(QLatin1String("replacesId")).toInteger(), 0);
    EXPECT_EQ(notifies[1].value(QLatin1String("replacesId")).toInteger(), firstID);
    EXPECT_EQ(notifies[1].value(QLatin1String("id")).toInteger(), firstID);
    EXPECT_EQ(notifies[2].value(QLatin1String("replacesId")).toInteger(), 0);

    // Plain body without "body-markup"; the hints of a sender's message with sound.
    EXPECT_EQ(notifies[0].value(QLatin1String("body")).toString(), QStringLiteral("a < b & c"));
    EXPECT_EQ(notifies[0].value(QLatin1String("summary")).toString(), QStringLiteral("Ada"));
    EXPECT_EQ(notifies[0].value(QLatin1String("actions")).toArray(),
              (QJsonArray{QStringLiteral("default"), QStringLiteral("Open")}));
    const auto hints = notifies[0].value(QLatin1String("hints")).toObject();
    EXPECT_EQ(hints.value(QLatin1String("desktop-entry")).toString(), bundleID);
    EXPECT_EQ(hints.value(QLatin1String("sound-name")).toString(), QStringLiteral("message-new-instant"));
    EXPECT_EQ(hints.value(QLatin1String("category")).toString(), QStringLiteral("im.received"));
    EXPECT_FALSE(hints.contains(QLatin1String("suppress-sound")));
    const auto quiet = notifies[1].value(QLatin1String("hints")).toObject();
    EXPECT_EQ(quiet.value(QLatin1String("suppress-sound")), QJsonValue(true));
    EXPECT_FALSE(quiet.contains(QLatin1String("category")));

    auto shown = center.shownNotifications();
    ASSERT_EQ(shown.size(), 2);
    EXPECT_EQ(shown[0].identifier, QStringLiteral("ombrix:v2:r:g1"));
    EXPECT_EQ(shown[0].content.body, QStringLiteral("second"));
    EXPECT_EQ(shown[0].content.userInfo, request(QStringLiteral("ombrix:v2:r:g1"), {}, {}).content.userInfo);

    center.close({QStringLiteral("ombrix:v2:r:g1"), QStringLiteral("unknown")});
    ASSERT_EQ(center.shownNotifications().size(), 1);
    ASSERT_TRUE(test::spinUntil([] { return calls(QStringLiteral("CloseNotification")).size() == 1; }));
    EXPECT_EQ(calls(QStringLiteral("CloseNotification"))[0].value(QLatin1String("id")).toInteger(), firstID);
}

TEST_F(FreedesktopCenter, PostsOfOneIdentifierMadeTogetherStillReplace) {
    FreedesktopNotificationCenter center(QDBusConnection::sessionBus(), bundleID, listPath());
    auto first = center.show(request(QStringLiteral("ombrix:v2:r:g1"), QStringLiteral("T"), QStringLiteral("1")), {});
    auto second = center.show(request(QStringLiteral("ombrix:v2:r:g1"), QStringLiteral("T"), QStringLiteral("2")), {});
    EXPECT_TRUE(test::run(std::move(first)).succeeded());
    EXPECT_TRUE(test::run(std::move(second)).succeeded());
    const auto notifies = calls(QStringLiteral("Notify"));
    ASSERT_EQ(notifies.size(), 2);
    EXPECT_EQ(notifies[1].value(QLatin1String("replacesId")), notifies[0].value(QLatin1String("id")));
    ASSERT_EQ(center.shownNotifications().size(), 1);
    EXPECT_EQ(center.shownNotifications()[0].content.body, QStringLiteral("2"));
}

// Several posts of one identifier wait for each other; one that gives up while
// waiting fails alone, and the others still go out in order, each replacing the last.
TEST_F(FreedesktopCenter, PostsOfOneIdentifierGoOutInOrderWhenOneGivesUp) {
    FreedesktopNotificationCenter center(QDBusConnection::sessionBus(), bundleID, listPath());
    const QString identifier = QStringLiteral("ombrix:v2:r:g1");
    CancellationSource giveUp;
    auto first = center.show(request(identifier, QStringLiteral("T"), QStringLiteral("1")), {});
    auto second = center.show(request(identifier, QStringLiteral("T"), QStringLiteral("2")), giveUp.token());
    auto third = center.show(request(identifier, QStringLiteral("T"), QStringLiteral("3")), {});
    auto fourth = center.show(request(identifier, QStringLiteral("T"), QStringLiteral("4")), {});
    giveUp.cancel();

    EXPECT_TRUE(test::run(std::move(first), 5s).succeeded());
    const auto gaveUp = test::run(std::move(second), 5s);
    ASSERT_FALSE(gaveUp.succeeded());
    EXPECT_THROW(gaveUp.get(), CancellationError);
    EXPECT_TRUE(test::run(std::move(third), 5s).succeeded());
    EXPECT_TRUE(test::run(std::move(fourth), 5s).succeeded());

    const auto notifies = calls(QStringLiteral("Notify"));
    ASSERT_EQ(notifies.size(), 3);
    EXPECT_EQ(notifies[0].value(QLatin1String("body")).toString(), QStringLiteral("1"));
    EXPECT_EQ(notifies[1].value(QLatin1String("body")).toString(), QStringLiteral("3"));
    EXPECT_EQ(notifies[2].value(QLatin1String("body")).toString(), QStringLiteral("4"));
    EXPECT_EQ(notifies[1].value(QLatin1String("replacesId")), notifies[0].value(QLatin1String("id")));
    EXPECT_EQ(notifies[2].value(QLatin1String("replacesId")), notifies[1].value(QLatin1String("id")));
    ASSERT_EQ(center.shownNotifications().size(), 1);
    EXPECT_EQ(center.shownNotifications()[0].content.body, QStringLiteral("4"));
}

TEST_F(FreedesktopCenter, ClickIsSignalledWithUserInfoAndActivationToken) {
    FreedesktopNotificationCenter center(QDBusConnection::sessionBus(), bundleID, listPath());
    ManualClock clock;
    center.setClock(clock);
    Recorder recorder;
    recorder.listenTo(center);
    show(center, request(QStringLiteral("ombrix:v2:r:g1"), QStringLiteral("T"), QStringLiteral("B")));
    ASSERT_EQ(recorder.asked.size(), 1);
    const uint id = calls(QStringLiteral("Notify"))[0].value(QLatin1String("id")).toInteger();

    // Signals for ids that are not ours are ignored.
    control(QStringLiteral("EmitActionInvoked"), {QVariant::fromValue(id + 1000), QStringLiteral("default")});
    control(QStringLiteral("EmitActivationToken"), {QVariant::fromValue(id), QStringLiteral("xdg-token-1")});
    control(QStringLiteral("EmitActionInvoked"), {QVariant::fromValue(id), QStringLiteral("default")});
    ASSERT_TRUE(test::spinUntil([&] { return !recorder.activations.isEmpty(); }));
    test::spin(50ms);
    ASSERT_EQ(recorder.activations.size(), 1);
    const auto &activation = recorder.activations[0];
    EXPECT_EQ(activation.actionKey, defaultActionKey);
    EXPECT_EQ(activation.request.identifier, QStringLiteral("ombrix:v2:r:g1"));
    EXPECT_EQ(activation.request.content.userInfo.value(QStringLiteral("ombrixNotificationId")).toString(),
              QStringLiteral("ombrix:v2:r:g1-note"));
    EXPECT_EQ(activation.activationToken, QByteArray("xdg-token-1"));

    // The same click told again within two seconds opens nothing more.
    clock.seconds += 1.9;
    control(QStringLiteral("EmitActionInvoked"), {QVariant::fromValue(id), QStringLiteral("default")});
    test::spin(100ms);
    EXPECT_EQ(recorder.activations.size(), 1);

    // A click after that is a new one; the token went with the first, this carries none.
    clock.seconds += 2.0;
    control(QStringLiteral("EmitActionInvoked"), {QVariant::fromValue(id), QStringLiteral("default")});
    ASSERT_TRUE(test::spinUntil([&] { return recorder.activations.size() == 2; }));
    EXPECT_TRUE(recorder.activations[1].activationToken.isEmpty());
}

// Dismissed (2) or closed by a call (3): forgotten. Expired (1) or for no
// stated reason (4): still listed by servers with a history, so kept; the next
// message closes it and is shown as new, even after a restart.
TEST_F(FreedesktopCenter, OnlyADismissedOrClosedNotificationIsForgotten) {
    const struct {
        uint reason;
        bool kept;
    } cases[] = {{1, true}, {2, false}, {3, false}, {4, true}};
    for (const auto &c : cases) {
        control(QStringLiteral("ClearCalls"), {});
        QFile::remove(listPath());
        uint id = 0;
        {
            FreedesktopNotificationCenter center(QDBusConnection::sessionBus(), bundleID, listPath());
            show(center, request(QStringLiteral("ombrix:v2:r:g1"), QStringLiteral("T"), QStringLiteral("B")));
            id = calls(QStringLiteral("Notify"))[0].value(QLatin1String("id")).toInteger();
            control(QStringLiteral("EmitNotificationClosed"), {QVariant::fromValue(id), QVariant::fromValue(c.reason)});
            test::spin(100ms);
            EXPECT_EQ(center.shownNotifications().size(), c.kept ? 1 : 0) << c.reason;
        }
        FreedesktopNotificationCenter restarted(QDBusConnection::sessionBus(), bundleID, listPath());
        show(restarted, request(QStringLiteral("ombrix:v2:r:g1"), QStringLiteral("T"), QStringLiteral("again")));
        const auto all = calls();
        ASSERT_GE(all.size(), 2) << c.reason;
        const auto notify = all.last();
        EXPECT_EQ(notify.value(QLatin1String("method")).toString(), QStringLiteral("Notify")) << c.reason;
        EXPECT_EQ(notify.value(QLatin1String("replacesId")).toInteger(), 0) << c.reason;
        const auto closes = calls(QStringLiteral("CloseNotification"));
        if (c.kept) {
            ASSERT_EQ(closes.size(), 1) << c.reason;
            EXPECT_EQ(closes[0].value(QLatin1String("id")).toInteger(), id) << c.reason;
            // Closed before the new one was posted.
            EXPECT_EQ(all.at(all.size() - 2).value(QLatin1String("method")).toString(),
                      QStringLiteral("CloseNotification"))
                << c.reason;
        } else {
            EXPECT_TRUE(closes.isEmpty()) << c.reason;
        }
        EXPECT_EQ(restarted.shownNotifications().size(), 1) << c.reason;
        restarted.close({QStringLiteral("ombrix:v2:r:g1")});
    }
}

// An expired notification is still closed by a withdrawal.
TEST_F(FreedesktopCenter, AnExpiredNotificationIsClosedByAWithdrawal) {
    FreedesktopNotificationCenter center(QDBusConnection::sessionBus(), bundleID, listPath());
    show(center, request(QStringLiteral("ombrix:v2:r:g1"), QStringLiteral("T"), QStringLiteral("B")));
    const uint id = calls(QStringLiteral("Notify"))[0].value(QLatin1String("id")).toInteger();
    control(QStringLiteral("EmitNotificationClosed"), {QVariant::fromValue(id), QVariant::fromValue(1u)});
    test::spin(100ms);
    center.close({QStringLiteral("ombrix:v2:r:g1")});
    ASSERT_TRUE(test::spinUntil([] { return calls(QStringLiteral("CloseNotification")).size() == 1; }));
    EXPECT_EQ(calls(QStringLiteral("CloseNotification"))[0].value(QLatin1String("id")).toInteger(), id);
    EXPECT_TRUE(center.shownNotifications().isEmpty());
}

TEST_F(FreedesktopCenter, BodyIsEscapedWhenTheServerReadsMarkup) {
    control(QStringLiteral("SetCapabilities"),
            {QStringList{QStringLiteral("actions"), QStringLiteral("body"), QStringLiteral("body-markup")}});
    FreedesktopNotificationCenter center(QDBusConnection::sessionBus(), bundleID, listPath());
    show(center, request(QStringLiteral("ombrix:v2:r:g1"), QStringLiteral("<i>T</i>"),
                        QStringLiteral("<a href=\"x\">open</a> & <b>now</b>")));
    const auto notify = calls(QStringLiteral("Notify")).value(0);
    EXPECT_EQ(notify.value(QLatin1String("body")).toString(),
              QStringLiteral("&lt;a href=\"x\"&gt;open&lt;/a&gt; &amp; &lt;b&gt;now&lt;/b&gt;"));
    EXPECT_EQ(notify.value(QLatin1String("summary")).toString(), QStringLiteral("<i>T</i>"));
    // The list keeps the content as posted, not as escaped for the server.
    EXPECT_EQ(center.shownNotifications().value(0).content.body, QStringLiteral("<a href=\"x\">open</a> & <b>now</b>"));
    show(center, request(QStringLiteral("ombrix:v2:r:g2"), QStringLiteral("T"), QStringLiteral("1 < 2")));
    EXPECT_EQ(calls(QStringLiteral("Notify")).value(1).value(QLatin1String("body")).toString(),
              QStringLiteral("1 &lt; 2"));
}

TEST_F(FreedesktopCenter, DeliveredListSurvivesARestartOfTheCenter) {
    qint64 firstID = 0;
    {
        FreedesktopNotificationCenter center(QDBusConnection::sessionBus(), bundleID, listPath());
        show(center, request(QStringLiteral("ombrix:v2:r:g1"), QStringLiteral("T"), QStringLiteral("B")));
        show(center, request(QStringLiteral("ombrix:v2:r:g2"), QStringLiteral("T"), QStringLiteral("B")));
        firstID = calls(QStringLiteral("Notify"))[0].value(QLatin1String("id")).toInteger();
    }
    EXPECT_EQ(QFile::permissions(listPath()), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser |
                                                  QFile::WriteUser);

    FreedesktopNotificationCenter restarted(QDBusConnection::sessionBus(), bundleID, listPath());
    auto shown = restarted.shownNotifications();
    ASSERT_EQ(shown.size(), 2);
    EXPECT_EQ(shown[0].identifier, QStringLiteral("ombrix:v2:r:g1"));
    EXPECT_EQ(shown[0].content.userInfo, request(QStringLiteral("ombrix:v2:r:g1"), {}, {}).content.userInfo);

    show(restarted, request(QStringLiteral("ombrix:v2:r:g1"), QStringLiteral("T"), QStringLiteral("new")));
    EXPECT_EQ(calls(QStringLiteral("Notify")).last().value(QLatin1String("replacesId")).toInteger(), firstID);
    restarted.close({QStringLiteral("ombrix:v2:r:g2")});
    ASSERT_TRUE(test::spinUntil([] { return calls(QStringLiteral("CloseNotification")).size() == 1; }));
}

TEST_F(FreedesktopCenter, ARequestTheShowFilterRefusesIsNotPosted) {
    FreedesktopNotificationCenter center(QDBusConnection::sessionBus(), bundleID, listPath());
    Recorder recorder;
    recorder.shows = false;
    recorder.listenTo(center);
    show(center, request(QStringLiteral("elsewhere"), QStringLiteral("T"), QStringLiteral("B")));
    EXPECT_EQ(recorder.asked.size(), 1);
    EXPECT_TRUE(calls(QStringLiteral("Notify")).isEmpty());
    EXPECT_TRUE(center.shownNotifications().isEmpty());
}

TEST_F(FreedesktopCenter, RefusedPostFailsWithPlatformError) {
    FreedesktopNotificationCenter center(QDBusConnection::sessionBus(), bundleID, listPath());
    control(QStringLiteral("FailNotify"), {true});
    auto outcome = test::run(center.show(request(QStringLiteral("x"), QStringLiteral("T"), QStringLiteral("B")), {}));
    control(QStringLiteral("FailNotify"), {false});
    EXPECT_TRUE(test::failureAs<PlatformError>(outcome));
    EXPECT_TRUE(center.shownNotifications().isEmpty());
}

TEST_F(FreedesktopCenter, ServerAnswersNeedsAServer) {
    FreedesktopNotificationCenter center(QDBusConnection::sessionBus(), bundleID, listPath());
    auto answers = test::run(center.serverAnswers({}));
    ASSERT_TRUE(answers.succeeded());
    EXPECT_TRUE(answers.get());

    FreedesktopNotificationCenter cut(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                                    QStringLiteral("no-bus")),
                                      bundleID, {});
    EXPECT_TRUE(test::failureAs<PlatformError>(test::run(cut.serverAnswers({}))));
    EXPECT_TRUE(test::failureAs<PlatformError>(test::run(cut.setBadgeCount(1, {}))));
}

namespace {
class LauncherObserver : public QObject {
    Q_OBJECT
public:
    QList<QList<QVariant>> updates;
public Q_SLOTS:
    void onUpdate(const QDBusMessage &message) { updates.append(message.arguments()); }
};
} // namespace

TEST_F(FreedesktopCenter, BadgeGoesOutAsALauncherEntryUpdate) {
    LauncherObserver observer;
    auto listener = QDBusConnection::connectToBus(test::PrivateBus::instance().address(), QStringLiteral("observer"));
    ASSERT_TRUE(listener.connect({}, FreedesktopNotificationCenter::launcherPath,
                                 QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"),
                                 &observer, SLOT(onUpdate(QDBusMessage))));
    FreedesktopNotificationCenter center(QDBusConnection::sessionBus(), bundleID, {});
    ASSERT_TRUE(test::run(center.setBadgeCount(7, {})).succeeded());
    ASSERT_TRUE(test::run(center.setBadgeCount(0, {})).succeeded());
    ASSERT_TRUE(test::spinUntil([&] { return observer.updates.size() == 2; }));
    EXPECT_EQ(observer.updates[0].value(0).toString(), QStringLiteral("application://%1.desktop").arg(bundleID));
    const auto seven = qdbus_cast<QVariantMap>(observer.updates[0].value(1));
    EXPECT_EQ(seven.value(QStringLiteral("count")).toLongLong(), 7);
    EXPECT_EQ(seven.value(QStringLiteral("count-visible")).toBool(), true);
    EXPECT_EQ(qdbus_cast<QVariantMap>(observer.updates[1].value(1)).value(QStringLiteral("count-visible")).toBool(),
              false);
    QDBusConnection::disconnectFromBus(QStringLiteral("observer"));
}

#include "FreedesktopNotificationCenterTest.moc"

namespace {

// The fake server's process, restartable: the suite's first one is started by
// SetUpTestSuite; a restart ends whichever runs and starts a new one.
QProcess *restartNotificationServer() {
    auto &bus = test::PrivateBus::instance();
    const auto registered = [] {
        return QDBusConnection::sessionBus().interface()->isServiceRegistered(
            FreedesktopNotificationCenter::serviceName).value();
    };
    const auto owner = QDBusConnection::sessionBus().interface()->serviceOwner(FreedesktopNotificationCenter::serviceName);
    const auto pid = QDBusConnection::sessionBus().interface()->servicePid(FreedesktopNotificationCenter::serviceName);
    if (owner.isValid() && pid.isValid())
        ::kill(pid_t(pid.value()), SIGTERM);
    test::spinUntil([&] { return !registered(); }, 5s);
    auto *server = bus.startService(QStringLiteral(FAKE_NOTIFICATION_SERVER), {});
    test::spinUntil(registered, 5s);
    return server;
}

} // namespace

// After the server restarts, the ids of the list name another program's
// notifications: none is closed, replaced or routed as ours. Within one server,
// a restarted center still replaces in place.
TEST_F(FreedesktopCenter, IdsBelongToOneServerInstance) {
    ASSERT_TRUE(restartNotificationServer()); // its ids start from 1
    auto center = std::make_unique<FreedesktopNotificationCenter>(QDBusConnection::sessionBus(), bundleID, listPath());
    Recorder recorder;
    recorder.listenTo(*center);
    show(*center, request(QStringLiteral("ombrix:v2:r:g1"), QStringLiteral("T"), QStringLiteral("B")));
    show(*center, request(QStringLiteral("ombrix:v2:r:g2"), QStringLiteral("T"), QStringLiteral("B")));
    const auto oldIDs = calls(QStringLiteral("Notify"));
    ASSERT_EQ(oldIDs.size(), 2);

    // The server restarts; another program posts: its notifications get the same ids.
    ASSERT_TRUE(restartNotificationServer());
    auto other = QDBusConnection::connectToBus(test::PrivateBus::instance().address(), QStringLiteral("other"));
    for (int i = 0; i < 2; ++i) {
        auto notify = QDBusMessage::createMethodCall(FreedesktopNotificationCenter::serviceName,
                                                     FreedesktopNotificationCenter::objectPath,
                                                     FreedesktopNotificationCenter::interfaceName,
                                                     QStringLiteral("Notify"));
        notify.setArguments({QStringLiteral("Other"), QVariant::fromValue(0u), QString(), QStringLiteral("Other"),
                             QStringLiteral("theirs"), QStringList(), QVariantMap(),
                             QVariant::fromValue(qint32(-1))});
        const auto reply = other.call(notify);
        ASSERT_EQ(reply.arguments().value(0).toUInt(), oldIDs[i].value(QLatin1String("id")).toInteger());
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("other"));
    ASSERT_TRUE(test::spinUntil([&] { return center->shownNotifications().isEmpty(); }));

    // Clicks on their notifications are not ours.
    control(QStringLiteral("EmitActionInvoked"), {QVariant::fromValue(1u), QStringLiteral("default")});
    center->close({QStringLiteral("ombrix:v2:r:g2")});
    show(*center, request(QStringLiteral("ombrix:v2:r:g1"), QStringLiteral("T"), QStringLiteral("new")));
    test::spin(200ms);
    EXPECT_TRUE(recorder.activations.isEmpty());
    EXPECT_TRUE(calls(QStringLiteral("CloseNotification")).isEmpty());
    const auto notifies = calls(QStringLiteral("Notify"));
    ASSERT_EQ(notifies.size(), 3); // theirs twice, ours once
    EXPECT_EQ(notifies[2].value(QLatin1String("replacesId")).toInteger(), 0);
    const uint newID = notifies[2].value(QLatin1String("id")).toInteger();
    EXPECT_EQ(newID, 3u);

    // The list on disk: this server's identity, no text.
    QFile file(listPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const auto stored = file.readAll();
    EXPECT_FALSE(stored.contains("\"new\""));
    EXPECT_FALSE(stored.contains("\"title\""));
    EXPECT_TRUE(stored.contains(QDBusConnection::sessionBus()
                                    .interface()
                                    ->serviceOwner(FreedesktopNotificationCenter::serviceName)
                                    .value()
                                    .toUtf8()));

    // The applet restarts under the same server: replacement, withdrawal and
    // clicks still reach its notification.
    center.reset();
    FreedesktopNotificationCenter restarted(QDBusConnection::sessionBus(), bundleID, listPath());
    recorder.listenTo(restarted);
    show(restarted, request(QStringLiteral("ombrix:v2:r:g1"), QStringLiteral("T"), QStringLiteral("newer")));
    EXPECT_EQ(calls(QStringLiteral("Notify")).last().value(QLatin1String("replacesId")).toInteger(), newID);
    control(QStringLiteral("EmitActionInvoked"), {QVariant::fromValue(newID), QStringLiteral("default")});
    ASSERT_TRUE(test::spinUntil([&] { return recorder.activations.size() == 1; }));
    EXPECT_EQ(recorder.activations[0].request.identifier, QStringLiteral("ombrix:v2:r:g1"));
    restarted.close({QStringLiteral("ombrix:v2:r:g1")});
    ASSERT_TRUE(test::spinUntil([] { return calls(QStringLiteral("CloseNotification")).size() == 1; }));
    EXPECT_EQ(calls(QStringLiteral("CloseNotification"))[0].value(QLatin1String("id")).toInteger(), newID);
}

// A signal with our id from anyone but the server is not a click.
TEST_F(FreedesktopCenter, SignalsAreTakenOnlyFromTheServer) {
    FreedesktopNotificationCenter center(QDBusConnection::sessionBus(), bundleID, listPath());
    Recorder recorder;
    recorder.listenTo(center);
    show(center, request(QStringLiteral("ombrix:v2:r:g1"), QStringLiteral("T"), QStringLiteral("B")));
    const uint id = calls(QStringLiteral("Notify"))[0].value(QLatin1String("id")).toInteger();
    auto impostor = QDBusMessage::createSignal(FreedesktopNotificationCenter::objectPath,
                                               FreedesktopNotificationCenter::interfaceName,
                                               QStringLiteral("ActionInvoked"));
    impostor << QVariant::fromValue(id) << QStringLiteral("default");
    QDBusConnection::sessionBus().send(impostor);
    auto closed = QDBusMessage::createSignal(FreedesktopNotificationCenter::objectPath,
                                             FreedesktopNotificationCenter::interfaceName,
                                             QStringLiteral("NotificationClosed"));
    closed << QVariant::fromValue(id) << QVariant::fromValue(2u);
    QDBusConnection::sessionBus().send(closed);
    test::spin(200ms);
    EXPECT_TRUE(recorder.activations.isEmpty());
    EXPECT_EQ(center.shownNotifications().size(), 1);
}

// A list in the first stored form (no server) loses its ids; a damaged file is an
// empty list; the list keeps at most a few hundred entries, oldest dropped first.
TEST_F(FreedesktopCenter, StoredListFormsAndCap) {
    const QByteArray files[] = {
        R"([{"identifier":"ombrix:v2:r:g1","id":1,"title":"T","body":"B","threadIdentifier":"t","userInfo":{}}])",
        R"({"version":3,"server":{"busId":"x","owner":":1.1"},"notifications":[]})",
        R"({"version":2,"server":{"busId":1},"notifications":[{"identifier":"a","id":1,"userInfo":{}}]})",
        "{nope",
    };
    for (const auto &bytes : files) {
        QFile file(listPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        file.close();
        FreedesktopNotificationCenter center(QDBusConnection::sessionBus(), bundleID, listPath());
        EXPECT_TRUE(center.shownNotifications().isEmpty()) << bytes.constData();
        show(center, request(QStringLiteral("ombrix:v2:r:g1"), QStringLiteral("T"), QStringLiteral("B")));
        EXPECT_EQ(calls(QStringLiteral("Notify")).last().value(QLatin1String("replacesId")).toInteger(), 0);
    }

    FreedesktopNotificationCenter center(QDBusConnection::sessionBus(), bundleID, listPath());
    for (int i = 0; i < int(FreedesktopNotificationCenter::maximumShown) + 5; ++i)
        show(center, request(QStringLiteral("ombrix:v2:r:n%1").arg(i), QStringLiteral("T"), QStringLiteral("B")));
    const auto shown = center.shownNotifications();
    ASSERT_EQ(shown.size(), FreedesktopNotificationCenter::maximumShown);
    EXPECT_EQ(shown.first().identifier, QStringLiteral("ombrix:v2:r:n5"));
}

// A post given up while its Notify is out still records the id the server gives:
// the notification it shows can be replaced and withdrawn.
TEST_F(FreedesktopCenter, NotifyAnsweredAfterCancellationIsRecorded) {
    FreedesktopNotificationCenter center(QDBusConnection::sessionBus(), bundleID, listPath());
    control(QStringLiteral("DelayNotify"), {QVariant::fromValue(300u)});
    CancellationSource giveUp;
    auto posting = center.show(request(QStringLiteral("ombrix:v2:r:g1"), QStringLiteral("T"), QStringLiteral("B")),
                              giveUp.token());
    ASSERT_TRUE(test::spinUntil([] { return calls(QStringLiteral("Notify")).size() == 1; }));
    giveUp.cancel();
    EXPECT_TRUE(test::failureAs<CancellationError>(test::run(std::move(posting), 1s)));
    control(QStringLiteral("DelayNotify"), {QVariant::fromValue(0u)});
    ASSERT_TRUE(test::spinUntil([&] { return center.shownNotifications().size() == 1; }));
    const auto id = calls(QStringLiteral("Notify"))[0].value(QLatin1String("id")).toInteger();
    show(center, request(QStringLiteral("ombrix:v2:r:g1"), QStringLiteral("T"), QStringLiteral("again")));
    EXPECT_EQ(calls(QStringLiteral("Notify")).last().value(QLatin1String("replacesId")).toInteger(), id);
}

// The entries the cap drops are of notifications still on screen: each is closed
// as it is dropped, so none stays shown that could no longer be replaced or withdrawn.
TEST_F(FreedesktopCenter, AtTheCapTheDroppedNotificationsAreClosed) {
    FreedesktopNotificationCenter center(QDBusConnection::sessionBus(), bundleID, {}); // no file: 300 saves are slow
    const int posted = int(FreedesktopNotificationCenter::maximumShown) + 2;
    // Posted fifty at a time (each identifier is its own queue); the body names the
    // post. All at once would pass the bus daemon's limit of 128 calls awaiting
    // their answer on one connection (max_replies_per_connection), and it refuses
    // the rest when the server answers slowly.
    for (int first = 0; first < posted; first += 50) {
        std::vector<QCoro::Task<void>> posts;
        for (int i = first; i < std::min(first + 50, posted); ++i) {
            const QString identifier = QStringLiteral("ombrix:v2:r:c%1").arg(i);
            posts.push_back(center.show(request(identifier, QStringLiteral("T"), identifier), {}));
        }
        for (auto &post : posts)
            ASSERT_TRUE(test::run(std::move(post)).succeeded());
    }
    const auto notifies = calls(QStringLiteral("Notify"));
    ASSERT_EQ(notifies.size(), posted);
    const uint oldest = notifies[0].value(QLatin1String("id")).toInteger();
    const uint second = notifies[1].value(QLatin1String("id")).toInteger();
    const uint third = notifies[2].value(QLatin1String("id")).toInteger();

    ASSERT_TRUE(test::spinUntil([] { return calls(QStringLiteral("CloseNotification")).size() == 2; }, 5s));
    const auto closes = calls(QStringLiteral("CloseNotification"));
    EXPECT_EQ(closes[0].value(QLatin1String("id")).toInteger(), oldest);
    EXPECT_EQ(closes[1].value(QLatin1String("id")).toInteger(), second);
    const auto onScreen = qdbus_cast<QList<uint>>(control(QStringLiteral("Shown"), {}).arguments().value(0));
    EXPECT_FALSE(onScreen.contains(oldest));
    EXPECT_FALSE(onScreen.contains(second));
    EXPECT_TRUE(onScreen.contains(third));
    EXPECT_EQ(center.shownNotifications().size(), FreedesktopNotificationCenter::maximumShown);
    const QString thirdIdentifier = notifies[2].value(QLatin1String("body")).toString();
    EXPECT_EQ(center.shownNotifications().first().identifier, thirdIdentifier);

    center.close({thirdIdentifier});
    ASSERT_TRUE(test::spinUntil([] { return calls(QStringLiteral("CloseNotification")).size() == 3; }));
}

namespace {

// A bus of the test's own whose only service folder is `services`: what it can
// start is what the test writes there (the person's notification servers are not).
class ChosenServicesBus {
public:
    explicit ChosenServicesBus(const QString &folder) : m_folder(folder) {
        QDir().mkpath(services());
        QFile config(m_folder + QStringLiteral("/bus.conf"));
        config.open(QIODevice::WriteOnly);
        config.write(test::sessionBusConfiguration(services()));
        config.close();
        m_daemon.setProgram(QStringLiteral("dbus-daemon"));
        m_daemon.setArguments({QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                               QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
        m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_daemon.start();
        if (m_daemon.waitForStarted(5000) && m_daemon.waitForReadyRead(5000))
            m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    }
    ~ChosenServicesBus() {
        QDBusConnection::disconnectFromBus(name);
        m_daemon.terminate();
        m_daemon.waitForFinished(2000);
    }

    QString services() const { return m_folder + QStringLiteral("/services"); }
    QDBusConnection connection() const { return QDBusConnection::connectToBus(m_address, name); }
    QString address() const { return m_address; }

    // A notification service the bus starts by running `program`; none when empty.
    void offerNotificationService(const QString &program) {
        const QString path = services() + QStringLiteral("/notifications.service");
        QFile::remove(path);
        if (!program.isEmpty()) {
            QFile file(path);
            file.open(QIODevice::WriteOnly);
            file.write(QStringLiteral("[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=%1\n")
                           .arg(program)
                           .toUtf8());
        }
        auto reload = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                     QStringLiteral("/org/freedesktop/DBus"),
                                                     QStringLiteral("org.freedesktop.DBus"),
                                                     QStringLiteral("ReloadConfig"));
        connection().call(reload);
    }

    static inline const QString name = QStringLiteral("chosen-services");

private:
    QString m_folder;
    QProcess m_daemon;
    QString m_address;
};

NotificationServiceState presence(FreedesktopNotificationCenter &center, bool start) {
    auto outcome = test::run(center.checkService({}, start));
    return outcome.succeeded() ? outcome.get() : NotificationServiceState::available;
}

} // namespace

// A service is there when one owns the name or the bus can start one; asked to
// start, one that fails to start is not. Each change of owner is seen.
TEST(NotificationServicePresence, OwnedOrStartableAndEachChangeIsSeen) {
    using State = NotificationServiceState;
    QTemporaryDir folder;
    ChosenServicesBus bus(folder.path());
    ASSERT_FALSE(bus.address().isEmpty());
    FreedesktopNotificationCenter center(bus.connection(), bundleID, {});

    EXPECT_EQ(presence(center, false), State::absent);
    EXPECT_EQ(presence(center, true), State::absent);

    // A server that cannot start (its display is missing, say).
    bus.offerNotificationService(QStringLiteral("/bin/false"));
    EXPECT_EQ(presence(center, false), State::available);
    EXPECT_EQ(presence(center, true), State::absent);

    // One that starts.
    bus.offerNotificationService(QStringLiteral(FAKE_NOTIFICATION_SERVER));
    auto appeared = center.nextServiceChange({});
    EXPECT_EQ(presence(center, true), State::available);
    ASSERT_TRUE(test::run(std::move(appeared), 5s).succeeded());
    auto pid = bus.connection().interface()->servicePid(FreedesktopNotificationCenter::serviceName);
    ASSERT_TRUE(pid.isValid());

    // Running while nothing could start it again.
    bus.offerNotificationService({});
    EXPECT_EQ(presence(center, false), State::available);
    auto gone = center.nextServiceChange({});
    ::kill(pid_t(pid.value()), SIGTERM);
    ASSERT_TRUE(test::run(std::move(gone), 5s).succeeded());
    EXPECT_EQ(presence(center, false), State::absent);

    // Started by hand, later.
    QProcess server;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    server.setProcessEnvironment(environment);
    auto started = center.nextServiceChange({});
    server.start(QStringLiteral(FAKE_NOTIFICATION_SERVER), {});
    ASSERT_TRUE(test::run(std::move(started), 5s).succeeded());
    EXPECT_EQ(presence(center, false), State::available);
    server.terminate();
    server.waitForFinished(2000);
}

// Each notification names the installed icon by its path to a server that does
// not say it looks names up (this one), and the desktop entry by the
// application identifier.
TEST_F(FreedesktopCenter, NotifyNamesTheApplicationIcon) {
    FreedesktopNotificationCenter center(QDBusConnection::sessionBus(), bundleID, listPath());
    show(center, request(QStringLiteral("ombrix:v2:r:g1"), QStringLiteral("T"), QStringLiteral("B")));
    const QString path = QStringLiteral("/usr/local/share/icons/hicolor/128x128/apps/%1.png").arg(bundleID);
    center.setApplicationIcon(bundleID, path);
    show(center, request(QStringLiteral("ombrix:v2:r:g2"), QStringLiteral("T"), QStringLiteral("B")));
    const auto notifies = calls(QStringLiteral("Notify"));
    ASSERT_EQ(notifies.size(), 2);
    EXPECT_EQ(notifies[0].value(QLatin1String("appIcon")).toString(), bundleID);
    EXPECT_EQ(notifies[1].value(QLatin1String("appIcon")).toString(), path);
    EXPECT_EQ(notifies[1].value(QLatin1String("hints")).toObject().value(QLatin1String("desktop-entry")).toString(),
              bundleID);
}

// The name where the server finds names in the icon theme (and so shows it once,
// as the desktop entry's icon); the path elsewhere; the name when not installed.
TEST(NotificationIconRule, TheNameWhereTheServerFindsItElseThePath) {
    const QString name = QStringLiteral("com.example.app");
    const QString path = QStringLiteral("/usr/share/icons/hicolor/128x128/apps/com.example.app.png");
    const struct {
        const char *server;
        QString icon;
    } cases[] = {
        {"Plasma", name}, {"gnome-shell", name}, {"Xfce Notify Daemon", name},
        {"dunst", path},  {"mako", path},        {"", path},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FreedesktopNotificationCenter::iconFor(QString::fromLatin1(c.server), name, path), c.icon) << c.server;
    EXPECT_EQ(FreedesktopNotificationCenter::iconFor(QStringLiteral("dunst"), name, {}), name);
}
