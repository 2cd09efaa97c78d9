#include "pairing/Defaults.h"

namespace ombrix {

SettingsDefaults::SettingsDefaults(const QString &applicationIdentifier)
    : m_settings(std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, applicationIdentifier,
                                             QStringLiteral("defaults"))) {}

QVariant SettingsDefaults::value(const QString &key) const {
    return m_settings->value(key);
}

void SettingsDefaults::setValue(const QString &key, const QVariant &value) {
    m_settings->setValue(key, value);
    m_settings->sync();
}

} // namespace ombrix
