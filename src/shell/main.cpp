// ombrix-notifications: the Ombrix tray applet.
//
//   ombrix-notifications            run the applet (one per session)
//   ombrix-notifications --connect  begin connecting an Ombrix account (in the
//                                   running copy, when there is one)
//
// Operator settings for a test service, read from the environment by the HTTPS
// client: OMBRIX_CONNECT_TO=HOST:PORT and OMBRIX_CA_FILE=PATH.

#include "core/AppIdentity.h"
#include "core/Clock.h"
#include "credentials/CachedItemStore.h"
#include "credentials/QtKeychainItemStore.h"
#include "protocol/http/QtHttpClient.h"
#include "pairing/Defaults.h"
#include "presentation/DeliveryLedger.h"
#include "presentation/FileInteractionStore.h"
#include "presentation/FileWriter.h"
#include "presentation/FreedesktopNotificationCenter.h"
#include "shell/DesktopPlatform.h"
#include "shell/NotificationsApp.h"
#include "shell/ShellLog.h"
#include "shell/SingleInstance.h"
#include "shell/SupervisedDelivery.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDBusConnection>
#include <QFileInfo>

#include <cstdio>

using namespace ombrix;

int main(int argc, char *argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_MESSAGE_PATTERN"))
        qSetMessagePattern(QStringLiteral("ombrix-notifications: %{message}"));

    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("Ombrix Notifications"));
    const AppIdentity identity;
    QApplication::setDesktopFileName(identity.applicationId);

    QCommandLineParser arguments;
    arguments.setApplicationDescription(QStringLiteral("Ombrix messages as desktop notifications."));
    arguments.addHelpOption();
    const QCommandLineOption connectOption(QStringLiteral("connect"),
                                           QStringLiteral("Connect this computer to an Ombrix account."));
    arguments.addOption(connectOption);
    arguments.process(application);
    const bool connectAtLaunch = arguments.isSet(connectOption);

    SingleInstance instance(identity.applicationId);
    switch (instance.claim()) {
    case SingleInstance::Role::primary:
        break;
    case SingleInstance::Role::secondary:
        if (connectAtLaunch) {
            if (instance.forwardConnect())
                return 0;
            std::fputs("ombrix-notifications: the running copy could not be asked to connect\n", stderr);
            return 1;
        }
        std::fputs("ombrix-notifications: already running in this session\n", stderr);
        return 0;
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

    // The desktop. The list of shown notifications and the donated interactions
    // live beside the delivery ledger; their files, and the ledger's, are written
    // on the writer's thread (it outlives everything that writes through it).
    FileWriter writer;
    const auto deliveredList = ledger::deliveredListPath(identity, {});
    FreedesktopNotificationCenter center(QDBusConnection::sessionBus(), identity.applicationId,
                                         deliveredList.value_or(QString()), nullptr, &writer);
    FileInteractionStore interactions(
        deliveredList
            ? QFileInfo(*deliveredList).absolutePath() + QStringLiteral("/communication-interactions.v1.json")
            : QString(),
        FileInteractionStore::maximumInteractions, &writer);
    QtKeychainItemStore secretStore(identity.applicationId);
    CachedItemStore store(secretStore);
    SettingsDefaults defaults(identity.applicationId);
    SystemClock clock;
    TimerSleeper sleeper;
    DesktopUrlOpener browser;
    DialogMessagePresenter messages;
    SystemTrayItem tray;

    const auto components =
        desktopDeliveryComponents(DesktopDeliveryParts{identity, center, interactions, *http, store, clock, &writer});
    NotificationsApp app(NotificationsApp::Services{
        identity, center, *http, store, defaults, clock, sleeper, browser, messages, tray,
        [components, &sleeper] { return std::make_unique<SupervisedDelivery>(components, sleeper); },
        [] { QCoreApplication::quit(); }});
    QObject::connect(&instance, &SingleInstance::connectRequested, &app, [&app] {
        qCInfo(lcShell) << "asked to connect by another copy";
        app.connect();
    });

    app.launch();
    if (connectAtLaunch)
        app.connect();
    return application.exec();
}
