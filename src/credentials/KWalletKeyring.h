#pragma once

// The receiver item in KWallet, reached over kwalletd's own D-Bus interface
// (org.kde.KWallet): folder = the application identifier, key
// "OmbrixNotificationReceiver", a Stream entry in the network wallet, as
// QtKeychain 0.13 wrote it, so that an item stored by an earlier version is found.
//
// kwalletd allows one copy per session, and the copy pam_kwallet starts at login
// carries the login secret: if anything else starts it first, the wallet is never
// opened automatically. So nothing here starts kwalletd except a person's action
// (unlock() and remove()): every other call is sent without auto-start, the
// daemon's coming and going is followed through NameOwnerChanged, and the
// wallet's through walletOpened/walletClosed. Open is unlocked: the item is read
// only while the wallet is open, and a closed wallet is never opened to read it.
//
// kwalletd answers an unknown or stale handle with "no entry" (entryType 0,
// hasEntry false, an empty readEntry), so every such answer is checked against
// isOpen(handle) before it is believed. Every write and every removal is read
// back before it is reported done.
//
// The dialogs kwalletd shows (its password dialog, its first-use wizard) name
// the application as `appName`: the handle belongs to that name, which is why
// every call passes it.

#include "credentials/KeyringMonitor.h"
#include "credentials/ReceiverItemStore.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <optional>

class QDBusServiceWatcher;

namespace ombrix {

namespace kwallet {
inline const QString interfaceName = QStringLiteral("org.kde.KWallet");

// One kwalletd: its bus name and object path.
struct Daemon {
    QString service;
    QString path;
    // "kwalletd5", "kwalletd6": what --status and the log call it.
    QString name() const { return service.section(QLatin1Char('.'), -1); }
};
inline const Daemon kwalletd5{QStringLiteral("org.kde.kwalletd5"), QStringLiteral("/modules/kwalletd5")};
inline const Daemon kwalletd6{QStringLiteral("org.kde.kwalletd6"), QStringLiteral("/modules/kwalletd6")};

// KWallet::Wallet::EntryType.
enum EntryType { unknownEntry = 0, passwordEntry = 1, streamEntry = 2, mapEntry = 3 };

// What kwalletrc ([Wallet]) says.
struct Configuration {
    bool enabled = true;          // "Enabled"
    QString wallet;               // "Default Wallet", the network wallet kwalletd uses
};
// Reads kwalletrc from the user's configuration folder (missing: the defaults).
Configuration readConfiguration();
// The wallet's file, where kwalletd keeps it ($XDG_DATA_HOME/kwalletd/NAME.kwl).
QString walletFile(const QString &wallet);
} // namespace kwallet

class KWalletKeyring final : public QObject, public KeyringMonitor, public ReceiverItemStore {
    Q_OBJECT

public:
    // `folder`: the application identifier; `appName`: the name kwalletd's
    // dialogs show. `wallet`: the network wallet as kwalletrc names it, used
    // while kwalletd does not run (once it runs, it is asked).
    KWalletKeyring(QDBusConnection bus, kwallet::Daemon daemon, QString folder, QString appName, QString wallet,
                   QObject *parent = nullptr);
    ~KWalletKeyring() override;

    // KeyringMonitor. check(): kwalletd not running is `locked` (the wallet waits
    // for PAM or the person); a wallet never made is `empty`; disabled is `absent`; a wallet open is `available`, closed
    // `locked`; a daemon that does not answer is `unresponsive`.
    QCoro::Task<KeyringState> check(CancellationToken token) override;
    KeyringStore store() const override { return KeyringStore::kwallet; }
    // Opens the wallet through kwalletd's own dialog (its first-use wizard when
    // there is no wallet yet), starting kwalletd when needed: a person's action only.
    QCoro::Task<bool> unlock(CancellationToken token) override;

    // ReceiverItemStore. Never opens a closed wallet, except remove().
    QCoro::Task<std::optional<QByteArray>> read(CancellationToken token) override;
    QCoro::Task<ItemStatus> update(QByteArray data, CancellationToken token) override;
    QCoro::Task<ItemStatus> add(QByteArray data, CancellationToken token) override;
    QCoro::Task<ItemStatus> probe(CancellationToken token) override;
    QCoro::Task<ItemStatus> remove(CancellationToken token) override;

    // What --status tells, asked without starting kwalletd or opening the wallet.
    struct Facts {
        QString daemon;           // "kwalletd5"
        bool running = false;
        bool answers = true;      // false: it runs but did not answer in time
        bool enabled = true;
        QString wallet;
        bool walletExists = false;
        bool open = false;
        // Whether the entry is there; nullopt when that cannot be told.
        std::optional<bool> item;
    };
    QCoro::Task<Facts> facts(CancellationToken token);

private Q_SLOTS:
    void onWalletChanged(const QString &wallet);
    void onWalletClosed(const QString &wallet);
    void onFolderUpdated(const QString &wallet, const QString &folder);

private:
    enum class Access { open, closed, noWallet, notRunning, disabled, unresponsive };
    // Calls a method of kwalletd; `start`: the bus may start kwalletd for it.
    QCoro::Task<QDBusMessage> ask(QString method, QVariantList arguments, CancellationToken token,
                                  bool start = false, int timeout = -1);
    QCoro::Task<bool> running(CancellationToken token);
    QCoro::Task<bool> activatable(CancellationToken token);
    // The wallet's state, asked now (never starting kwalletd, never opening).
    QCoro::Task<Access> access(CancellationToken token);
    // A handle on the open wallet, without any dialog; nullopt when it is not open.
    QCoro::Task<std::optional<int>> handle(CancellationToken token);
    // The entry's type through `handle`; nullopt when the handle is no good.
    QCoro::Task<std::optional<int>> entryType(int handle, CancellationToken token);
    QCoro::Task<bool> handleValid(int handle, CancellationToken token);
    QCoro::Task<ItemStatus> removeEntry(int wallet, CancellationToken token);
    // After a removal: whether kwalletd still has the item, asked by name.
    QCoro::Task<ItemStatus> readBack(CancellationToken token);
    QCoro::Task<ItemStatus> write(bool create, QByteArray data, CancellationToken token);
    // Asks kwalletd to write the wallet to disk now (no answer is awaited).
    void syncToDisk(int wallet);
    void forgetHandle();

    QDBusConnection m_bus;
    kwallet::Daemon m_daemon;
    QString m_folder;
    QString m_appName;
    QString m_wallet;
    QDBusServiceWatcher *m_watcher = nullptr;
    std::optional<int> m_handle;
};

} // namespace ombrix
