#include "pairing/Settings.h"

namespace ombrix {

UserSettings::UserSettings(const QString &applicationIdentifier)
    : m_settings(std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, applicationIdentifier,
                                             QStringLiteral("defaults"))) {}

QVariant UserSettings::value(const QString &key) const {
    return m_settings->value(key);
}

void UserSettings::setValue(const QString &key, const QVariant &value) {
    m_settings->setValue(key, value);
    m_settings->sync();
}

} // namespace ombrix
