// ombrix-notifications: the Ombrix tray applet.
//
//   ombrix-notifications            run the applet (one per session); when it
//                                   runs already, show its status window
//   ombrix-notifications --show-window
//                                   show the status window (starting the applet
//                                   when it does not run)
//   ombrix-notifications --autostart
//                                   run the applet as the session starts it: no
//                                   window at login, whether a tray comes or not
//   ombrix-notifications --connect  begin connecting an Ombrix account (in the
//                                   running copy, when there is one)
//   ombrix-notifications --status   what is in place for receiving notifications
//   ombrix-notifications --disconnect
//                                   forget the account on this computer
//
// --status and --disconnect need no display, only the session bus.
//
// Operator settings for a test service, read from the environment by the HTTPS
// client: OMBRIX_CONNECT_TO=HOST:PORT and OMBRIX_CA_FILE=PATH.

#include "core/AppIdentity.h"
#include "core/Clock.h"
#include "core/DBusCall.h"
#include "core/Random.h"
#include "core/TerminationSignals.h"
#include "credentials/CachedItemStore.h"
#include "credentials/SessionKeyring.h"
#include "protocol/http/QtHttpClient.h"
#include "pairing/Settings.h"
#include "shell/DeliveryFailureLog.h"
#include "shell/DeliveryWakeups.h"
#include "shell/DesktopPlatform.h"
#include "shell/DesktopStatusWindow.h"
#include "shell/DesktopWiring.h"
#include "shell/NotificationIcon.h"
#include "shell/NotificationsApp.h"
#include "shell/ShellLog.h"
#include "shell/SingleInstance.h"
#include "shell/SupportCommands.h"
#include "shell/Translations.h"
#include "shell/X11Desktop.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QTimer>

#include <cstdio>
#include <malloc.h>
#include <cstring>

using namespace ombrix;

namespace {

const QCommandLineOption connectOption(QStringLiteral("connect"),
                                       QStringLiteral("Connect this computer to an Ombrix account."));
const QCommandLineOption statusOption(QStringLiteral("status"),
                                      QStringLiteral("Show what is in place for receiving notifications."));
const QCommandLineOption disconnectOption(QStringLiteral("disconnect"),
                                          QStringLiteral("Forget the Ombrix account on this computer."));
const QCommandLineOption windowOption(QStringLiteral("show-window"),
                                      QStringLiteral("Show the status window (starting the applet if needed)."));
const QCommandLineOption autostartOption(QStringLiteral("autostart"),
                                         QStringLiteral("Start with the session: no window when there is no tray."));

void parse(QCommandLineParser &arguments, const QCoreApplication &application) {
    arguments.setApplicationDescription(QStringLiteral("Ombrix messages as desktop notifications."));
    arguments.addHelpOption();
    arguments.addOptions({connectOption, statusOption, disconnectOption, windowOption, autostartOption});
    arguments.process(application);
}

// Whether the command line asks for one of the commands that need no display.
bool wantsCommand(int argc, char *argv[]) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--status") == 0 || std::strcmp(argv[i], "--disconnect") == 0)
            return true;
    return false;
}

// The launch's activation token (Wayland) or startup identifier (X11), taken out
// of the environment before Qt reads it: the applet decides which window, if
// any, it is for, and the browsers it starts must not inherit a spent one.
QByteArray takeLaunchToken() {
    QByteArray token = qgetenv("XDG_ACTIVATION_TOKEN");
    if (token.isEmpty())
        token = qgetenv("DESKTOP_STARTUP_ID");
    qunsetenv("XDG_ACTIVATION_TOKEN");
    qunsetenv("DESKTOP_STARTUP_ID");
    return token;
}

// Runs a one-shot command and ends the loop with its exit status; a signal
// interrupts it (see endInterrupted).
QCoro::Task<void> runCommand(std::function<QCoro::Task<int>(CancellationToken)> command,
                             TerminationSignals *terminations) {
    auto running = runInterruptibly(std::move(command), terminations);
    const auto end = co_await running;
    QCoreApplication::exit(end.status);
}

