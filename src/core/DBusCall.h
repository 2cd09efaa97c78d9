#pragma once

// An asynchronous D-Bus method call as a cancellable wait.

#include "core/Cancellation.h"

#include <QDBusConnection>
#include <QDBusMessage>

#include <qcoro/qcorotask.h>

#include <functional>

class QObject;

namespace ombrix::dbus {

// Sends `message` on `bus` and waits for its reply without blocking the loop. An
// error reply (the peer's error, no such service, D-Bus's own time-out, a lost
// connection) is a reply too: its type() tells. Nothing is sent when `token` is
// already cancelled, and a cancellation while waiting ends the wait at once with
// CancellationError (the reply, when it comes, is dropped). The watcher of the
// call lives under `context` when one is given, so it goes when the caller goes.
// `whenAnswered`, when given, sees the reply as it comes, even after the wait was
// given up (for a call whose effect must be recorded whoever still waits).
QCoro::Task<QDBusMessage> call(QDBusConnection bus, QDBusMessage message, CancellationToken token,
                               QObject *context = nullptr,
                               std::function<void(const QDBusMessage &)> whenAnswered = {});

} // namespace ombrix::dbus
