#pragma once

// The tray icon with its status mark: an orange dot in the top-right corner,
// drawn over whatever icon the theme or the program provides, at every size
// (two fifths of the icon wide, at least 7 px, so that it reads at 16 px).

#include <QIcon>

namespace ombrix {

// `plain` with the mark; a null icon stays null. The result has no theme name,
// so a tray that is sent names gets the marked images instead.
QIcon markedIcon(const QIcon &plain);

} // namespace ombrix
