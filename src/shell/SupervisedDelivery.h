#pragma once

// The delivery supervisor as the shell drives it, and the real pieces it is
// built from: the freedesktop notification center's presenter, the secret-store
// credential renewer and the HTTPS delivery worker.

#include "core/AppIdentity.h"
#include "core/Clock.h"
#include "presentation/FileWriter.h"
#include "protocol/http/HttpSession.h"
#include "shell/OmbrixAppletDelivery.h"
#include "shell/ShellPlatform.h"

namespace ombrix {

class CachedItemStore;
class InteractionStore;
class KeyringMonitor;
class NotificationServiceMonitor;
class NotificationCenter;
class ReceiverItemStore;

class SupervisedDelivery final : public DeliveryControl {
public:
    SupervisedDelivery(DeliveryComponents components, Sleeper &sleeper) : m_delivery(std::move(components), sleeper) {}
    void start(const QUrl &origin, StatusCallback status) override { m_delivery.start(origin, std::move(status)); }
    void stop() override { m_delivery.stop(); }
    QCoro::Task<void> settled() override { return m_delivery.settled(); }

private:
    OmbrixAppletDelivery m_delivery;
};

// Everything the real components are made with; all must outlive the supervisor.
struct DesktopDeliveryParts {
    AppIdentity identity;
    NotificationCenter &center;
    InteractionStore &interactions;
    http::Client &http;
    // The shared (cached) store: pairing writes through the same one.
    CachedItemStore &store;
    const Clock &clock;
    // Where the presenter's ledger saves are done (none: on the main thread).
    FileWriter *writer = nullptr;
    // The secret store's state and changes; resume and network-back events.
    KeyringMonitor *keyring = nullptr;
    DeliveryWakeups *wakeups = nullptr;
    // Whether a desktop notification service is there (normally the center itself).
    NotificationServiceMonitor *notificationService = nullptr;
};

DeliveryComponents desktopDeliveryComponents(DesktopDeliveryParts parts);

} // namespace ombrix
