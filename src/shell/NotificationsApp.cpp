#include "shell/NotificationsApp.h"

#include "core/Async.h"
#include "pairing/UrlOpener.h"
#include "shell/ClickRouting.h"
#include "shell/ShellLog.h"
#include "shell/TestNotification.h"

#include <QCoreApplication>
#include <QImageReader>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <chrono>

#include <exception>

namespace ombrix {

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
                                      m_services.store, m_services.defaults, m_services.clock, m_services.sleeper,
                                      m_services.browser},
                this),
      m_statusText(shell::initialStatus) {}

NotificationsApp::~NotificationsApp() {
    m_services.center.setDelegate(nullptr);
    if (m_delivery)
        m_delivery->stop();
}

void NotificationsApp::launch() {
    // Answer the notification center's callbacks.
    m_services.center.setDelegate(this);

    // The tray item: tool tip and icon (none when it cannot be read).
    auto &tray = m_services.tray;
    tray.setToolTip(shell::appTitle);
    tray.setIcon(applicationIcon(m_services.identity.applicationId, m_services.iconPath));

    // The menu: the status line, then the commands.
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
    tray.setMenu({
        TrayMenuRow{Kind::status, m_statusText, {}},
        TrayMenuRow{Kind::separator, {}, {}},
        command(shell::connectTitle, [](NotificationsApp &app) { app.connect(); }),
        command(shell::openTitle, [](NotificationsApp &app) { app.openOmbrix(); }),
        command(shell::previewTitle, [](NotificationsApp &app) { app.showPreview(); }),
        TrayMenuRow{Kind::separator, {}, {}},
        command(shell::quitTitle, [](NotificationsApp &app) { app.quit(); }),
    });
    if (tray.isAvailable()) {
        tray.show();
    } else {
        qCInfo(lcShell).noquote() << "no system tray is available: notifications are still delivered; to connect"
                                  << "an account without the menu, run: ombrix-notifications --connect";
    }

    // Live delivery.
    startDelivery();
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
    m_pairing.connect();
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
            self->showMessage(text);
    });
}

void NotificationsApp::quit() {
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

QCoro::Task<void> NotificationsApp::disconnectAccount(std::function<void(bool)> done) {
    qCInfo(lcShell) << "forgetting the Ombrix account on this computer";
    m_pairing.cancel();
    stopDelivery();
    bool forgotten = true;
    if (m_services.forgetAccount) {
        QPointer<NotificationsApp> self(this);
        try {
            auto forgetting = m_services.forgetAccount();
            forgotten = co_await forgetting;
        } catch (const std::exception &) {
            forgotten = false;
        }
        if (!self)
            co_return;
    }
    if (!forgotten)
        qCWarning(lcShell) << "the receiver item could not be removed from the keyring";
    setStatusLine(shell::initialStatus);
    if (done)
        done(forgotten);
}

void NotificationsApp::showMessage(const QString &text) {
    QMetaObject::invokeMethod(
        this,
        [this, text] {
            qCInfo(lcShell).noquote() << "message:" << text;
            m_services.messages.show(text);
        },
        Qt::QueuedConnection);
}

void NotificationsApp::setStatusLine(const QString &text) {
    if (text == m_statusText)
        return;
    m_statusText = text;
    qCInfo(lcShell).noquote() << "status:" << text;
    m_services.tray.setStatusTitle(text);
}

PresentationOptions NotificationsApp::willPresent(const NotificationRequest &request) {
    return clicks::presentationFor(request.identifier);
}

void NotificationsApp::didReceive(const NotificationResponse &response) {
    if (response.actionIdentifier != defaultActionIdentifier)
        return;

    // The page opens on the main thread after this callback has returned.
    const auto token = response.activationToken;
    if (response.request.identifier == clicks::previewIdentifier) {
        QMetaObject::invokeMethod(this, [this, token] { openOmbrix(token); }, Qt::QueuedConnection);
        return;
    }
    if (const auto page = clicks::conversationPage(m_services.identity.host, response.request.content.userInfo)) {
        const QUrl url = *page;
        QMetaObject::invokeMethod(this, [this, url, token] { openInBrowser(url, token); }, Qt::QueuedConnection);
    }
}

} // namespace ombrix
