#pragma once

// The desktop's real pieces, made here and nowhere else: the notifications'
// side (for the applet and for --disconnect alike) and what each run of live
// delivery is built from.

#include "core/AppIdentity.h"
#include "core/Clock.h"
#include "presentation/FileInteractionStore.h"
#include "presentation/FileWriter.h"
#include "presentation/FreedesktopNotificationCenter.h"
#include "protocol/http/HttpSession.h"
#include "shell/OmbrixAppletDelivery.h"

#include <QDBusConnection>

namespace ombrix {

class CachedItemStore;
class KeyringMonitor;

// The freedesktop notification center with its list of shown notifications,
// and the donated interactions, both kept beside the delivery ledger (in memory
// only when its folder cannot be used). Their files, and the ledger's, are
// written on the writer's thread: it is made first and so outlives everything
// that writes through it.
struct DesktopNotifications {
    DesktopNotifications(QDBusConnection bus, const AppIdentity &identity);

    FileWriter writer;
    FreedesktopNotificationCenter center;
    FileInteractionStore interactions;
};

// Everything the real delivery pieces are made with; all must outlive the supervisor.
struct DesktopDeliveryParts {
    AppIdentity identity;
    DesktopNotifications &notifications;
    http::Client &http;
    // The shared (cached) store: pairing writes through the same one.
    CachedItemStore &store;
    const Clock &clock;
    // The secret store's state and changes; resume and network-back events.
    KeyringMonitor *keyring = nullptr;
    DeliveryWakeups *wakeups = nullptr;
};

// The presenter on the desktop's notification center, the secret-store
// credential renewer and the HTTPS delivery worker; the center also tells
// whether a notification service is there.
DeliveryComponents desktopDeliveryComponents(DesktopDeliveryParts parts);

} // namespace ombrix
