#include "shell/Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace ombrix {

QString translated(const QString &text) {
    return QCoreApplication::translate(textContext, text.toUtf8().constData());
}

namespace {

// The first of `folders` that has `name` for the session's language wins.
void install(QCoreApplication &application, const QString &name, const QStringList &folders) {
    auto *translator = new QTranslator(&application);
    for (const auto &folder : folders) {
        if (translator->load(QLocale(), name, QStringLiteral("_"), folder)) {
            QCoreApplication::installTranslator(translator);
            return;
        }
    }
    delete translator;
}

} // namespace

void installTranslations(QCoreApplication &application) {
    install(application, QStringLiteral("qtbase"), {QLibraryInfo::path(QLibraryInfo::TranslationsPath)});
    const auto here = QCoreApplication::applicationDirPath();
    install(application, QStringLiteral("ombrix-notifications"),
            {here + QStringLiteral("/translations"), here + QStringLiteral("/" OMBRIX_TRANSLATIONS_FROM_PROGRAM)});
}

} // namespace ombrix
