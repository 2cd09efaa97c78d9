#include "shell/StatusKeys.h"

#include "pairing/PairingFlow.h"
#include "shell/OmbrixAppletDelivery.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>

using namespace ombrix;

namespace {

TEST(StatusKeys, EachLineHasItsOwnNameAndReadsBackToIt) {
    const QString lines[] = {
        OmbrixAppletDelivery::connectedText,  OmbrixAppletDelivery::reconnectingText,
        OmbrixAppletDelivery::rejectedText,   OmbrixAppletDelivery::connectText,
        OmbrixAppletDelivery::unavailableText, OmbrixAppletDelivery::lockedText,
        OmbrixAppletDelivery::noKeyringText,  OmbrixAppletDelivery::noNotificationServiceText,
        pairing::requestingAccessText,        pairing::openingWebText,
        pairing::waitingApprovalText,         pairing::activatingText,
        pairing::notConnectedText,
    };
    const QRegularExpression name(QStringLiteral("^[a-z]+(-[a-z]+)*$"));
    QSet<QString> seen;
    for (const auto &line : lines) {
        const auto key = statusKey(line);
        EXPECT_TRUE(name.match(key).hasMatch()) << line.toStdString() << " -> " << key.toStdString();
        EXPECT_FALSE(seen.contains(key)) << key.toStdString();
        seen.insert(key);
        EXPECT_EQ(statusLine(key), line);
        // A copy of an earlier version answers with the line itself.
        EXPECT_EQ(statusLine(line), line);
    }
    EXPECT_EQ(statusKey(QStringLiteral("Something else")), QString());
    EXPECT_EQ(statusLine(QStringLiteral("a-later-status")), QStringLiteral("a-later-status"));
}

} // namespace
