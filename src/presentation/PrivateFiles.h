#pragma once

// Small file-system steps shared by the ledger, the interaction store and the
// notification center's own list: folders only the user can enter, and whole-file
// atomic writes.

#include <QByteArray>
#include <QList>
#include <QString>

namespace ombrix::files {

// Creates `path` and any missing parent, each new folder with mode 0700. An
// existing folder is left as it is. Throws PlatformError (errno as code).
void makeFolder(const QString &path);

// Replaces the file at `path` with `bytes` in one step (readers see the old or the
// new file). The new file has mode 0600 before anything is written to it: every
// file written here is the person's alone. Throws PlatformError.
void writeAtomically(const QString &path, const QByteArray &bytes);
// The same, for a file whose bytes are `pieces`, one after the other.
void writeAtomically(const QString &path, const QList<QByteArray> &pieces);

// A folder or file name that cannot change where a path leads: not empty, no "/",
// no NUL, and neither "." nor "..".
bool isPlainName(const QString &name);

} // namespace ombrix::files
