#pragma once

// Each status line's stable name. The running copy answers its status over
// D-Bus by this name, whatever language the line is shown in; --status reads
// it back into the line, which it prints in English.

#include <QString>

namespace ombrix {

// The name of `line` ("connected", "keyring-locked", ...); empty for a line
// that has none.
QString statusKey(const QString &line);

// The line a running copy's answer stands for: the line named by a key, or the
// answer itself (a copy of an earlier version answers with the English line;
// an unknown key is shown as it came).
QString statusLine(const QString &answer);

} // namespace ombrix
