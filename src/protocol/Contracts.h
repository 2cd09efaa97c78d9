#pragma once

// What the delivery supervisor relies on from its three collaborators, and the
// callbacks that connect them. Every waiting operation takes the token of the
// job that waits on it and fails with CancellationError once that is cancelled.

#include "core/Cancellation.h"
#include "protocol/DeliveryModel.h"

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

namespace ombrix {

// Yields the receiver credential to use now; may wait; may fail.
using CredentialCallback = std::function<QCoro::Task<NotificationWorkerCredential>(CancellationToken)>;
// Presents a batch of changes for one receiver; may wait; may fail.
using ApplyCallback =
    std::function<QCoro::Task<void>(QString receiver, QList<NotificationDeliveryChange> changes, CancellationToken)>;
// Applies the unread badge; may wait; may fail.
using BadgeCallback = std::function<QCoro::Task<void>(NotificationBadge badge, CancellationToken)>;
// Told once the live stream is ready and caught up; may wait; cannot fail.
using ReadyCallback = std::function<QCoro::Task<void>()>;

// The receiver credential store and renewer.
class CredentialRenewer {
public:
    virtual ~CredentialRenewer() = default;
    // The stored credential, renewed first when renewal is due.
    virtual QCoro::Task<NotificationWorkerCredential> ensureFresh(CancellationToken token) = 0;
    // The stored credential without a freshness check. Cheap: it does not go to
    // the secret store on every call.
    virtual QCoro::Task<NotificationWorkerCredential> current(CancellationToken token) = 0;
};

// Turns delivery changes into desktop notifications.
class DeliveryPresenter {
public:
    virtual ~DeliveryPresenter() = default;
    // Shows, replaces or withdraws in list order; a failure leaves earlier changes applied.
    virtual QCoro::Task<void> apply(QString receiver, QList<NotificationDeliveryChange> changes,
                                    CancellationToken token) = 0;
};

// Speaks the service's delivery protocol.
class DeliveryWorker {
public:
    virtual ~DeliveryWorker() = default;
    // Holds the live stream; calls `onReady` at most once, after the first drain;
    // ends only by failure.
    virtual QCoro::Task<void> synchronizeDirect(ReadyCallback onReady, CancellationToken token) = 0;
};

} // namespace ombrix
