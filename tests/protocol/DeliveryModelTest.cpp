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

TEST(DeliveryModel, FailuresCompareByKindAndStatus) {
    using Kind = NotificationDeliveryFailure::Kind;
    EXPECT_EQ(NotificationDeliveryFailure::transport(503).kind(), Kind::transport);
    EXPECT_EQ(NotificationDeliveryFailure::transport(503).statusCode(), 503);
    EXPECT_EQ(NotificationDeliveryFailure::transport(503), NotificationDeliveryFailure::transport(503));
    EXPECT_FALSE(NotificationDeliveryFailure::transport(503) == NotificationDeliveryFailure::transport(500));
    EXPECT_FALSE(NotificationDeliveryFailure::transport(403) == NotificationDeliveryFailure::receiverRejected(403));
    EXPECT_EQ(NotificationDeliveryFailure::credential().statusCode(), 0);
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
