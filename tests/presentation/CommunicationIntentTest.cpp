#include "presentation/FileInteractionStore.h"
#include "presentation/NotificationCommunicationIntent.h"
#include "support/doubles/InMemoryInteractionStore.h"

#include "core/Errors.h"
#include "protocol/DeliveryModel.h"
#include "support/Sync.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace ombrix;
namespace intent = ombrix::NotificationCommunicationIntent;

namespace {

const QString senderID = QStringLiteral("ombrix_sender_") + QString(64, u'c');
const QString receiver = QStringLiteral("receiver_0123456789");
const QString conversation = receiver + u':' + QString(64, u'a');
const QString groupIdentifier = QStringLiteral("ombrix.notification-delivery.") + receiver;

QString interactionIdentifier(const QString &notification) { return groupIdentifier + u':' + notification; }

NotificationContent content(const QString &body = QStringLiteral("See you at noon")) {
    NotificationContent result;
    result.title = QStringLiteral("Ada");
    result.body = body;
    result.threadIdentifier = conversation;
    result.userInfo.insert(QStringLiteral("ombrixNotificationId"), QStringLiteral("notification_00001"));
    return result;
}

bool refused(const std::function<void()> &make) {
    try {
        make();
    } catch (const NotificationDeliveryFailure &failure) {
        return failure.kind() == NotificationDeliveryFailure::Kind::response;
    }
    return false;
}

Outcome<NotificationContent> receive(InteractionStore &store, const QString &sender, std::optional<QString> name,
                                     const QString &notification = QStringLiteral("notification_00001")) {
    return test::run(intent::incoming(store, content(), sender, std::move(name), conversation,
                                      interactionIdentifier(notification), groupIdentifier, {}));
}

} // namespace

TEST(CommunicationIntent, SenderAndConversationAreChecked) {
    struct Case { const char *why; QString sender; QString conversation; };
    const Case cases[] = {
        {"upper-case digits", QStringLiteral("ombrix_sender_") + QString(64, u'C'), conversation},
        {"63 digits", QStringLiteral("ombrix_sender_") + QString(63, u'c'), conversation},
        {"65 digits", QStringLiteral("ombrix_sender_") + QString(65, u'c'), conversation},
        {"no prefix", QString(64, u'c'), conversation},
        {"other prefix", QStringLiteral("ombrix_person_") + QString(64, u'c'), conversation},
        {"trailing line break", senderID + u'\n', conversation},
        {"empty conversation", senderID, QString()},
    };
    for (const auto &c : cases)
        EXPECT_TRUE(refused([&] { intent::makeIntent(content(), c.sender, QStringLiteral("Ada"), c.conversation); }))
            << c.why;
}

TEST(CommunicationIntent, IntentCarriesBodyConversationAndSafeName) {
    const auto made = intent::makeIntent(content(), senderID, QStringLiteral(" Ada "), conversation);
    EXPECT_EQ(made, (SendMessageIntent{QStringLiteral("See you at noon"), conversation, QStringLiteral("Ombrix"),
                                       senderID, QStringLiteral(" Ada ")}));

    struct Case { std::optional<QString> name; QString shown; };
    const Case names[] = {
        {std::nullopt, QStringLiteral("Ombrix")},
        {QStringLiteral("+1 (555) 123-4567"), QStringLiteral("Ombrix")},
        {QStringLiteral("Ada\u202e"), QStringLiteral("Ombrix")},
        {QStringLiteral("  "), QStringLiteral("Ombrix")},
        {QStringLiteral("Ada (work)"), QStringLiteral("Ada (work)")},
    };
    for (const auto &c : names)
        EXPECT_EQ(intent::makeIntent(content(), senderID, c.name, conversation).senderDisplayName, c.shown);

    EXPECT_EQ(intent::makeIntent(content(QString()), senderID, std::nullopt, conversation).content, QString());
}

