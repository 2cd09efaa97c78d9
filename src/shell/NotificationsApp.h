#pragma once

// The applet: its tray item and menu, the status window, the status line, the
// delivery supervisor, what notifications show and what their clicks open, and
// the pairing flow. Lives on the main thread for the life of the process.

#include "core/AppIdentity.h"
#include "core/Cancellation.h"
#include "core/Clock.h"
#include "protocol/http/HttpSession.h"
#include "pairing/PairingFlow.h"
#include "presentation/NotificationCenter.h"
#include "shell/ShellPlatform.h"
#include "shell/StatusMark.h"

#include <QByteArray>
#include <QIcon>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace ombrix {

class Settings;
class KeyringMonitor;
class ReceiverItemStore;
class UrlOpener;

namespace shell {
// The same line the pairing flow shows when an attempt ends.
inline const QString &initialStatus = pairing::notConnectedText;
inline const QString connectTitle = QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "Connect to Ombrix"));
inline const QString openTitle = QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "Open Ombrix Beta"));
inline const QString previewTitle = QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "Show Test Notification"));
inline const QString quitTitle = QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "Quit Ombrix Notifications"));
// The status window's own: the connect command's title while the keyring comes
// first, and forgetting the account (what --disconnect does), asked first.
inline const QString unlockTitle = QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "Unlock Keyring…"));
inline const QString openWalletTitle = QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "Open Wallet…"));
inline const QString disconnectTitle = QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "Disconnect…"));
inline const QString disconnectQuestion =
    QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "Forget the Ombrix account on this computer? Notifications stop until you connect again."));
inline const QString forgottenMessage =
    QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "The Ombrix account is forgotten on this computer."));
inline const QString unlockToForgetMessage =
    QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "Unlock your keyring to forget the Ombrix account."));
inline const QString notRemovedMessage =
    QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "The Ombrix account could not be removed from your keyring."));
inline const QString mayBeRemovedMessage = QStringLiteral(QT_TRANSLATE_NOOP(
    "ombrix", "The keyring did not answer in time: the Ombrix account may have been removed. Notifications resume if it is still there."));
// The title of the reminder that the keyring is still locked after a login.
inline const QString keyringLockedTitle = QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "Your keyring is locked"));
inline const QString walletClosedTitle = QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "Your wallet is closed"));
// The settings key that ends the reminder to connect: the account was connected,
// or the person dismissed the reminder once.
inline const QString connectReminderDoneKey = QStringLiteral("connectReminderDone");
// The application icon compiled into the program, used when the icon theme has
// none under the application identifier.
inline const QString iconPath = QStringLiteral(":/icons/ombrix-notifications.svg");

// The tray item's tool tip: the title, and the status line below it.
QString toolTip(const QString &status);
// The command the status window offers first (its default button): connecting
// while no account is connected or the service refused the receiver, else the
// web application.
QString defaultCommand(const QString &status);
// Whether `status` says the keyring must be unlocked first: a locked keyring, or
// a closed KWallet wallet.
bool keyringLocked(const QString &status);
// The title the status window gives the command `title` under `status`: "Connect
// to Ombrix" reads "Unlock Keyring…" while the keyring is locked ("Open Wallet…"
// while KWallet's wallet is closed), since that is what it does first.
QString windowCommandTitle(const QString &title, const QString &status);
// Whether the status window offers "Disconnect…" under `status`: while a receiver
// item exists or may exist (the keyring locked or not answering), not while it is
// known absent.
bool offersDisconnect(const QString &status);
} // namespace shell

// The application icon: the icon theme's `themeName` (so a theme can replace it
// and a tray that carries names sends the name), else the image at `path`; null
// when neither is there.
QIcon applicationIcon(const QString &themeName, const QString &path = shell::iconPath);

class NotificationsApp : public QObject, private PairingHost {
    Q_OBJECT

public:
    struct Services {
        AppIdentity identity;
        NotificationCenter &center;
        http::Client &http;
        // The shared secret store, the same one delivery reads.
        ReceiverItemStore &store;
        Settings &settings;
        Clock &clock;
        Sleeper &sleeper;
        UrlOpener &browser;
        MessagePresenter &messages;
        TrayItem &tray;
        DeliveryFactory makeDelivery;
        // Ends the event loop.
        std::function<void()> terminate;
        QString iconPath = shell::iconPath;
        // Removes the receiver item (the keyring may ask the person to unlock
        // it), then clears what delivery presented.
        std::function<QCoro::Task<AccountForgetting>(CancellationToken)> forgetAccount;
        // The keyring's state, and its unlock prompt for "Connect to Ombrix"
        // while it is locked; none: pairing begins at once.
        KeyringMonitor *keyring = nullptr;
        // The window shown where there is no tray and when asked for; none: never shown.
        StatusWindow *window = nullptr;
    };

