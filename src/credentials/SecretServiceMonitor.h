#pragma once

// The keyring as the Secret Service on the session bus shows it: whether its
// name has an owner, whether the default collection is locked, and its signals.
//
// Signals watched: the owner of org.freedesktop.secrets changing; ItemCreated,
// ItemChanged and ItemDeleted of any collection (items changed); CollectionCreated,
// CollectionChanged, CollectionDeleted and properties changing (a lock or unlock).

#include "credentials/KeyringMonitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>

class QDBusServiceWatcher;

namespace ombrix {

class SecretServiceMonitor final : public QObject, public KeyringMonitor {
    Q_OBJECT

public:
    explicit SecretServiceMonitor(QDBusConnection bus, QObject *parent = nullptr);
    ~SecretServiceMonitor() override;

    // Asks for the default collection's Locked property. A store that is not on
    // the bus but that the bus can start (ListActivatableNames) is started with
    // StartServiceByName and then asked. No store, or a start that fails, is
    // `absent`; no default collection is `available` (reading then decides).
    QCoro::Task<KeyringState> check(CancellationToken token) override;

    // Unlock of the default collection, with the store's prompt when it asks.
    QCoro::Task<bool> unlock(CancellationToken token) override;

private Q_SLOTS:
    void onItemSignal();
    void onStoreSignal();

private:
    QCoro::Task<QDBusMessage> askLocked(CancellationToken token);
    QCoro::Task<bool> startStore(CancellationToken token);

    QDBusConnection m_bus;
    QDBusServiceWatcher *m_watcher = nullptr;
};

} // namespace ombrix
