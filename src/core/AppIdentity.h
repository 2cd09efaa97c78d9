#pragma once

#include "ombrix/BuildConfig.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace ombrix {

// Who this application is: the service host it talks to, its identifier and its
// application group. The build settings give the defaults; tests make their own.
struct AppIdentity {
    QString host = QString::fromLatin1(build::ombrixHost);
    // Empty when the application has no identifier.
    QString bundleIdentifier = QString::fromLatin1(build::bundleIdentifier);
    // Set when the ledger lives in an application group's shared folder.
    std::optional<QString> appGroup =
        build::hasAppGroup ? std::optional<QString>(QString::fromLatin1(build::appGroup)) : std::nullopt;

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