    struct LaunchOptions {
        // Started with the session (the autostart entry): no window at login,
        // whether a tray comes or not; instead, a notification when the account
        // is not connected or the keyring stays locked.
        bool quiet = false;
        // The launch's activation token (Wayland) or startup identifier (X11).
        QByteArray activationToken;
    };

    // How long a start waits for a tray before it opens the status window.
    static constexpr std::chrono::seconds trayWait{5};
    // How long a login start lets the session unlock the keyring (PAM) before it
    // tells the person that it is still locked.
    static constexpr std::chrono::seconds keyringGrace{30};

    explicit NotificationsApp(Services services, QObject *parent = nullptr);
    ~NotificationsApp() override;

    // The launch sequence: what notifications show and what their clicks open,
    // tray item, menu, delivery; then,
    // when no tray has appeared within trayWait, the status window (unless quiet).
    void launch(LaunchOptions options);
    void launch() { launch(LaunchOptions()); }

    // Menu actions. With the keyring locked, "Connect to Ombrix" first asks the
    // keyring to unlock (its own prompt); once unlocked, a usable stored
    // credential restarts delivery, and otherwise pairing begins. A dismissed
    // prompt changes nothing.
    void connect();
    void openOmbrix(const QByteArray &activationToken = {});
    void showPreview();
    void quit();
    // Shows the status window, or brings it forward (another launch, the left
    // click where no menu can open at the pointer).
    void showStatusWindow(const QByteArray &activationToken = {});
    // Forgets the account on this computer: ends a pairing attempt and delivery,
    // then forgetAccount. Once forgotten, the status becomes "Ombrix account not
    // connected"; otherwise (the keyring stayed locked, the removal failed, the
    // caller gave up) delivery starts again as before. `done` is called with
    // what it came to.
    QCoro::Task<void> disconnectAccount(CancellationToken token = {},
                                        std::function<void(AccountForgetting)> done = {});

    // Starts the supervisor (made once) or restarts its run.
    void startDelivery() override;
    // Shows a modal message; may be called from any thread and returns at once.
    void showMessage(const QString &text, MessageSeverity severity) override;

    // The status window's "Disconnect…", once confirmed: disconnectAccount, and
    // a message telling what it came to.
    void disconnectFromWindow();

    // A click on a shown notification (the center's activated signal): the test
    // notification opens the start page, a delivered message its conversation,
    // a reminder does what "Connect to Ombrix" does.
    // Returns at once; the page opens on a later turn of the event loop.
    void openActivated(const NotificationActivation &activation);

    QString statusText() const { return m_statusText; }
    bool trayShown() const { return m_trayShown; }
    bool iconMarked() const { return m_mark.marked(); }
    bool pairingAttemptPresent() const { return m_pairing.attemptLive(); }
    DeliveryControl *delivery() const { return m_delivery.get(); }
    PairingFlow &pairing() { return m_pairing; }

private:
    void setPairingStatus(const QString &text) override { setStatusLine(text); }
    void stopDelivery() override;
    // Ends the event loop once the stopped delivery has unwound (at most a second).
    QCoro::Task<void> terminateWhenSettled();
    void setStatusLine(const QString &text);
    void openInBrowser(const QUrl &url, const QByteArray &activationToken);
    void setTrayShown(bool shown);
    QCoro::Task<void> awaitTray(bool quiet);
    // The reminders of a login start.
    void remindAtLogin(const QString &status);
    QCoro::Task<void> remindOfLockedKeyring();
    QCoro::Task<void> postReminder(QString identifier, QString title, QString body, QString action);
    void onDismissed(const NotificationRequest &request);
    // Started at login (--autostart); each reminder at most once per run.
    bool m_loginStart = false;
    bool m_connectReminded = false;
    bool m_keyringReminded = false;

    // The launch token not yet used by a window nor released.
    QByteArray m_launchToken;
    bool m_trayShown = false;
    QIcon m_icon;
    QIcon m_markedIcon;
    // connect() with a keyring: unlocked first when it is locked.
    QCoro::Task<void> connectThroughKeyring();
    // Whether the stored credential can be used now (read, valid, not expired).
    QCoro::Task<bool> hasUsableCredential(CancellationToken token);

    Services m_services;
    PairingFlow m_pairing;
    std::unique_ptr<DeliveryControl> m_delivery;
    QString m_statusText;
    StatusMark m_mark;
    CancellationSource m_lifetime;
    // Set while connect() asks the keyring (and perhaps the person); cancelled
    // when the applet goes, which dismisses a prompt still shown.
    std::optional<CancellationSource> m_keyringStep;
};

} // namespace ombrix
