#pragma once

// The application's small persistent settings (the installation identifier, the
// one-time migration flag, whether the reminder to connect is done), stored with
// QSettings.

#include <QSettings>
#include <QString>
#include <QVariant>

#include <memory>

namespace ombrix {

class Settings {
public:
    virtual ~Settings() = default;
    // An invalid QVariant when the key is not set.
    virtual QVariant value(const QString &key) const = 0;
    // Written through at once.
    virtual void setValue(const QString &key, const QVariant &value) = 0;
};

// The user's settings file of this application: $XDG_CONFIG_HOME/<application id>/defaults.ini
// (its name stays: the file already holds the installation identifier of earlier
// runs). The folder is 0700 and the file 0600.
class UserSettings final : public Settings {
public:
    explicit UserSettings(const QString &applicationIdentifier);
    QVariant value(const QString &key) const override;
    void setValue(const QString &key, const QVariant &value) override;

private:
    std::unique_ptr<QSettings> m_settings;
};

} // namespace ombrix
