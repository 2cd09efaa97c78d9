#pragma once

// The one secret-store item that holds the receiver record: service = the
// application identifier, account "OmbrixNotificationReceiver".

#include "core/Cancellation.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace ombrix {

// The account (key) of the receiver item; its service is the application identifier.
inline constexpr char receiverItemAccount[] = "OmbrixNotificationReceiver";
// The name a person sees for the item in a keyring manager.
inline constexpr char receiverItemLabel[] = "Ombrix Notifications receiver";

enum class ItemStatus {
    found,     // the operation succeeded / the item exists
    notFound,  // there is no such item (and only that)
    failed,    // any other failure: no store, locked, refused, ...
    locked,    // remove() only: the item is locked and stays so (the person
               // dismissed the keyring's prompt, or none could be shown)
    unanswered, // remove() only: the wait ended while the store had the
                // deletion but had not answered it: the item may be gone
};

class ReceiverItemStore {
public:
    virtual ~ReceiverItemStore() = default;
    // The item's data; nullopt when there is no item. Any other failure throws PlatformError.
    virtual QCoro::Task<std::optional<QByteArray>> read(CancellationToken token) = 0;
    // Replaces the data of the existing item; never creates one.
    virtual QCoro::Task<ItemStatus> update(QByteArray data, CancellationToken token) = 0;
    // Creates the item with this data.
    virtual QCoro::Task<ItemStatus> add(QByteArray data, CancellationToken token) = 0;
    // Whether the item exists, without reading its data.
    virtual QCoro::Task<ItemStatus> probe(CancellationToken token) = 0;
    // Deletes the item: found when it was deleted (and is gone), notFound when
    // there was none, locked when it stays locked away. May ask the person to
    // unlock the keyring: call it on a person's action only. A deletion is known
    // from the store's answer to it: once that answer came, a cancellation ends
    // the wait with found (the check after it is left out); a cancellation while
    // the store has not answered the deletion ends it with unanswered.
    virtual QCoro::Task<ItemStatus> remove(CancellationToken token) = 0;
};

} // namespace ombrix
