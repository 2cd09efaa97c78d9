#include "shell/SupervisedDelivery.h"

#include "credentials/AppletReceiverCredentials.h"
#include "credentials/CachedItemStore.h"
#include "delivery/NotificationDeliveryWorker.h"
#include "presentation/NotificationDeliveryPresenter.h"

namespace ombrix {

DeliveryComponents desktopDeliveryComponents(DesktopDeliveryParts parts) {
    DeliveryComponents components;
    components.makePresenter = [parts]() -> std::unique_ptr<DeliveryPresenter> {
        return std::make_unique<NotificationDeliveryPresenter>(parts.center, parts.interactions, parts.identity,
                                                               QString(), nullptr, parts.writer);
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
    components.notificationService = parts.notificationService;
    components.forgetStoredCredential = [store = &parts.store] { store->forget(); };
    return components;
}

} // namespace ombrix
