#pragma once

// The icon a notification names (Notify's app_icon). Notification servers
// differ in how they look up a name: mako searches only /usr/share/icons/hicolor,
// dunst by default only its icon_path (two GNOME folders, no application icons),
// and a theme folder without its index.theme (as /usr/local has) is skipped by
// some. An absolute path is read by every one of them, so the installed icon is
// named by its path; the name is sent only when no installed icon is found.

#include <QString>
#include <QStringList>

namespace ombrix {

// `applicationID`: the icon's name. `dataFolders`: the folders searched for it,
// first first (XDG_DATA_HOME, then XDG_DATA_DIRS). The path of the first one's
// hicolor icon (a rendered size large enough for twice the usual scale, the SVG
// last); the name when none has it (not installed: nothing better to name).
QString notificationIcon(const QString &applicationID, const QStringList &dataFolders);

} // namespace ombrix
