#include "credentials/SecretServiceMonitor.h"

#include "core/DBusCall.h"

#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QLibrary>

namespace ombrix {

namespace {

const QString secretsService = QStringLiteral("org.freedesktop.secrets");
const QString collectionInterface = QStringLiteral("org.freedesktop.Secret.Collection");
const QString serviceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString defaultCollection = QStringLiteral("/org/freedesktop/secrets/aliases/default");
// Errors that say no store answers (as opposed to a store without that collection).
bool meansNoStore(const QString &error) {
    static const QStringList names{
        QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"),
        QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner"),
        QStringLiteral("org.freedesktop.DBus.Error.NoReply"),
        QStringLiteral("org.freedesktop.DBus.Error.Timeout"),
        QStringLiteral("org.freedesktop.DBus.Error.TimedOut"),
        QStringLiteral("org.freedesktop.DBus.Error.Disconnected"),
        QStringLiteral("org.freedesktop.DBus.Error.NoServer"),
    };
    return names.contains(error) || error.startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn"));
}

// libsecret (which QtKeychain loads at run time) keeps one connection to the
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

QCoro::Task<KeyringState> SecretServiceMonitor::check(CancellationToken token) {
    if (!m_bus.isConnected())
        co_return KeyringState::absent;
    auto get = QDBusMessage::createMethodCall(secretsService, defaultCollection,
                                              QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << collectionInterface << QStringLiteral("Locked");
    // Not started on demand: a store started by the bus for a background
    // program comes up locked, and reading it would ask the person to unlock it.
    get.setAutoStartService(false);
    auto asking = dbus::call(m_bus, get, token, this);
    const auto answer = co_await asking;
    if (answer.type() == QDBusMessage::ErrorMessage)
        co_return meansNoStore(answer.errorName()) ? KeyringState::absent : KeyringState::available;
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty())
        co_return KeyringState::absent;
    const auto locked = qvariant_cast<QDBusVariant>(answer.arguments().constFirst()).variant();
    co_return locked.toBool() ? KeyringState::locked : KeyringState::available;
}

} // namespace ombrix
