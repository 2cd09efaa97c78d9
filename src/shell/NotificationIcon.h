#pragma once

// The icon a notification names. A name of the icon theme lets a theme replace
// it, but only where every notification server finds it: in the system's own
// hicolor theme (mako searches only /usr/share/icons/hicolor; dunst reads a
// theme folder only beside its index.theme). An icon installed anywhere else
// (/usr/local, /opt, a home folder) is named by its absolute path, which every
// server reads.

#include <QString>
#include <QStringList>

namespace ombrix {

// `applicationId`: the icon's name. `dataFolders`: the folders searched for it,
// first first (XDG_DATA_HOME, then XDG_DATA_DIRS). `systemFolder`: the system's
// data folder. The name itself when the icon is in the system's hicolor theme or
// is found nowhere (not installed: nothing better to name).
QString notificationIcon(const QString &applicationId, const QStringList &dataFolders,
                         const QString &systemFolder = QStringLiteral("/usr/share"));

} // namespace ombrix
