#include "shell/NotificationIcon.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace ombrix;

namespace {

const QString id = QStringLiteral("com.quorvanta.ombrix.notifications");

void touch(const QString &path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
}

} // namespace

// The installed icon's path: the first data folder that has it, the 128 px
// rendering before the SVG, under /usr as under /usr/local; none when it is
// installed nowhere.
TEST(NotificationIcon, TheInstalledIconsPath) {
    QTemporaryDir root;
    const QString system = root.filePath(QStringLiteral("usr/share"));
    const QString local = root.filePath(QStringLiteral("usr/local/share"));
    const QString home = root.filePath(QStringLiteral("home/.local/share"));
    const QStringList folders{home, local, system};
    const auto icon = [&] { return installedIconPath(id, folders); };
    const auto in = [](const QString &folder, const QString &relative) {
        return folder + QStringLiteral("/icons/hicolor/") + relative.arg(id);
    };

    // Not installed anywhere (run from the build folder).
    EXPECT_EQ(icon(), QString());

    // Under /usr, with the theme's index.
    touch(system + QStringLiteral("/icons/hicolor/index.theme"));
    touch(in(system, QStringLiteral("scalable/apps/%1.svg")));
    EXPECT_EQ(icon(), in(system, QStringLiteral("scalable/apps/%1.svg")));
    touch(in(system, QStringLiteral("64x64/apps/%1.png")));
    touch(in(system, QStringLiteral("128x128/apps/%1.png")));
    EXPECT_EQ(icon(), in(system, QStringLiteral("128x128/apps/%1.png")));

    // Under /usr/local too, which comes first.
    touch(in(local, QStringLiteral("48x48/apps/%1.png")));
    EXPECT_EQ(icon(), in(local, QStringLiteral("48x48/apps/%1.png")));
}
