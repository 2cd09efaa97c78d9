#include "pairing/PairingValues.h"
#include "pairing/Settings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace ombrix;

namespace {

const QString reference = QStringLiteral("Ref_0123456789-abcdefghijklmnopqrstuvwxyzAB");

TEST(PairingValues, PairingValueIsExactly43SafeCharacters) {
    ASSERT_EQ(reference.size(), 43);
    EXPECT_TRUE(pairing::isPairingValue(reference));
    EXPECT_FALSE(pairing::isPairingValue(reference.left(42)));
    EXPECT_FALSE(pairing::isPairingValue(reference + QStringLiteral("A")));
    EXPECT_FALSE(pairing::isPairingValue(reference.left(42) + QStringLiteral("+")));
    EXPECT_FALSE(pairing::isPairingValue(reference.left(42) + QStringLiteral("=")));
    EXPECT_FALSE(pairing::isPairingValue(reference.left(42) + QStringLiteral("\n")));
    EXPECT_FALSE(pairing::isPairingValue(QJsonValue(43)));
    EXPECT_FALSE(pairing::isPairingValue(QJsonValue()));
}

TEST(PairingValues, ApprovalPageRules) {
    const QString host = QStringLiteral("ombrix.test");
    const QString good = QStringLiteral("https://ombrix.test/notification-applet/connect#") + reference;
    const struct {
        const char *why;
        QString text;
        bool accepted;
    } cases[] = {
        {"the page itself", good, true},
        {"explicit port 443", QStringLiteral("https://ombrix.test:443/notification-applet/connect#") + reference, false},
        {"empty port", QStringLiteral("https://ombrix.test:/notification-applet/connect#") + reference, false},
        {"another port", QStringLiteral("https://ombrix.test:8443/notification-applet/connect#") + reference, false},
        {"empty query", QStringLiteral("https://ombrix.test/notification-applet/connect?#") + reference, false},
        {"a query", QStringLiteral("https://ombrix.test/notification-applet/connect?a=b#") + reference, false},
        {"trailing slash", QStringLiteral("https://ombrix.test/notification-applet/connect/#") + reference, false},
        {"host in capitals", QStringLiteral("https://OMBRIX.test/notification-applet/connect#") + reference, false},
        {"another host", QStringLiteral("https://ombrix.test.evil/notification-applet/connect#") + reference, false},
        {"scheme http", QStringLiteral("http://ombrix.test/notification-applet/connect#") + reference, false},
        {"scheme in capitals", QStringLiteral("HTTPS://ombrix.test/notification-applet/connect#") + reference, false},
        {"user", QStringLiteral("https://me@ombrix.test/notification-applet/connect#") + reference, false},
        {"user and password", QStringLiteral("https://me:pw@ombrix.test/notification-applet/connect#") + reference,
         false},
        {"percent-encoded path", QStringLiteral("https://ombrix.test/notification%2Dapplet/connect#") + reference,
         false},
        {"dot segments", QStringLiteral("https://ombrix.test/x/../notification-applet/connect#") + reference, false},
        {"other fragment", QStringLiteral("https://ombrix.test/notification-applet/connect#") + reference.left(42) +
                               QStringLiteral("C"),
         false},
        {"no fragment", QStringLiteral("https://ombrix.test/notification-applet/connect"), false},
        {"empty fragment", QStringLiteral("https://ombrix.test/notification-applet/connect#"), false},
        {"no authority", QStringLiteral("https:/notification-applet/connect#") + reference, false},
        {"space", QStringLiteral(" https://ombrix.test/notification-applet/connect#") + reference, false},
        {"empty", QString(), false},
    };
    for (const auto &c : cases) {
        const auto page = pairing::approvalPage(c.text, host, reference);
        EXPECT_EQ(page.has_value(), c.accepted) << c.why;
        if (page) {
            EXPECT_EQ(page->toString(QUrl::FullyEncoded), good) << c.why;
        }
    }
    EXPECT_FALSE(pairing::approvalPage(QJsonValue(1), host, reference));
}

} // namespace

// The settings hold the installation identifier: their folder is 0700 and the
// file 0600, also where an earlier version left them readable by others.
TEST(UserSettingsFiles, AreThePersonsAlone) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    const QString folder = home.filePath(QStringLiteral("com.quorvanta.ombrix.notifications.settings"));
    ASSERT_TRUE(QDir().mkpath(folder));
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    const QString file = folder + QStringLiteral("/defaults.ini");
    {
        QFile earlier(file);
        ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
        earlier.write("[General]\ninstallation=x\n");
    }
    ::chmod(QFile::encodeName(file).constData(), 0644);

    UserSettings settings(QStringLiteral("com.quorvanta.ombrix.notifications.settings"));
    settings.setValue(QStringLiteral("connectReminderDone"), true);
    const auto mode = [](const QString &path) {
        struct stat status {};
        ::stat(QFile::encodeName(path).constData(), &status);
        return status.st_mode & 0777;
    };
    EXPECT_EQ(mode(folder), 0700u);
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_EQ(settings.value(QStringLiteral("installation")).toString(), QStringLiteral("x"));
}
