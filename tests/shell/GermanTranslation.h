#pragma once

// The built German translation and Qt's own, installed in this process while
// the object lives.

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace ombrix::test {

class GermanTranslation {
public:
    GermanTranslation() {
        const QLocale german(QLocale::German, QLocale::Germany);
        m_loaded = m_own.load(german, QStringLiteral("ombrix-notifications"), QStringLiteral("_"),
                              QStringLiteral(OMBRIX_TRANSLATIONS_BUILT)) &&
                   m_qt.load(german, QStringLiteral("qtbase"), QStringLiteral("_"),
                             QLibraryInfo::path(QLibraryInfo::TranslationsPath));
        QCoreApplication::installTranslator(&m_own);
        QCoreApplication::installTranslator(&m_qt);
    }
    ~GermanTranslation() {
        QCoreApplication::removeTranslator(&m_qt);
        QCoreApplication::removeTranslator(&m_own);
    }
    GermanTranslation(const GermanTranslation &) = delete;
    GermanTranslation &operator=(const GermanTranslation &) = delete;

    // False when the build's translation or Qt's (qt6-translations-l10n) is missing.
    bool loaded() const { return m_loaded; }

private:
    QTranslator m_own;
    QTranslator m_qt;
    bool m_loaded = false;
};

} // namespace ombrix::test
