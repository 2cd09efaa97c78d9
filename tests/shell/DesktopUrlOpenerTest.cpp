#include "shell/DesktopPlatform.h"

#include "support/Sync.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace ombrix;
using namespace std::chrono_literals;

namespace {

// On a platform without desktop services (the tests run offscreen) the opener
// starts xdg-open itself: with the page as its one argument and the activation
// token in its environment, so the browser can come to the front.
TEST(DesktopUrlOpener, StartsTheBrowserWithThePageAndTheActivationToken) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const auto script = folder.filePath(QStringLiteral("xdg-open"));
    {
        QFile file(script);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\nprintf '%s|%s|%s\\n' \"$#\" \"$1\" \"${XDG_ACTIVATION_TOKEN:-none}\" >> \"$0.record\"\n");
    }
    QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    const auto savedPath = qgetenv("PATH");
    qputenv("PATH", folder.path().toUtf8() + ":" + savedPath);
    DesktopUrlOpener opener;
    const bool first = opener.open(QUrl(QStringLiteral("https://ombrix.example/conversations/?notificationId=abc")),
                                   "token-1");
    const bool second = opener.open(QUrl(QStringLiteral("https://ombrix.example/")), {});
    qputenv("PATH", savedPath);

    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    auto lines = [&] {
        QFile file(script + QStringLiteral(".record"));
        if (!file.open(QIODevice::ReadOnly))
            return QList<QByteArray>();
        return file.readAll().split('\n');
    };
    ASSERT_TRUE(test::spinUntil([&] { return lines().size() >= 3; }));
    auto opened = lines();
    opened.removeAll(QByteArray());
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, (QList<QByteArray>{"1|https://ombrix.example/conversations/?notificationId=abc|token-1",
                                         "1|https://ombrix.example/|none"}));
    EXPECT_FALSE(qEnvironmentVariableIsSet("XDG_ACTIVATION_TOKEN"));
}

} // namespace
