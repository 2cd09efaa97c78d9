#include "credentials/SecretServiceMonitor.h"

#include "core/DBusCall.h"
#include "credentials/SecretService.h"

#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QLibrary>

namespace ombrix {

namespace {

using secrets::collectionInterface;
using secrets::defaultCollection;
using secrets::serviceInterface;
const QString &secretsService = secrets::serviceName;

// Errors that say no store answers (as opposed to a store without that collection).
bool meansNoStore(const QString &error) {
    static const QStringList names{
        QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"),
        QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner"),
        QStringLiteral("org.freedesktop.DBus.Error.Disconnected"),
        QStringLiteral("org.freedesktop.DBus.Error.NoServer"),
    };
    return names.contains(error) || error.startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn"));
}

// libsecret (0.20, which QtKeychain loads at run time) keeps one connection to the
// Secret Service for the life of the process, with an encryption session opened
// on the store that was running then; after the store restarts every read through
// it fails. Dropping it (a public libsecret call) makes the next read connect
// afresh. Without libsecret there is nothing to drop.
void dropSecretServiceConnection() {
    using Disconnect = void (*)();
    static const auto disconnect =
        reinterpret_cast<Disconnect>(QLibrary::resolve(QStringLiteral("secret-1"), 0, "secret_service_disconnect"));
    if (disconnect)
        disconnect();
}

} // namespace

SecretServiceMonitor::SecretServiceMonitor(QDBusConnection bus, QObject *parent)
    : QObject(parent), m_bus(std::move(bus)) {
    if (!m_bus.isConnected())
        return;
    m_watcher = new QDBusServiceWatcher(secretsService, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] {
        // A store that left or came took its items and their state with it.
        dropSecretServiceConnection();
        itemsChanged();
        changed();
    });
    for (const auto *name : {"ItemCreated", "ItemChanged", "ItemDeleted"})
        m_bus.connect(secretsService, QString(), collectionInterface, QString::fromLatin1(name), this,
                      SLOT(onItemSignal()));
    for (const auto *name : {"CollectionCreated", "CollectionChanged", "CollectionDeleted"})
        m_bus.connect(secretsService, QString(), serviceInterface, QString::fromLatin1(name), this,
                      SLOT(onStoreSignal()));
    m_bus.connect(secretsService, QString(), QStringLiteral("org.freedesktop.DBus.Properties"),
                  QStringLiteral("PropertiesChanged"), this, SLOT(onStoreSignal()));
}

// The bus drops the signal connections of a receiver that goes.
SecretServiceMonitor::~SecretServiceMonitor() = default;

void SecretServiceMonitor::onItemSignal() {
    itemsChanged();
    changed();
}

void SecretServiceMonitor::onStoreSignal() {
    changed();
}

QCoro::Task<QDBusMessage> SecretServiceMonitor::askLocked(CancellationToken token) {
    auto get = QDBusMessage::createMethodCall(secretsService, defaultCollection,
                                              QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << collectionInterface << QStringLiteral("Locked");
    // Never started by this call: a start is decided (and made) in startStore().
    get.setAutoStartService(false);
    auto asking = dbus::call(m_bus, get, token, this);
    co_return co_await asking;
}

QCoro::Task<bool> SecretServiceMonitor::startStore(CancellationToken token) {
    const auto bus = QStringLiteral("org.freedesktop.DBus");
    const auto busPath = QStringLiteral("/org/freedesktop/DBus");
    auto list = QDBusMessage::createMethodCall(bus, busPath, bus, QStringLiteral("ListActivatableNames"));
    auto listing = dbus::call(m_bus, list, token, this);
    const auto names = co_await listing;
    if (names.type() != QDBusMessage::ReplyMessage || names.arguments().isEmpty()
        || !names.arguments().constFirst().toStringList().contains(secretsService))
        co_return false;
    // Started, not read: a store started this way comes up locked unless the
    // session unlocks it, and reading it then would ask the person to unlock.
    auto start = QDBusMessage::createMethodCall(bus, busPath, bus, QStringLiteral("StartServiceByName"));
    start << secretsService << 0u;
    auto starting = dbus::call(m_bus, start, token, this);
    const auto started = co_await starting;
    co_return started.type() == QDBusMessage::ReplyMessage;
}

QCoro::Task<KeyringState> SecretServiceMonitor::check(CancellationToken token) {
    if (!m_bus.isConnected())
        co_return KeyringState::absent;
    auto asking = askLocked(token);
    auto answer = co_await asking;
    if (dbus::timedOut(answer))
        co_return KeyringState::unresponsive;
    if (answer.type() == QDBusMessage::ErrorMessage && meansNoStore(answer.errorName())) {
        // Not running: a store the session can start on demand is there all the same.
        auto starting = startStore(token);
        if (!co_await starting)
            co_return KeyringState::absent;
        auto askingAgain = askLocked(token);
        answer = co_await askingAgain;
    }
    if (dbus::timedOut(answer))
        co_return KeyringState::unresponsive;
    if (answer.type() == QDBusMessage::ErrorMessage)
        co_return meansNoStore(answer.errorName()) ? KeyringState::absent : KeyringState::available;
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty())
        co_return KeyringState::absent;
    const auto locked = qvariant_cast<QDBusVariant>(answer.arguments().constFirst()).variant();
    co_return locked.toBool() ? KeyringState::locked : KeyringState::available;
}

QCoro::Task<bool> SecretServiceMonitor::unlock(CancellationToken token) {
    if (!m_bus.isConnected())
        co_return false;
    auto reading = secrets::readDefaultAlias(m_bus, token);
    const auto collection = co_await reading;
    if (!collection)
        co_return false;
    // No default collection yet: nothing is locked away (the first write makes one).
    if (collection->path().isEmpty() || collection->path() == QLatin1String("/"))
        co_return true;
    auto unlocking = secrets::unlock(m_bus, {*collection}, token);
    co_return co_await unlocking;
}

} // namespace ombrix
