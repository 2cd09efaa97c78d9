#pragma once

// The storage operations on the receiver item: pairing's create-or-update, and
// the renewer's read and update-only write.

#include "credentials/ReceiverItemStore.h"
#include "credentials/ReceiverRecord.h"

#include <QByteArray>

#include <qcoro/qcorotask.h>

namespace ombrix {

// Stores a freshly paired receiver's record: the existing item is updated, and
// only when there is none is one added. True exactly when the record is stored;
// false when it cannot be written as JSON or the store refuses (the item, if any,
// is then unchanged). Nothing is retried. Fails only with CancellationError.
QCoro::Task<bool> saveReceiver(ReceiverItemStore &store, ReceiverRecord record, CancellationToken token = {});

namespace receiver {

// The item's data. No item: NotificationDeliveryFailure::credential (the
// computer is not paired); any other failure of the store: ::response.
QCoro::Task<QByteArray> load(ReceiverItemStore &store, CancellationToken token);

// Replaces the item's data; never creates the item. Any failure, no item
// included: NotificationDeliveryFailure::response.
QCoro::Task<void> save(ReceiverItemStore &store, QByteArray bytes, CancellationToken token);

} // namespace receiver
} // namespace ombrix
