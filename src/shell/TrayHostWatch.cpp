#include "shell/TrayHostWatch.h"

#include "core/DBusCall.h"
#include "core/Errors.h"
#include "shell/ShellLog.h"

#include <QDBusMessage>
#include <QDBusVariant>

namespace ombrix {

TrayHostWatch::TrayHostWatch(QDBusConnection bus, QObject *parent)
    : QObject(parent), m_bus(bus), m_owner(watcherService, bus, QDBusServiceWatcher::WatchForOwnerChange) {
    connect(&m_owner, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &owner) {
                if (owner.isEmpty()) {
                    m_checking.cancel();
                    setPresent(false);
                } else {
                    recheck();
                }
            });
}

TrayHostWatch::~TrayHostWatch() {
    m_checking.cancel();
}

void TrayHostWatch::start() {
    if (!m_bus.isConnected())
        return;
    // Some watchers announce their host after they take the name (KDE's daemon
    // runs before the panel): the answer may change without a new owner.
    for (const char *signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"})
        m_bus.connect(watcherService, watcherPath, watcherService, QString::fromLatin1(signal), this,
                      SLOT(hostsChanged()));
    recheck();
}

void TrayHostWatch::hostsChanged() {
    recheck();
}

void TrayHostWatch::recheck() {
    // Only the newest answer counts.
    m_checking.cancel();
    m_checking = CancellationSource();
    check(m_checking.token());
}

QCoro::Task<void> TrayHostWatch::check(CancellationToken token) {
    auto get = QDBusMessage::createMethodCall(watcherService, watcherPath,
                                              QStringLiteral("org.freedesktop.DBus.Properties"),
                                              QStringLiteral("Get"));
    get << watcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    // Asking must not start a watcher that the session did not start.
    get.setAutoStartService(false);
    QDBusMessage reply;
    try {
        auto asking = dbus::call(m_bus, get, token, this);
        reply = co_await asking;
    } catch (const CancellationError &) {
        co_return;
    }
    bool present = false;
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        const auto value = reply.arguments().constFirst();
        present = (value.canConvert<QDBusVariant>() ? value.value<QDBusVariant>().variant() : value).toBool();
    }
    setPresent(present);
}

void TrayHostWatch::setPresent(bool present) {
    if (present == m_present)
        return;
    m_present = present;
    if (present)
        qCInfo(lcShell) << "a tray host appeared (StatusNotifierWatcher)";
    else
        qCInfo(lcShell) << "the tray host is gone";
    Q_EMIT hostChanged(present);
}

} // namespace ombrix
