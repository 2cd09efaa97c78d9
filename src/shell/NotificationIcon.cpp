#include "shell/NotificationIcon.h"

#include <QDir>
#include <QFileInfo>

namespace ombrix {

namespace {

// Rendered sizes, preferred first; the SVG last (not every server reads SVG).
const char *const preferredIcons[] = {"128x128/apps/%1.png", "256x256/apps/%1.png", "64x64/apps/%1.png",
                                      "48x48/apps/%1.png", "scalable/apps/%1.svg"};

} // namespace

QString installedIconPath(const QString &applicationID, const QStringList &dataFolders) {
    for (const auto &folder : dataFolders) {
        if (folder.isEmpty())
            continue;
        const QString theme = QDir(folder).filePath(QStringLiteral("icons/hicolor/"));
        for (const char *relative : preferredIcons) {
            const QFileInfo icon(theme + QString::fromLatin1(relative).arg(applicationID));
            if (icon.isFile())
                return icon.absoluteFilePath();
        }
    }
    return {};
}

} // namespace ombrix
