#include "credentials/ReceiverStorage.h"

#include "core/Errors.h"
#include "protocol/DeliveryModel.h"

namespace ombrix {

QCoro::Task<bool> saveReceiver(ReceiverItemStore &store, ReceiverRecord record, CancellationToken token) {
    // The stored form.
    QByteArray bytes;
    try {
        bytes = receiver::storedForm(record);
    } catch (const JsonWriteError &) {
        co_return false;
    }

    // Update the existing item; add one only when there is none.
    auto updating = store.update(bytes, token);
    auto status = co_await updating;
    if (status == ItemStatus::notFound) {
        auto adding = store.add(bytes, token);
        status = co_await adding;
    }
    co_return status == ItemStatus::found;
}

namespace receiver {

QCoro::Task<QByteArray> load(ReceiverItemStore &store, CancellationToken token) {
    std::optional<QByteArray> data;
    try {
        auto reading = store.read(token);
        data = co_await reading;
    } catch (const PlatformError &) {
        throw NotificationDeliveryFailure::response("the secret store could not read the receiver item");
    }
    if (!data)
        throw NotificationDeliveryFailure::credential("no receiver item in the secret store");
    co_return *data;
}

QCoro::Task<void> save(ReceiverItemStore &store, QByteArray bytes, CancellationToken token) {
    auto updating = store.update(std::move(bytes), token);
    const auto status = co_await updating;
    if (status != ItemStatus::found)
        throw NotificationDeliveryFailure::response("the receiver item could not be updated");
}

} // namespace receiver
} // namespace ombrix