TEST(CommunicationIntent, IncomingDonatesAndAttachesTheSender) {
    InMemoryInteractionStore store;
    const auto outcome = receive(store, senderID, QStringLiteral("Ada"));
    ASSERT_TRUE(outcome.succeeded());
    auto expected = content();
    expected.sender = NotificationSenderIdentity{senderID, QStringLiteral("Ada"), conversation};
    EXPECT_EQ(outcome.get(), expected);

    ASSERT_EQ(store.interactions().size(), 1);
    EXPECT_EQ(store.interactions().first(),
              (DonatedInteraction{interactionIdentifier("notification_00001"), groupIdentifier, senderID,
                                  QStringLiteral("Ada"), conversation, QStringLiteral("See you at noon")}));

    // A second notification of the conversation: same conversation and group, its own identifier.
    ASSERT_TRUE(receive(store, senderID, std::nullopt, QStringLiteral("notification_00002")).succeeded());
    ASSERT_EQ(store.interactions().size(), 2);
    EXPECT_EQ(store.interactions().last().identifier, interactionIdentifier("notification_00002"));
    EXPECT_EQ(store.interactions().last().groupIdentifier, groupIdentifier);
    EXPECT_EQ(store.interactions().last().conversationIdentifier, conversation);
    EXPECT_EQ(store.interactions().last().senderDisplayName, QStringLiteral("Ombrix"));
}

TEST(CommunicationIntent, RefusedSenderDonatesNothing) {
    InMemoryInteractionStore store;
    const auto outcome = receive(store, senderID.toUpper(), QStringLiteral("Ada"));
    const auto failure = test::failureAs<NotificationDeliveryFailure>(outcome);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), NotificationDeliveryFailure::Kind::response);
    EXPECT_TRUE(store.donationRequests().isEmpty());
}

TEST(CommunicationIntent, RefusedDonationIsThePlatformError) {
    InMemoryInteractionStore store;
    store.failDonations(7);
    const auto failure = test::failureAs<PlatformError>(receive(store, senderID, QStringLiteral("Ada")));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), 7);
    EXPECT_EQ(store.donationRequests().size(), 1);
    EXPECT_TRUE(store.interactions().isEmpty());
}

TEST(CommunicationIntent, CancelledDonationRecordsNothing) {
    InMemoryInteractionStore store;
    CancellationSource source;
    source.cancel();
    const auto outcome = test::run(intent::incoming(store, content(), senderID, std::nullopt, conversation,
                                                    interactionIdentifier("n"), groupIdentifier, source.token()));
    EXPECT_TRUE(test::failureAs<CancellationError>(outcome));
    EXPECT_TRUE(store.interactions().isEmpty());
}

TEST(InteractionStores, DeleteByIdentifierAndByGroup) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("NotificationDelivery/notification-interactions.v1.json"));
    InMemoryInteractionStore memory;
    FileInteractionStore file(path);
    for (InteractionStore *store : std::initializer_list<InteractionStore *>{&memory, &file}) {
        const auto donate = [&](const char *identifier, const QString &group) {
            auto donation = store->donate({identifier, group, senderID, "Ada", conversation, "body"}, {});
            return test::run(std::move(donation)).succeeded();
        };
        ASSERT_TRUE(donate("one", "group-a"));
        ASSERT_TRUE(donate("two", "group-a"));
        ASSERT_TRUE(donate("three", "group-b"));
        ASSERT_TRUE(donate("two", "group-a")); // a repeated donation replaces
        ASSERT_TRUE(test::run(store->deleteInteractions({"one", "unknown"}, {})).succeeded());
        ASSERT_TRUE(test::run(store->deleteInteractionsInGroup("group-b", {})).succeeded());
    }
    ASSERT_EQ(memory.interactions().size(), 1);
    EXPECT_EQ(memory.interactions().first().identifier, QStringLiteral("two"));

    // The file survives a new store object, without the message content.
    const auto recorded = FileInteractionStore(path).interactions();
    ASSERT_EQ(recorded.size(), 1);
    EXPECT_EQ(recorded.first(), (DonatedInteraction{"two", "group-a", senderID, "Ada", conversation, QString()}));
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    QFile raw(path);
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    EXPECT_FALSE(raw.readAll().contains("body"));
}

