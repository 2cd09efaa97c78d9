#pragma once

// The two commands beyond the menu, for people without a tray and for support.
// Both run without a display: they need only the session bus.
//
//   --status      what is in place for receiving notifications, the running copy's
//                 last delivery failure, and the one thing to fix first when
//                 something is missing. Never an identifier or a secret: the
//                 receiver item is read only for its expiry.
//   --disconnect  forgets the account on this computer, in the running copy when
//                 there is one, else in this process. A locked receiver item is
//                 unlocked through the keyring's prompt first (the command is the
//                 person's action); the command waits as long as that takes.

#include "core/AppIdentity.h"
#include "core/Cancellation.h"
#include "core/Clock.h"
#include "credentials/KWalletKeyring.h"
#include "credentials/SessionKeyring.h"
#include "shell/ShellPlatform.h"

#include <QDBusConnection>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace ombrix {

class FileWriter;
class InteractionStore;
class NotificationCenter;
class ReceiverItemStore;

namespace support {

// A delivery failure as the running copy tells it.
struct ReportedFailure {
    QString kind;
    QString reason;
    int statusCode = 0;
    qint64 secondsAgo = 0;
    // The live stream was ready again after it.
    bool recovered = false;
};

// What --status found out.
struct StatusFacts {
    QString host;
    bool sessionBus = true;

    // The running copy's status line; nullopt when no copy runs.
    std::optional<QString> applet;
    // Whether the running copy answered for its last failure (a copy of an
    // earlier version cannot), and that failure: nullopt when it had none.
    bool lastFailureTold = false;
    std::optional<ReportedFailure> lastFailure;

    // The notification server; `server` empty when none answers.
    QString server;
    QString serverVendor;
    QString serverVersion;
    QStringList capabilities;

    // Whether a StatusNotifierItem host is registered; nullopt when nobody
    // answers for the StatusNotifierWatcher.
    std::optional<bool> trayHost;
    // Whether the watcher lists an item of the running copy (its icon is in the tray).
    bool trayItem = false;

    // The keyring: the session's store. For KWallet, what kwalletd told
    // (nothing else below but the item's expiry applies then).
    std::optional<KWalletKeyring::Facts> wallet;
    // The Secret Service.
    bool keyringReachable = false;
    bool keyringLocked = false;
    // It did not answer in time.
    bool keyringUnanswered = false;
    bool receiverItem = false;
    // Locked, and its items hidden while it is (KeePassXC): whether the
    // receiver item is there cannot be seen.
    bool receiverHidden = false;
    // Whole days until the receiver item expires (negative: expired); nullopt when
    // it could not be read (locked keyring, damaged record).
    std::optional<qint64> daysLeft;
    bool receiverDamaged = false;

    // The ledger; `ledgerPath` empty when its folder cannot be used.
    QString ledgerPath;
    bool ledgerExists = false;
    bool ledgerDamaged = false;
    qsizetype ledgerEntries = 0;
};

struct StatusReport {
    QStringList lines;
    // The one thing to fix first; empty when everything needed is in place.
    QString fix;
};

// Asks the session bus, the session's keyring and the ledger. The receiver item
// is read only for its expiry, and only where it can be read without a prompt.
QCoro::Task<StatusFacts> gatherStatus(AppIdentity identity, QDBusConnection bus, SessionKeyring &keyring,
                                      const Clock &clock, CancellationToken token = {});

// `word` as one word to a POSIX shell, whatever it holds: in single quotes,
// each single quote in it written '\'' (it's → 'it'\''s').
QString shellQuoted(const QString &word);

// The lines --status prints and the fix, in the order of what blocks most.
StatusReport describeStatus(const StatusFacts &facts);

// Removes the receiver item (asking the keyring to unlock it when it is
// locked), and only once it is gone (or was never there) clears every
// notification this program presented, with the ledger and interactions
// behind them. A locked or failed removal changes nothing. Once the keyring
// answered the deletion the clearing is finished even when `token` is
// cancelled meanwhile; cancelled before that answer, it is `uncertain`.
// `writer`: the thread the ledger's files are written on (none: this one).
QCoro::Task<AccountForgetting> forgetAccount(NotificationCenter &center, InteractionStore &interactions,
                                             AppIdentity identity, ReceiverItemStore &store, FileWriter *writer,
                                             CancellationToken token);

// What --disconnect prints when the item stays locked, and when the wait ended
// before the keyring answered the deletion.
inline const QString unlockToForgetText = QStringLiteral("Unlock your keyring to forget the Ombrix account");
inline const QString mayBeRemovedText =
    QStringLiteral("The receiver item may have been removed from the keyring; "
                   "ombrix-notifications --status tells whether it is still there.");

// The commands themselves, in a running QCoreApplication; the exit status. A
// cancellation ends them promptly (with CancellationError), their files written;
// but once the receiver item is gone, --disconnect finishes the clearing and
// prints that the account is forgotten before it ends.
// `keyring`: the session's store, decided before the event loop ran.
QCoro::Task<int> runStatus(AppIdentity identity, KeyringChoice keyring, CancellationToken token = {});
QCoro::Task<int> runDisconnect(AppIdentity identity, KeyringChoice keyring, CancellationToken token = {});

} // namespace support
} // namespace ombrix
