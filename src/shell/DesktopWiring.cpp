#include "shell/DesktopWiring.h"

#include "credentials/AppletReceiverCredentials.h"
#include "credentials/CachedItemStore.h"
#include "delivery/NotificationDeliveryWorker.h"
#include "presentation/DeliveryLedger.h"
#include "presentation/NotificationDeliveryPresenter.h"

namespace ombrix {

DesktopNotifications::DesktopNotifications(QDBusConnection bus, const AppIdentity &identity)
    : center(std::move(bus), identity.applicationID, ledger::deliveredListPath(identity, {}).value_or(QString()),
             nullptr, &writer),
      interactions(ledger::interactionsPath(identity, {}).value_or(QString()),
                   FileInteractionStore::maximumInteractions, &writer) {}

DeliveryComponents desktopDeliveryComponents(DesktopDeliveryParts parts) {
    DeliveryComponents components;
    components.makePresenter = [parts]() -> std::unique_ptr<DeliveryPresenter> {
        auto &notifications = parts.notifications;
        return std::make_unique<NotificationDeliveryPresenter>(notifications.center, notifications.interactions,
                                                               parts.identity, QString(), nullptr,
                                                               &notifications.writer);
    };
    components.makeRenewer = [parts](QUrl origin) -> std::unique_ptr<CredentialRenewer> {
        return std::make_unique<AppletReceiverCredentials>(
            origin, parts.identity,
            AppletReceiverCredentials::Collaborators{&parts.store, &parts.http, &parts.clock});
    };
    components.makeWorker = [parts](QUrl origin, CredentialCallback credential,
                                    ApplyCallback apply) -> std::unique_ptr<DeliveryWorker> {
        return std::make_unique<NotificationDeliveryWorker>(parts.http, parts.clock, origin, std::move(credential),
                                                            std::move(apply));
    };
    components.keyring = parts.keyring;
    components.wakeups = parts.wakeups;
    components.notificationService = &parts.notifications.center;
    components.forgetStoredCredential = [store = &parts.store] { store->forget(); };
    components.clock = &parts.clock;
    return components;
}

} // namespace ombrix
