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

// Named where every server finds the name (the system's hicolor theme, with its
// index); by path anywhere else, the rendered PNG before the SVG.
TEST(NotificationIcon, NameOnlyWhereEveryServerFindsIt) {
    QTemporaryDir root;
    const QString system = root.filePath(QStringLiteral("usr/share"));
    const QString local = root.filePath(QStringLiteral("usr/local/share"));
    const QString home = root.filePath(QStringLiteral("home/.local/share"));
    const QStringList folders{home, local, system};
    const auto icon = [&] { return notificationIcon(id, folders, system); };

    // Not installed anywhere (run from the build folder).
    EXPECT_EQ(icon(), id);

    // Installed under /usr/local, whose hicolor folder has no index.theme.
    touch(local + QStringLiteral("/icons/hicolor/scalable/apps/") + id + QStringLiteral(".svg"));
    EXPECT_EQ(icon(), local + QStringLiteral("/icons/hicolor/scalable/apps/") + id + QStringLiteral(".svg"));
    touch(local + QStringLiteral("/icons/hicolor/64x64/apps/") + id + QStringLiteral(".png"));
    touch(local + QStringLiteral("/icons/hicolor/128x128/apps/") + id + QStringLiteral(".png"));
    EXPECT_EQ(icon(), local + QStringLiteral("/icons/hicolor/128x128/apps/") + id + QStringLiteral(".png"));
    // An index.theme there does not help mako, which reads only the system's theme.
    touch(local + QStringLiteral("/icons/hicolor/index.theme"));
    EXPECT_EQ(icon(), local + QStringLiteral("/icons/hicolor/128x128/apps/") + id + QStringLiteral(".png"));

    // Under /usr, but the theme's index (the icon theme's package) is missing.
    touch(system + QStringLiteral("/icons/hicolor/128x128/apps/") + id + QStringLiteral(".png"));
    EXPECT_TRUE(icon().startsWith(local)) << icon().toStdString();
    touch(system + QStringLiteral("/icons/hicolor/index.theme"));
    EXPECT_EQ(icon(), id);
}