// A one-shot command's last step: a signal that came while it ran (or as it
// ended) ends the process by that signal, so that the shell that started it
// knows it was interrupted; otherwise its status.
int endInterrupted(int status, TerminationSignals &terminations) {
    terminations.readPending();
    if (terminations.first() != 0)
        endBySignal(terminations.first());
    return status;
}

// Asks the running copy to begin a pairing; the exit status.
QCoro::Task<int> forwardConnect(AppIdentity identity, CancellationToken token) {
    auto call = QDBusMessage::createMethodCall(identity.applicationID, SingleInstance::objectPath,
                                               SingleInstance::interfaceName, QStringLiteral("Connect"));
    auto asking = dbus::call(QDBusConnection::sessionBus(), call, std::move(token));
    if ((co_await asking).type() == QDBusMessage::ReplyMessage)
        co_return 0;
    std::fputs("ombrix-notifications: the running copy could not be asked to connect\n", stderr);
    co_return 1;
}

} // namespace

int main(int argc, char *argv[]) {
    // The applet runs for months: every thread allocates from one arena (the few
    // helper threads do little), so memory freed on one is not kept aside per thread.
    ::mallopt(M_ARENA_MAX, 1);
    if (qEnvironmentVariableIsEmpty("QT_MESSAGE_PATTERN"))
        qSetMessagePattern(QStringLiteral("ombrix-notifications: %{message}"));
    // The presenter's fixed events are for support, not for the terminal; turn them
    // on with QT_LOGGING_RULES="com.quorvanta.ombrix.notification-*=true".
    QLoggingCategory::setFilterRules(QStringLiteral("com.quorvanta.ombrix.notification-intent=false\n"
                                                    "com.quorvanta.ombrix.notification-extension=false"));
    const AppIdentity identity;

    // --status and --disconnect: no display needed (over ssh, or a Wayland terminal).
    if (wantsCommand(argc, argv)) {
        QCoreApplication application(argc, argv);
        QCoreApplication::setApplicationName(applicationName);
        QCommandLineParser arguments;
        parse(arguments, application);
        const bool status = arguments.isSet(statusOption);
        if (status == arguments.isSet(disconnectOption) || arguments.isSet(connectOption)) {
            std::fputs("ombrix-notifications: choose one of --connect, --status and --disconnect\n", stderr);
            return 2;
        }
        TerminationSignals terminations;
        // The session's store, decided once (the bus daemon answers, no store is asked).
        const auto keyring = sessionKeyringChoice(QDBusConnection::sessionBus());
        QTimer::singleShot(0, &application, [status, identity, keyring, &terminations] {
            runCommand(
                [status, identity, keyring](CancellationToken token) {
                    return status ? support::runStatus(identity, keyring, std::move(token))
                                  : support::runDisconnect(identity, keyring, std::move(token));
                },
                &terminations);
        });
        return endInterrupted(application.exec(), terminations);
    }

    const QByteArray launchToken = takeLaunchToken();
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(applicationName);
    QApplication::setDesktopFileName(identity.applicationID);
    // Dialogs and the taskbar show the application icon.
    QApplication::setWindowIcon(applicationIcon(identity.applicationID));

    QCommandLineParser arguments;
    parse(arguments, application);
    // What the applet shows is in the session's language; its log, --help and
    // the one-shot commands' output stay in English.
    installTranslations(application);
    const bool connectAtLaunch = arguments.isSet(connectOption);
    const bool showWindow = arguments.isSet(windowOption);
    const bool quiet = arguments.isSet(autostartOption) && !showWindow;

    // A logout, Ctrl-C or a closed terminal: the applet quits as "Quit" does (a
    // second Ctrl-C or SIGTERM ends it at once), a forwarded --connect is interrupted.
    TerminationSignals terminations;
    SingleInstance instance(identity.applicationID);
    switch (instance.claim()) {
    case SingleInstance::Role::primary:
        break;
    case SingleInstance::Role::secondary:
        if (connectAtLaunch) {
            x11::endStartup(launchToken);
            QTimer::singleShot(0, &application, [identity, &terminations] {
                runCommand([identity](CancellationToken token) { return forwardConnect(identity, std::move(token)); },
                           &terminations);
            });
            return endInterrupted(application.exec(), terminations);
        }
        if (quiet) {
            std::fputs("ombrix-notifications: already running in this session\n", stderr);
            return 0;
        }
        // Launched again (the application grid, a terminal): the running copy shows its window.
        if (instance.forwardShowStatus(launchToken)) {
            std::fputs("ombrix-notifications: already running in this session; its window is shown\n", stderr);
            return 0;
        }
        std::fputs("ombrix-notifications: the running copy could not be asked to show its window\n", stderr);
        return 1;
    case SingleInstance::Role::alone:
        qCWarning(lcShell) << "no session bus: notifications and single-instance checks are unavailable";
        break;
    }

    std::unique_ptr<http::QtHttpClient> http;
    try {
        http = http::QtHttpClient::fromEnvironment();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "ombrix-notifications: %s\n", error.what());
        return 2;
    }

    // The desktop: the notification center and the donated interactions, with
    // the thread their files and the ledger's are written on.
    DesktopNotifications notifications(QDBusConnection::sessionBus(), identity);
    auto &center = notifications.center;
    center.setApplicationIcon(identity.applicationID,
                              installedIconPath(identity.applicationID,
                                                QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)));
    // The session's store (KWallet on Plasma, else the Secret Service), the same
    // for delivery, pairing and --disconnect; decided once, asking only the bus daemon.
    SessionKeyring sessionKeyring(QDBusConnection::sessionBus(), identity,
                                  sessionKeyringChoice(QDBusConnection::sessionBus()));
    auto &keyring = sessionKeyring.monitor();
    CachedItemStore store(sessionKeyring.store());
    // A copy in memory never outlives a change made in the keyring by anyone.
    keyring.setItemsChanged([&store] { store.forget(); });
    SystemWakeups wakeups(QDBusConnection::systemBus());
    UserSettings settings(identity.applicationID);
    SystemClock clock;
    TimerSleeper sleeper;
    DesktopUrlOpener browser;
    DialogMessagePresenter messages;
    SystemTrayItem tray(QDBusConnection::sessionBus());
    DesktopStatusWindow window(QApplication::windowIcon());

    // The failure lines, and the last failure for --status.
    DeliveryFailureLog failures(clock);
    // The worker's catch-up pass with the badge, and the presenter's badge and
    // hand-off to a host, are complete and tested but not wired into the applet.
    auto components =
        desktopDeliveryComponents(DesktopDeliveryParts{identity, notifications, *http, store, clock, &keyring, &wakeups});
    components.failures = &failures;
    components.lifetimeTimer = &sleeper;
    SystemRandom random;
    NotificationsApp app(NotificationsApp::Services{
        identity, center, *http, store, settings, clock, sleeper, browser, messages, tray,
        [components, &sleeper, &random] { return std::make_unique<OmbrixAppletDelivery>(components, sleeper, random); },
        [] { QCoreApplication::quit(); },
        shell::iconPath,
        [&notifications, identity, &store](CancellationToken token) {
            return support::forgetAccount(notifications.center, notifications.interactions, identity, store,
                                          &notifications.writer, std::move(token));
        },
        &keyring,
        &window});
    QObject::connect(&instance, &SingleInstance::connectRequested, &app, [&app] {
        qCInfo(lcShell) << "asked to connect by another copy";
        app.connect();
    });
    QObject::connect(&instance, &SingleInstance::showStatusRequested, &app,
                     [&app](const QByteArray &token) { app.showStatusWindow(token); });
    instance.setAnswers(SingleInstance::Answers{
        [&app] { return app.statusText(); },
        [&app](CancellationToken caller, std::function<void(AccountForgetting)> done) {
            qCInfo(lcShell) << "asked to disconnect by another copy";
            app.disconnectAccount(std::move(caller), std::move(done));
        },
        [&failures] { return failures.answer(); }});

    QObject::connect(&terminations, &TerminationSignals::received, &app, [&app](int signal) {
        qCInfo(lcShell).noquote() << QStringLiteral("quitting on SIG%1").arg(QString::fromLatin1(sigabbrev_np(signal)));
        app.quit();
    });

    app.launch(NotificationsApp::LaunchOptions{quiet, showWindow ? QByteArray() : launchToken});
    if (showWindow)
        app.showStatusWindow(launchToken);
    if (connectAtLaunch)
        app.connect();
    return application.exec();
}
