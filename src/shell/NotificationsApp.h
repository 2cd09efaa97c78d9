#pragma once

// The applet: its tray item and menu, the status line, the delivery supervisor,
// the answers to the notification center and the pairing flow. Lives on the main
// thread for the life of the process.

#include "core/AppIdentity.h"
#include "core/Clock.h"
#include "protocol/http/HttpSession.h"
#include "pairing/PairingFlow.h"
#include "presentation/NotificationCenter.h"
#include "shell/ShellPlatform.h"

#include <QByteArray>
#include <QIcon>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace ombrix {

class Defaults;
class ReceiverItemStore;
class UrlOpener;

namespace shell {
inline const QString appTitle = QStringLiteral("Ombrix Notifications");
// The same line the pairing flow shows when an attempt ends.
inline const QString &initialStatus = pairing::notConnectedText;
inline const QString connectTitle = QStringLiteral("Connect to Ombrix");
inline const QString openTitle = QStringLiteral("Open Ombrix Beta");
inline const QString previewTitle = QStringLiteral("Show Test Notification");
inline const QString quitTitle = QStringLiteral("Quit Ombrix Notifications");
// The application icon compiled into the program, used when the icon theme has
// none under the application identifier.
inline const QString iconPath = QStringLiteral(":/icons/ombrix-notifications.svg");
} // namespace shell

// The application icon: the icon theme's `themeName` (so a theme can replace it
// and a tray that carries names sends the name), else the image at `path`; null
// when neither is there.
QIcon applicationIcon(const QString &themeName, const QString &path = shell::iconPath);

class NotificationsApp : public QObject, public NotificationCenterDelegate, private PairingHost {
    Q_OBJECT

public:
    struct Services {
        AppIdentity identity;
        NotificationCenter &center;
        http::Client &http;
        // The shared secret store, the same one delivery reads.
        ReceiverItemStore &store;
        Defaults &defaults;
        Clock &clock;
        Sleeper &sleeper;
        UrlOpener &browser;
        MessagePresenter &messages;
        TrayItem &tray;
        DeliveryFactory makeDelivery;
        // Ends the event loop.
        std::function<void()> terminate;
        QString iconPath = shell::iconPath;
        // Clears what delivery presented and removes the receiver item; true
        // when the item is gone (or was never there).
        std::function<QCoro::Task<bool>()> forgetAccount;
    };

    explicit NotificationsApp(Services services, QObject *parent = nullptr);
    ~NotificationsApp() override;

    // The launch sequence: notification delegate, tray item, menu, delivery.
    void launch();

    // Menu actions.
    void connect();
    void openOmbrix(const QByteArray &activationToken = {});
    void showPreview();
    void quit();
    // Forgets the account on this computer: ends a pairing attempt and delivery,
    // then forgetAccount; the status becomes "Ombrix account not connected".
    // `done` is called with forgetAccount's answer.
    QCoro::Task<void> disconnectAccount(std::function<void(bool)> done = {});

    // Starts the supervisor (made once) or restarts its run.
    void startDelivery() override;
    // Shows a modal message; may be called from any thread and returns at once.
    void showMessage(const QString &text) override;

    // The notification center's callbacks.
    PresentationOptions willPresent(const NotificationRequest &request) override;
    void didReceive(const NotificationResponse &response) override;

    QString statusText() const { return m_statusText; }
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

    Services m_services;
    PairingFlow m_pairing;
    std::unique_ptr<DeliveryControl> m_delivery;
    QString m_statusText;
};

} // namespace ombrix
