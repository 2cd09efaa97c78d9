#include "protocol/DeliveryModel.h"

#include <gtest/gtest.h>

using namespace ombrix;

TEST(DeliveryModel, CredentialsAreEqualOnlyWhenEveryFieldIs) {
    const NotificationWorkerCredential credential{"receiver_0123456789", QString(43, u'p'), "7", 1800000000.5};
    NotificationWorkerCredential copy;
    copy = credential;
    EXPECT_EQ(copy, credential);

    auto later = credential;
    later.expiresAt += 0.001;
    EXPECT_NE(later, credential);
    auto renewed = credential;
    renewed.authorizationRevision = "8";
    EXPECT_NE(renewed, credential);
    auto reproofed = credential;
    reproofed.refreshProof = QString(43, u'q');
    EXPECT_NE(reproofed, credential);
}

TEST(DeliveryModel, FailuresCompareByKindAndStatusNotByReason) {
    using Failure = NotificationDeliveryFailure;
    EXPECT_EQ(Failure::transport(503, "stream: closed").kind(), Failure::Kind::transport);
    EXPECT_EQ(Failure::transport(503, "stream: closed").statusCode(), 503);
    EXPECT_EQ(Failure::transport(503, "stream: closed"), Failure::transport(503, "worker session: status not 200"));
    EXPECT_FALSE(Failure::transport(503, "same") == Failure::transport(500, "same"));
    EXPECT_FALSE(Failure::transport(403, "same") == Failure::receiverRejected(403, "same"));
    EXPECT_EQ(Failure::credential("same").statusCode(), 0);
}

TEST(DeliveryModel, AFailureSaysWhichCallAndWhichRule) {
    using Failure = NotificationDeliveryFailure;
    const auto rule = Failure::response("envelope schema not the expected one");
    EXPECT_EQ(rule.reason(), "envelope schema not the expected one");

    // The call that names it first is the one told; the kind and status stay.
    const auto named = rule.during("delivery page").during("live stream");
    EXPECT_EQ(named.reason(), "delivery page: envelope schema not the expected one");
    EXPECT_EQ(named, rule);
    const auto refused = Failure::transport(503, "answer status not 200").during("worker session");
    EXPECT_EQ(refused.statusCode(), 503);
    EXPECT_STREQ(refused.what(), "delivery failure: transport (503): worker session: answer status not 200");
}

TEST(DeliveryModel, ChangesAndSendersCompareFieldByField) {
    NotificationDeliveryChange change;
    change.notificationID = "notification_00001";
    change.revision = "3";
    change.title = "t";
    change.groupKey = QString(64, u'a');
    change.target = {{"kind", "communication"}};
    EXPECT_FALSE(change.sender);

    auto named = change;
    named.sender = NotificationDeliverySender{"ombrix_sender_x", QStringLiteral("Ada")};
    EXPECT_NE(named, change);
    auto unnamed = change;
    unnamed.sender = NotificationDeliverySender{"ombrix_sender_x", std::nullopt};
    EXPECT_NE(named, unnamed);
    unnamed.sender->displayName = QStringLiteral("Ada");
    EXPECT_EQ(named, unnamed);

    auto retargeted = change;
    retargeted.target.insert("communicationId", "x");
    EXPECT_NE(retargeted, change);
}
