#pragma once

#include "ombrix/BuildConfig.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace ombrix {

// The application's name, as people see it: window and dialog titles, the tool
// tip, the name notifications are sent under.
inline const QString applicationName = QStringLiteral("Ombrix Notifications");

// Who this application is: the service host it talks to, its application
// identifier (the desktop-file id) and its shared data folder. The build settings give the defaults; tests make their own.
struct AppIdentity {
    QString host = QString::fromLatin1(build::ombrixHost);
    // Empty when the application has no identifier.
    QString applicationID = QString::fromLatin1(build::applicationID);
    // The name of a folder under $XDG_DATA_HOME, shared with companion programs,
    // that holds the ledger; unset when the application keeps it to itself.
    std::optional<QString> sharedDataFolder =
        build::hasSharedDataFolder ? std::optional<QString>(QString::fromLatin1(build::sharedDataFolder)) : std::nullopt;

    // https://HOST, no port, no path.
    QUrl serviceOrigin() const {
        QUrl url;
        url.setScheme(QStringLiteral("https"));
        url.setHost(host);
        return url;
    }
    // https://HOST/
    QUrl webApplication() const {
        auto url = serviceOrigin();
        url.setPath(QStringLiteral("/"));
        return url;
    }
};

} // namespace ombrix
