#pragma once

// The one place that decides where this session keeps the receiver item, and
// makes the store and the keyring monitor that every part uses: delivery,
// pairing, --status and --disconnect.
//
// KWallet is the store on a KDE session (XDG_CURRENT_DESKTOP holding KDE: Plasma
// 5 or 6) where kwalletd is installed (its name is on the bus or the bus can
// start it) and enabled in kwalletrc; kwalletd6 where the session is Plasma 6 or
// it is the only one installed, else kwalletd5. Everywhere else, and where
// KWallet is disabled, it is the Secret Service. On a KWallet session nothing
// here touches org.freedesktop.secrets (with gnome-keyring installed, that would
// start a third store).

#include "core/AppIdentity.h"
#include "credentials/KWalletKeyring.h"
#include "credentials/KeyringMonitor.h"
#include "credentials/ReceiverItemStore.h"

#include <QDBusConnection>
#include <QStringList>

#include <memory>

namespace ombrix {

class QtKeychainItemStore;
class SecretServiceMonitor;

struct KeyringChoice {
    KeyringStore store = KeyringStore::secretService;
    // For KWallet: which daemon, and the network wallet kwalletrc names.
    kwallet::Daemon daemon;
    QString wallet;
};

// The decision from its inputs: the session's XDG_CURRENT_DESKTOP and
// KDE_SESSION_VERSION, the names the bus has or can start, and kwalletrc.
KeyringChoice chooseKeyring(const QString &currentDesktop, const QString &kdeSessionVersion,
                            const QStringList &busNames, const kwallet::Configuration &configuration);

// The decision for this session: asks the bus daemon (never a store) which
// names it has and can start. Called once, at start, before the event loop runs.
KeyringChoice sessionKeyringChoice(QDBusConnection bus);

class SessionKeyring {
public:
    SessionKeyring(QDBusConnection bus, const AppIdentity &identity, KeyringChoice choice);
    ~SessionKeyring();

    const KeyringChoice &choice() const { return m_choice; }
    ReceiverItemStore &store();
    KeyringMonitor &monitor();
    // The KWallet store; null on a Secret Service session.
    KWalletKeyring *kwallet() const { return m_kwallet.get(); }

private:
    KeyringChoice m_choice;
    std::unique_ptr<KWalletKeyring> m_kwallet;
    std::unique_ptr<SecretServiceMonitor> m_secretMonitor;
    std::unique_ptr<QtKeychainItemStore> m_secretStore;
};

} // namespace ombrix
