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

class InteractionStore;
class NotificationCenter;
class ReceiverItemStore;

class SupervisedDelivery final : public DeliveryControl {
public:
    SupervisedDelivery(DeliveryComponents components, Sleeper &sleeper) : m_delivery(std::move(components), sleeper) {}
    void start(const QUrl &origin, StatusCallback status) override { m_delivery.start(origin, std::move(status)); }
    void stop() override { m_delivery.stop(); }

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
    ReceiverItemStore &store;
    const Clock &clock;
    // Where the presenter's ledger saves are done (none: on the main thread).
    FileWriter *writer = nullptr;
};

DeliveryComponents desktopDeliveryComponents(DesktopDeliveryParts parts);

} // namespace ombrix
