#pragma once

// The receiver item in the desktop's secret store (the Secret Service on Linux),
// reached through QtKeychain. Nothing is ever written in the clear: the
// plain-text fallback of QtKeychain is off, so without a reachable secret store
// every operation fails.
//
// QtKeychain only reads, writes (create or replace) and deletes, so the stricter
// operations are made of two calls: update = read to learn that the item exists,
// then write; add = read to learn that it does not, then write. Another writer
// could slip in between the two calls; none does in practice, because the applet
// runs as a single instance and reaches the item only from the main thread, and
// the operations of one store are let through one at a time.
//
// After each write the item is given the label receiverItemLabel through the
// Secret Service (QtKeychain names it after the application identifier).
//
// A QtKeychain job cannot be stopped once started. A job on a locked keyring
// makes the store prompt the person and waits for their answer, so no job is
// started while the keyring monitor (when one is given) reports the keyring
// locked or absent: the operation fails instead. And a job keeps the store's
// gate until it ends, even when its caller gave up waiting, so that a removal
// comes after any write already sent and no write lands after it.
//
// remove() is the one operation that may prompt, as it runs only on a person's
// action: it finds the item through the Secret Service (SearchItems lists locked
// items too, without a prompt), asks the keyring to unlock a locked one, deletes
// it, and reports it removed only once neither the Secret Service nor a
// QtKeychain read finds it any more.
//
// A locked collection of some stores (KeePassXC's locked database) hides its
// items from SearchItems altogether: an empty answer while the default
// collection is locked is not "no item", so remove() unlocks the collection
// through its prompt and searches again.
//
// QtKeychain 0.13 picks its backend once per process, at its first job: on a
// Plasma 5 session (KDE_SESSION_VERSION=5) it tries KWallet first, starting
// kwalletd5 to ask it. Where the session's store is the Secret Service,
// secretServiceOnly() keeps it to the Secret Service: its first job is started
// with that variable hidden from it for that one moment.
//
// QtKeychain's jobs finish through the GLib event dispatcher; with QT_NO_GLIB set
// they never finish. A locked or missing default collection can read as "no such
// entry" with some secret-store daemons: that answer is taken at its word by
// every operation but remove().

#include "core/SerialGate.h"
#include "credentials/KeyringMonitor.h"
#include "credentials/ReceiverItemStore.h"

#include <qt6keychain/keychain.h>

namespace ombrix {

class QtKeychainItemStore final : public ReceiverItemStore {
public:
    // `service` is the application identifier; an empty one makes every
    // operation fail without touching the secret store. `keyring`, when given, is
    // asked before every job and must outlive the store.
    explicit QtKeychainItemStore(QString service, KeyringMonitor *keyring = nullptr,
                                 QString account = QString::fromLatin1(receiverItemAccount));

    QCoro::Task<std::optional<QByteArray>> read(CancellationToken token) override;
    QCoro::Task<ItemStatus> update(QByteArray data, CancellationToken token) override;
    QCoro::Task<ItemStatus> add(QByteArray data, CancellationToken token) override;
    QCoro::Task<ItemStatus> probe(CancellationToken token) override;
    QCoro::Task<ItemStatus> remove(CancellationToken token) override;

    // How a finished job's error reads: only a true "no such entry" is notFound.
    static ItemStatus statusOf(QKeychain::Error error);

    // Makes QtKeychain use the Secret Service whatever the desktop; call it
    // before the first job of the process.
    static void secretServiceOnly();

private:
    using Pass = std::shared_ptr<SerialGate::Pass>;
    struct Answer {
        QKeychain::Error error = QKeychain::NoError;
        QByteArray data;
        // No job was started: the keyring is locked or absent.
        bool held = false;
    };
    // Whether a job may start now.
    QCoro::Task<bool> mayStart(CancellationToken token);
    // One job each; the job holds `pass` until it ends.
    QCoro::Task<Answer> readItem(Pass pass, CancellationToken token);
    QCoro::Task<Answer> writeItem(QByteArray data, Pass pass, CancellationToken token);
    QCoro::Task<Answer> deleteItem(Pass pass, CancellationToken token);
    // Writes when the item's existence is as `expected` (found for update,
    // notFound for add).
    QCoro::Task<ItemStatus> writeIf(ItemStatus expected, QByteArray data, CancellationToken token);

    QString m_service;
    KeyringMonitor *m_keyring = nullptr;
    QString m_account;
    SerialGate m_gate;
};

} // namespace ombrix
