#include "shell/NotificationsApp.h"

#include "core/Async.h"
#include "credentials/KeyringMonitor.h"
#include "credentials/ReceiverItemStore.h"
#include "credentials/ReceiverRecord.h"
#include "pairing/Settings.h"
#include "pairing/UrlOpener.h"
#include "shell/ClickRouting.h"
#include "shell/MarkedIcon.h"
#include "shell/OmbrixAppletDelivery.h"
#include "shell/ShellLog.h"
#include "shell/TestNotification.h"
#include "shell/Translations.h"

#include <QCoreApplication>
#include <QImageReader>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <chrono>

#include <exception>
#include <utility>

namespace ombrix {

QString shell::toolTip(const QString &status) {
    return status.isEmpty() ? applicationName : applicationName + QLatin1Char('\n') + translated(status);
}

bool shell::keyringLocked(const QString &status) {
    return status == OmbrixAppletDelivery::lockedText || status == OmbrixAppletDelivery::walletClosedText;
}

QString shell::defaultCommand(const QString &status) {
    const bool needsAccount = status == initialStatus || status == OmbrixAppletDelivery::connectText ||
                              status == OmbrixAppletDelivery::rejectedText || keyringLocked(status);
    return needsAccount ? connectTitle : openTitle;
}

QString shell::windowCommandTitle(const QString &title, const QString &status) {
    if (title != connectTitle)
        return title;
    if (status == OmbrixAppletDelivery::lockedText)
        return unlockTitle;
    if (status == OmbrixAppletDelivery::walletClosedText)
        return openWalletTitle;
    return title;
}

bool shell::offersDisconnect(const QString &status) {
    return status == OmbrixAppletDelivery::connectedText || status == OmbrixAppletDelivery::reconnectingText ||
           status == OmbrixAppletDelivery::rejectedText || status == OmbrixAppletDelivery::unavailableText ||
           keyringLocked(status) || status == OmbrixAppletDelivery::notAnsweringText ||
           status == OmbrixAppletDelivery::noNotificationServiceText;
}

namespace {

QCoro::Task<void> resolveWhenSettled(DeliveryControl *delivery, Pending<void> done) {
    auto settling = delivery->settled();
    co_await settling;
    done.resolve();
}

} // namespace

QIcon applicationIcon(const QString &themeName, const QString &path) {
    QIcon bundled;
    if (QImageReader(path).canRead())
        bundled = QIcon(path);
    if (themeName.isEmpty())
        return bundled;
    return QIcon::fromTheme(themeName, bundled);
}

NotificationsApp::NotificationsApp(Services services, QObject *parent)
    : QObject(parent),
      m_services(std::move(services)),
      m_pairing(PairingFlow::Services{m_services.identity, *this, m_services.center, m_services.http,
                                      m_services.store, m_services.settings, m_services.clock, m_services.sleeper,
                                      m_services.browser, m_services.keyring},
                this),
      m_statusText(shell::initialStatus),
      m_mark(m_services.sleeper, [this](bool marked) {
          m_services.tray.setIcon(marked ? m_markedIcon : m_icon);
      }) {}

NotificationsApp::~NotificationsApp() {
    m_lifetime.cancel();
    if (m_keyringStep)
        m_keyringStep->cancel();
    if (m_delivery)
        m_delivery->stop();
}

void NotificationsApp::launch(LaunchOptions options) {
    // Only the applet's own notifications show; a click opens their page.
    m_services.center.setShowFilter(
        [](const NotificationRequest &request) { return clicks::showsRequest(request.identifier); });
    QObject::connect(&m_services.center, &NotificationCenter::activated, this, &NotificationsApp::openActivated,
                     Qt::UniqueConnection);
    QObject::connect(&m_services.center, &NotificationCenter::dismissed, this, &NotificationsApp::onDismissed,
                     Qt::UniqueConnection);

    // The tray item: tool tip and icon (none when it cannot be read).
    auto &tray = m_services.tray;
    m_icon = applicationIcon(m_services.identity.applicationID, m_services.iconPath);
    m_markedIcon = markedIcon(m_icon);
    tray.setToolTip(shell::toolTip(m_statusText));
    tray.setIcon(m_icon);

    // The menu: the status line, then the commands. The status window offers the same.
    using Kind = TrayMenuRow::Kind;
    QPointer<NotificationsApp> self(this);
    auto command = [self](const QString &title, std::function<void(NotificationsApp &)> action) {
        return TrayMenuRow{Kind::command, title, [self, title, action] {
                               if (!self)
                                   return;
                               qCInfo(lcShell).noquote() << "menu:" << title;
                               action(*self);
                           }};
    };
    const QList<TrayMenuRow> rows{
        TrayMenuRow{Kind::status, m_statusText, {}},
        TrayMenuRow{Kind::separator, {}, {}},
        command(shell::connectTitle, [](NotificationsApp &app) { app.connect(); }),
        command(shell::openTitle, [](NotificationsApp &app) { app.openOmbrix(); }),
        command(shell::previewTitle, [](NotificationsApp &app) { app.showPreview(); }),
        TrayMenuRow{Kind::separator, {}, {}},
        command(shell::quitTitle, [](NotificationsApp &app) { app.quit(); }),
    };
    tray.setMenu(rows);
    if (m_services.window) {
        // The window offers forgetting the account too, beside connecting.
        auto windowRows = rows;
        auto disconnect = command(shell::disconnectTitle, [](NotificationsApp &app) { app.disconnectFromWindow(); });
        disconnect.confirmation = shell::disconnectQuestion;
        windowRows.insert(3, disconnect);
        m_services.window->setRows(windowRows);
    }
    tray.setActivation([self] {
        if (self)
            self->showStatusWindow();
    });
    m_launchToken = options.activationToken;
    tray.setTrayWatch([self](bool shown) {
        if (self)
            self->setTrayShown(shown);
    });
    tray.show();
    m_mark.update(m_statusText);

    // Live delivery.
    m_loginStart = options.quiet;
    startDelivery();
    if (m_loginStart)
        remindOfLockedKeyring();

    // Without a tray, the window is the only way to the commands; but not at
    // login, where a window nobody asked for would be in the way.
    if (!m_trayShown)
        awaitTray(options.quiet);
}

void NotificationsApp::setTrayShown(bool shown) {
    if (shown == m_trayShown)
        return;
    m_trayShown = shown;
    if (shown && !m_launchToken.isEmpty() && m_services.window) {
        // The icon is what the launch brought up: its feedback ends.
        m_services.window->release(std::exchange(m_launchToken, {}));
    }
}

QCoro::Task<void> NotificationsApp::awaitTray(bool quiet) {
    QPointer<NotificationsApp> self(this);
    try {
        auto waiting = m_services.sleeper.sleep(trayWait, m_lifetime.token());
        co_await waiting;
    } catch (const CancellationError &) {
        co_return;
    }
    if (!self || m_trayShown)
        co_return;
    qCInfo(lcShell).noquote() << "no system tray has appeared: notifications are still delivered, the icon"
                              << "shows once a tray appears, and running ombrix-notifications again opens"
                              << "the status window";
    if (!m_services.window || m_services.window->isVisible())
        co_return;
    if (quiet) {
        if (!m_launchToken.isEmpty())
            m_services.window->release(std::exchange(m_launchToken, {}));
        co_return;
    }
    showStatusWindow(std::exchange(m_launchToken, {}));
}

void NotificationsApp::startDelivery() {
    if (!m_delivery)
        m_delivery = m_services.makeDelivery();
    QPointer<NotificationsApp> self(this);
    m_delivery->start(m_services.identity.serviceOrigin(), [self](const QString &text) {
        // Texts that arrive while a pairing attempt is live are dropped, not deferred.
        if (self && !self->m_pairing.attemptLive())
            self->setStatusLine(text);
    });
}

void NotificationsApp::stopDelivery() {
    if (m_delivery)
        m_delivery->stop();
}

void NotificationsApp::connect() {
    if (m_pairing.attemptLive() || m_keyringStep)
        return;
    if (!m_services.keyring) {
        m_pairing.connect();
        return;
    }
    connectThroughKeyring();
}

QCoro::Task<void> NotificationsApp::connectThroughKeyring() {
    QPointer<NotificationsApp> self(this);
    m_keyringStep.emplace();
    const auto token = m_keyringStep->token();
    enum class Next { pair, deliver, stay } next = Next::pair;
    // Nothing is approved that cannot be kept: the store must be there and
    // unlocked (made, for a wallet not made yet) before the approval page opens.
    QString why;
    try {
        // The status line may be older than the keyring's state: asked afresh.
        auto checking = m_services.keyring->check(token);
        const auto state = co_await checking;
        if (state == KeyringState::locked || state == KeyringState::empty) {
            qCInfo(lcShell) << "asking the keyring to unlock";
            auto unlocking = m_services.keyring->unlock(token);
            if (!co_await unlocking) {
                next = Next::stay;
            } else {
                auto reading = hasUsableCredential(token);
                next = co_await reading ? Next::deliver : Next::pair;
            }
        } else if (state == KeyringState::absent) {
            next = Next::stay;
            why = OmbrixAppletDelivery::noKeyringText;
        } else if (state == KeyringState::unresponsive) {
            next = Next::stay;
            why = OmbrixAppletDelivery::notAnsweringText;
        }
    } catch (const CancellationError &) {
        next = Next::stay; // Quit, a disconnect, or the applet is going
    } catch (const std::exception &) {
        next = Next::stay;
    }
    if (!self)
        co_return;
    m_keyringStep.reset();
    if (token.isCancelled())
        co_return;
    switch (next) {
    case Next::stay:
        if (why.isEmpty()) {
            qCInfo(lcShell) << "the keyring stayed locked";
        } else {
            qCInfo(lcShell).noquote() << "not connecting:" << why;
            setStatusLine(why);
        }
        break;
    case Next::deliver:
        qCInfo(lcShell) << "the keyring is unlocked: delivering with the stored credential";
        startDelivery();
        break;
    case Next::pair:
        m_pairing.connect();
        break;
    }
}

QCoro::Task<bool> NotificationsApp::hasUsableCredential(CancellationToken token) {
    try {
        auto reading = m_services.store.read(token);
        const auto data = co_await reading;
        if (!data)
            co_return false;
        const auto credential = receiver::credential(receiver::record(*data));
        co_return credential.expiresAt > m_services.clock.now();
    } catch (const CancellationError &) {
        throw;
    } catch (const std::exception &) {
        co_return false;
    }
}

void NotificationsApp::openOmbrix(const QByteArray &activationToken) {
    openInBrowser(m_services.identity.webApplication(), activationToken);
}

void NotificationsApp::openInBrowser(const QUrl &url, const QByteArray &activationToken) {
    qCInfo(lcShell).noquote() << "opening a page in the browser:" << url.path();
    m_services.browser.open(url, activationToken);
}

void NotificationsApp::showPreview() {
    QPointer<NotificationsApp> self(this);
    showTestNotification(m_services.center, [self](const QString &text) {
        if (self)
            self->showMessage(text, MessageSeverity::warning);
    });
}

void NotificationsApp::showStatusWindow(const QByteArray &activationToken) {
    if (!m_services.window)
        return;
    qCInfo(lcShell) << "showing the status window";
    m_services.window->present(activationToken);
}

void NotificationsApp::quit() {
    // Nothing waits for the keyring: a prompt still shown for Connect goes. The
    // wait for a tray ends too, while the loop still runs to unwind it.
    if (m_keyringStep)
        m_keyringStep->cancel();
    m_lifetime.cancel();
    stopDelivery();
    auto terminating = terminateWhenSettled();
    Q_UNUSED(terminating);
}

QCoro::Task<void> NotificationsApp::terminateWhenSettled() {
    // The cancelled run unwinds on the next turns of the loop: what it had begun
    // to save is queued on the writer by then (which writes everything before
    // the process ends). A run that does not unwind does not hold the quit.
    QPointer<NotificationsApp> self(this);
    if (m_delivery) {
        Pending<void> settled;
        QTimer::singleShot(std::chrono::seconds(1), this, [settled] { settled.resolve(); });
        auto settling = resolveWhenSettled(m_delivery.get(), settled);
        co_await settled.wait({});
    }
    if (self && m_services.terminate)
        m_services.terminate();
}

QCoro::Task<void> NotificationsApp::disconnectAccount(CancellationToken token,
                                                     std::function<void(AccountForgetting)> done) {
    qCInfo(lcShell) << "forgetting the Ombrix account on this computer";
    // A keyring prompt still shown for Connect goes, and its answer, should one
    // still come, starts nothing. Nothing new writes the item meanwhile; a write
    // already sent lands before the removal (the store orders it after).
    if (m_keyringStep)
        m_keyringStep->cancel();
    m_pairing.cancel();
    stopDelivery();
    auto outcome = AccountForgetting::forgotten;
    if (m_services.forgetAccount) {
        QPointer<NotificationsApp> self(this);
        try {
            auto forgetting = m_services.forgetAccount(token);
            outcome = co_await forgetting;
        } catch (const std::exception &) {
            outcome = AccountForgetting::failed;
        }
        if (!self)
            co_return;
    }
    switch (outcome) {
    case AccountForgetting::forgotten:
        setStatusLine(shell::initialStatus);
        break;
    case AccountForgetting::locked:
        qCInfo(lcShell) << "the keyring stayed locked: the account is kept";
        startDelivery();
        break;
    case AccountForgetting::failed:
        qCWarning(lcShell) << "the receiver item could not be removed from the keyring: the account is kept";
        startDelivery();
        break;
    case AccountForgetting::uncertain:
        // Delivery's next read tells whether the item is still there.
        qCWarning(lcShell) << "the receiver item may have been removed from the keyring (--status tells)";
        startDelivery();
        break;
    }
    if (done)
        done(outcome);
}

void NotificationsApp::disconnectFromWindow() {
    QPointer<NotificationsApp> self(this);
    disconnectAccount(m_lifetime.token(), [self](AccountForgetting outcome) {
        if (!self)
            return;
        switch (outcome) {
        case AccountForgetting::forgotten:
            self->showMessage(translated(shell::forgottenMessage), MessageSeverity::information);
            break;
        case AccountForgetting::locked:
            self->showMessage(translated(shell::unlockToForgetMessage), MessageSeverity::warning);
            break;
        case AccountForgetting::failed:
            self->showMessage(translated(shell::notRemovedMessage), MessageSeverity::warning);
            break;
        case AccountForgetting::uncertain:
            self->showMessage(translated(shell::mayBeRemovedMessage), MessageSeverity::warning);
            break;
        }
    });
}

void NotificationsApp::remindAtLogin(const QString &status) {
    auto &settings = m_services.settings;
    if (status == OmbrixAppletDelivery::connectedText) {
        // Connected: no reminder applies any more, now or at a later login.
        if (!settings.value(shell::connectReminderDoneKey).toBool())
            settings.setValue(shell::connectReminderDoneKey, true);
        m_services.center.close({clicks::connectReminderIdentifier, clicks::keyringReminderIdentifier});
        return;
    }
    if (m_keyringReminded && !shell::keyringLocked(status))
        m_services.center.close({clicks::keyringReminderIdentifier});
    if (!m_loginStart || m_connectReminded || status != OmbrixAppletDelivery::connectText)
        return;
    if (settings.value(shell::connectReminderDoneKey).toBool())
        return;
    m_connectReminded = true;
    qCInfo(lcShell) << "reminding that the account is not connected";
    postReminder(clicks::connectReminderIdentifier, shell::initialStatus, OmbrixAppletDelivery::connectText,
                 shell::connectTitle);
}

QCoro::Task<void> NotificationsApp::remindOfLockedKeyring() {
    QPointer<NotificationsApp> self(this);
    try {
        auto waiting = m_services.sleeper.sleep(keyringGrace, m_lifetime.token());
        co_await waiting;
    } catch (const CancellationError &) {
        co_return;
    }
    // Still locked, and nobody is at the keyring's prompt already.
    if (!self || m_keyringReminded || !shell::keyringLocked(m_statusText) || m_keyringStep || m_pairing.attemptLive())
        co_return;
    m_keyringReminded = true;
    qCInfo(lcShell) << "reminding that the keyring is still locked";
    if (m_statusText == OmbrixAppletDelivery::walletClosedText)
        postReminder(clicks::keyringReminderIdentifier, shell::walletClosedTitle, m_statusText, shell::openWalletTitle);
    else
        postReminder(clicks::keyringReminderIdentifier, shell::keyringLockedTitle, m_statusText, shell::unlockTitle);
}

QCoro::Task<void> NotificationsApp::postReminder(QString identifier, QString title, QString body, QString action) {
    NotificationRequest request;
    request.identifier = std::move(identifier);
    request.content.title = translated(title);
    request.content.body = translated(body);
    request.content.actionLabel = translated(action);
    request.content.actionButton = true;
    try {
        auto posting = m_services.center.show(std::move(request), m_lifetime.token());
        co_await posting;
    } catch (const CancellationError &) {
    } catch (const std::exception &) {
        // No notification server: the status line and the tray say the same.
        qCInfo(lcShell) << "the reminder could not be shown";
    }
}

void NotificationsApp::onDismissed(const NotificationRequest &request) {
    if (request.identifier != clicks::connectReminderIdentifier)
        return;
    qCInfo(lcShell) << "the reminder to connect was dismissed: it is not shown again";
    m_services.settings.setValue(shell::connectReminderDoneKey, true);
}

void NotificationsApp::showMessage(const QString &text, MessageSeverity severity) {
    QMetaObject::invokeMethod(
        this,
        [this, text, severity] {
            qCInfo(lcShell).noquote() << "message:" << text;
            m_services.messages.show(text, severity);
        },
        Qt::QueuedConnection);
}

void NotificationsApp::setStatusLine(const QString &text) {
    if (text == m_statusText)
        return;
    m_statusText = text;
    qCInfo(lcShell).noquote() << "status:" << text;
    m_services.tray.setStatusTitle(text);
    m_services.tray.setToolTip(shell::toolTip(text));
    if (m_services.window)
        m_services.window->setStatusTitle(text);
    m_mark.update(text);
    remindAtLogin(text);
}

void NotificationsApp::openActivated(const NotificationActivation &activation) {
    const auto &identifier = activation.request.identifier;
    const bool reminder =
        identifier == clicks::connectReminderIdentifier || identifier == clicks::keyringReminderIdentifier;
    if (activation.actionKey != defaultActionKey && !(reminder && activation.actionKey == buttonActionKey))
        return;

    // The page opens on the main thread after this handler has returned.
    const auto token = activation.activationToken;
    if (reminder) {
        // Its work is under way: it goes (closed, not dismissed).
        m_services.center.close({identifier});
        QMetaObject::invokeMethod(this, [this] { connect(); }, Qt::QueuedConnection);
        return;
    }
    if (activation.request.identifier == clicks::previewIdentifier) {
        QMetaObject::invokeMethod(this, [this, token] { openOmbrix(token); }, Qt::QueuedConnection);
        return;
    }
    if (const auto page = clicks::conversationPage(m_services.identity.host, activation.request.content.userInfo)) {
        const QUrl url = *page;
        QMetaObject::invokeMethod(this, [this, url, token] { openInBrowser(url, token); }, Qt::QueuedConnection);
    }
}

} // namespace ombrix
