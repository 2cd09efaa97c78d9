#pragma once

// An asynchronous D-Bus method call as a cancellable wait.

#include "core/Cancellation.h"

#include <QDBusConnection>
#include <QDBusMessage>

#include <qcoro/qcorotask.h>

#include <functional>
#include <limits>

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
// `timeout` is D-Bus's own limit in milliseconds: -1 is its default (25 s), and
// noTimeout waits for as long as the peer takes (a call answered only once a
// person has acted); the token still ends the wait.
inline constexpr int noTimeout = std::numeric_limits<int>::max();
QCoro::Task<QDBusMessage> call(QDBusConnection bus, QDBusMessage message, CancellationToken token,
                               QObject *context = nullptr,
                               std::function<void(const QDBusMessage &)> whenAnswered = {}, int timeout = -1);

// Whether `reply` is an error that says the peer did not answer in time (D-Bus's
// own time-out, or a peer's own "timed out").
bool timedOut(const QDBusMessage &reply);

} // namespace ombrix::dbus
