#include "shell/NotificationIcon.h"

#include <QDir>
#include <QFileInfo>

namespace ombrix {

namespace {

// Rendered sizes, preferred first: large enough for a notification at twice the
// usual scale; the SVG last (not every server reads SVG files).
const char *const preferredIcons[] = {"128x128/apps/%1.png", "256x256/apps/%1.png", "64x64/apps/%1.png",
                                      "48x48/apps/%1.png", "scalable/apps/%1.svg"};

QString iconIn(const QString &folder, const QString &applicationId) {
    const QString theme = QDir(folder).filePath(QStringLiteral("icons/hicolor/"));
    for (const char *relative : preferredIcons) {
        const QString path = theme + QString::fromLatin1(relative).arg(applicationId);
        if (QFileInfo(path).isFile())
            return path;
    }
    return {};
}

} // namespace

QString notificationIcon(const QString &applicationId, const QStringList &dataFolders, const QString &systemFolder) {
    const QString system = QDir::cleanPath(systemFolder);
    if (!iconIn(system, applicationId).isEmpty()
        && QFileInfo::exists(QDir(system).filePath(QStringLiteral("icons/hicolor/index.theme"))))
        return applicationId;
    for (const auto &folder : dataFolders) {
        if (folder.isEmpty())
            continue;
        const QString path = iconIn(folder, applicationId);
        if (!path.isEmpty())
            return QFileInfo(path).absoluteFilePath();
    }
    return applicationId;
}

} // namespace ombrix
