#pragma once

// The installed icon's path, for the notification servers that do not find it
// by name (the notification center chooses between name and path by server):
// mako searches only /usr/share/icons/hicolor, dunst its icon_path (two GNOME
// folders, no application icons) unless its recursive lookup is on, and a theme
// folder without its index.theme (as /usr/local has) is skipped by some. An
// absolute path is read by every one of them.

#include <QString>
#include <QStringList>

namespace ombrix {

// `applicationID`: the icon's name. `dataFolders`: the folders searched for it,
// first first (XDG_DATA_HOME, then XDG_DATA_DIRS). The path of the first one's
// hicolor icon (a rendered size large enough for twice the usual scale, the SVG
// last); empty when none has it (not installed).
QString installedIconPath(const QString &applicationID, const QStringList &dataFolders);

} // namespace ombrix
