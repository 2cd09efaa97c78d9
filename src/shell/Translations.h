#pragma once

// The words a person sees, in the session's language. Every such text is kept
// in English inside the program (its identity: compared, logged, sent over
// D-Bus as a key) and marked with QT_TRANSLATE_NOOP in the context below; it
// is translated only where it is shown, so texts made before the translator
// was installed are translated too.

#include <QString>

class QCoreApplication;

namespace ombrix {

// The context of every marked text (QT_TRANSLATE_NOOP("ombrix", ...)).
inline constexpr char textContext[] = "ombrix";

// `text` as it is shown: its translation, else the text itself.
QString translated(const QString &text);

// Installs the program's translation and Qt's own (its buttons' texts) for the
// session's language; nothing for English or when none is found. The program's
// is looked for beside the program (the build tree) and in the installed data
// folder next to its prefix.
void installTranslations(QCoreApplication &application);

} // namespace ombrix
