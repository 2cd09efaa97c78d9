#include "pairing/Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace ombrix {

namespace {

// The settings hold the installation identifier: their folder is the person's
// alone (made so, or narrowed when an earlier version left it open), and so is
// the file.
void keepPrivate(const QString &file) {
    const QString path = QFileInfo(file).absolutePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray folder = QFile::encodeName(path);
    if (::mkdir(folder.constData(), 0700) != 0)
        ::chmod(folder.constData(), 0700);
    if (QFile::exists(file))
        QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace

UserSettings::UserSettings(const QString &applicationIdentifier)
    : m_settings(std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, applicationIdentifier,
                                             QStringLiteral("defaults"))) {
    keepPrivate(m_settings->fileName());
}

QVariant UserSettings::value(const QString &key) const {
    return m_settings->value(key);
}

void UserSettings::setValue(const QString &key, const QVariant &value) {
    m_settings->setValue(key, value);
    m_settings->sync();
    keepPrivate(m_settings->fileName());
}

} // namespace ombrix