TEST(InteractionStores, FileKeepsOnlyTheNewestInteractions) {
    // Notifications that are never withdrawn leave their interactions behind; the
    // file, rewritten at every donation, must not grow with each of them.
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("interactions.json"));
    const qsizetype limit = 4;
    FileInteractionStore store(path, limit);
    const auto numbered = [](qsizetype i) {
        return interactionIdentifier(QStringLiteral("notification_%1").arg(qlonglong(i), 5, 10, QLatin1Char('0')));
    };
    for (qsizetype i = 0; i < limit + 3; ++i) {
        auto donation = store.donate({numbered(i), groupIdentifier, senderID, "Ada", conversation, ""}, {});
        ASSERT_TRUE(test::run(std::move(donation)).succeeded());
    }
    const auto recorded = FileInteractionStore(path).interactions();
    ASSERT_EQ(recorded.size(), limit);
    EXPECT_EQ(recorded.first().identifier, numbered(3));
    EXPECT_EQ(recorded.last().identifier, numbered(limit + 2));
}

TEST(InteractionStores, DamagedFileIsAnErrorAndIsKept) {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("interactions.json"));
    const QByteArray damaged[] = {
        "{\"schema\":\"notification_interactions.v1\",\"interactions\":[",
        "[]",
        "{\"schema\":\"notification_interactions.v2\",\"interactions\":[]}",
        "{\"schema\":\"notification_interactions.v1\",\"interactions\":[{\"identifier\":\"x\"}]}",
        "{\"schema\":\"notification_interactions.v1\",\"interactions\":{}}",
        // Text that could not be written back equal.
        "{\"schema\":\"notification_interactions.v1\",\"interactions\":[{\"identifier\":\"i\",\"groupIdentifier\":"
        "\"g\",\"senderIdentifier\":\"s\",\"senderDisplayName\":\"Ada\\ud800\",\"conversationIdentifier\":\"c\"}]}",
        "{\"schema\":\"notification_interactions.v1\",\"interactions\":[{\"identifier\":\"i\",\"groupIdentifier\":"
        "\"g\",\"senderIdentifier\":\"s\",\"senderDisplayName\":\"Ad\xe0\",\"conversationIdentifier\":\"c\"}]}",
    };
    for (const auto &bytes : damaged) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        file.close();
        FileInteractionStore store(path);
        EXPECT_THROW(store.interactions(), PlatformError) << bytes.constData();
        EXPECT_TRUE(test::failureAs<PlatformError>(test::run(store.donate({"id", "g", senderID, "", "c", ""}, {}))));
        EXPECT_TRUE(test::failureAs<PlatformError>(test::run(store.deleteInteractionsInGroup("g", {}))));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), bytes);
    }
}

TEST(InteractionStores, FailureInjection) {
    InMemoryInteractionStore store;
    ASSERT_TRUE(test::run(store.donate({"one", "g", senderID, "", "c", ""}, {})).succeeded());
    store.failDeletions(3);
    EXPECT_EQ(test::failureAs<PlatformError>(test::run(store.deleteInteractions({"one"}, {})))->code(), 3);
    EXPECT_TRUE(test::failureAs<PlatformError>(test::run(store.deleteInteractionsInGroup("g", {}))));
    EXPECT_EQ(store.interactions().size(), 1);
    store.failDeletions(std::nullopt);
    EXPECT_TRUE(test::run(store.deleteInteractions({"one"}, {})).succeeded());
    EXPECT_TRUE(store.interactions().isEmpty());
    EXPECT_EQ(store.identifierDeletions().size(), 2);
    EXPECT_EQ(store.groupDeletions(), QStringList{"g"});
}
