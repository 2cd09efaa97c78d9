#include "core/DBusCall.h"

#include "core/Async.h"

#include <QDBusPendingCallWatcher>

namespace ombrix::dbus {

QCoro::Task<QDBusMessage> call(QDBusConnection bus, QDBusMessage message, CancellationToken token,
                               QObject *context, std::function<void(const QDBusMessage &)> whenAnswered,
                               int timeout) {
    token.throwIfCancelled();
    // QCoro 0.8's own awaitable for a pending call cannot be given up (it has no
    // cancellation and resumes only on the answer); the watcher settles a
    // Pending, whose wait can.
    Pending<QDBusMessage> answer;
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, timeout), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [answer, whenAnswered](QDBusPendingCallWatcher *finished) {
                         const QDBusMessage reply = finished->reply();
                         finished->deleteLater();
                         if (whenAnswered)
                             whenAnswered(reply);
                         answer.resolve(reply);
                     });
    // The context going first takes the watcher with it: the wait ends then,
    // rather than never (an answer that came first has already settled it).
    QObject::connect(watcher, &QObject::destroyed, [answer] { answer.fail(CancellationError()); });
    co_return co_await answer.wait(token);
}

bool timedOut(const QDBusMessage &reply) {
    if (reply.type() != QDBusMessage::ErrorMessage)
        return false;
    const auto name = reply.errorName();
    return name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
           name == QLatin1String("org.freedesktop.DBus.Error.Timeout") ||
           name == QLatin1String("org.freedesktop.DBus.Error.TimedOut");
}

} // namespace ombrix::dbus
