#include "shell/DeliveryWakeups.h"

#include "shell/ShellLog.h"

#include <QNetworkInformation>

namespace ombrix {

SystemWakeups::SystemWakeups(QDBusConnection systemBus, QObject *parent) : QObject(parent) {
    if (systemBus.isConnected()) {
        systemBus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                          QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                          SLOT(onPrepareForSleep(bool)));
    }

    // NetworkManager first (it says when the network is back); else whatever
    // backend tells reachability.
    if (!QNetworkInformation::loadBackendByName(u"networkmanager")
        && !QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
        qCInfo(lcShell) << "no network information: reconnecting only when the stream falls silent";
        return;
    }
    auto *information = QNetworkInformation::instance();
    auto online = std::make_shared<bool>(information->reachability() == QNetworkInformation::Reachability::Online);
    connect(information, &QNetworkInformation::reachabilityChanged, this,
            [this, online](QNetworkInformation::Reachability reachability) {
                const bool now = reachability == QNetworkInformation::Reachability::Online;
                const bool back = now && !*online;
                *online = now;
                if (back) {
                    qCInfo(lcShell) << "the network is back: reconnecting";
                    wake();
                }
            });
}

void SystemWakeups::onPrepareForSleep(bool sleeping) {
    if (sleeping)
        return;
    qCInfo(lcShell) << "resumed from sleep: reconnecting";
    wake();
}

} // namespace ombrix
