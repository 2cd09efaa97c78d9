#include "shell/SupportCommands.h"

#include "core/DBusCall.h"
#include "credentials/ReceiverRecord.h"
#include "credentials/SecretService.h"
#include "pairing/PairingFlow.h"
#include "presentation/DeliveryLedger.h"
#include "presentation/FreedesktopNotificationCenter.h"
#include "presentation/NotificationDeliveryPresenter.h"
#include "shell/DeliveryFailureLog.h"
#include "shell/DesktopWiring.h"
#include "shell/OmbrixAppletDelivery.h"
#include "shell/SingleInstance.h"
#include "shell/StatusKeys.h"
#include "shell/TrayHostWatch.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFileInfo>

#include <cmath>
#include <cstdio>
#include <exception>

namespace ombrix::support {

namespace {

const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString startNotificationServiceFix =
    QStringLiteral("Start a desktop notification service (for example dunst or xfce4-notifyd).");

QCoro::Task<QDBusMessage> ask(QDBusConnection bus, QDBusMessage message, CancellationToken token) {
    auto calling = dbus::call(std::move(bus), std::move(message), std::move(token));
    co_return co_await calling;
}

bool answered(const QDBusMessage &reply) {
    return reply.type() == QDBusMessage::ReplyMessage;
}

QDBusMessage property(const QString &service, const QString &path, const QString &interface, const QString &name) {
    auto get = QDBusMessage::createMethodCall(service, path, propertiesInterface, QStringLiteral("Get"));
    get << interface << name;
    return get;
}

QVariant unwrap(const QVariant &value) {
    return value.canConvert<QDBusVariant>() ? value.value<QDBusVariant>().variant() : value;
}

// The first value of the running copy's answer to `method`; nothing when it did
// not answer (none runs, or it does not know the method).
QCoro::Task<std::optional<QVariant>> askRunningCopy(QString applicationID, QDBusConnection bus, QString method,
                                                    CancellationToken token) {
    auto call = QDBusMessage::createMethodCall(applicationID, SingleInstance::objectPath,
                                               SingleInstance::interfaceName, method);
    auto asking = ask(std::move(bus), call, std::move(token));
    const auto reply = co_await asking;
    if (!answered(reply) || reply.arguments().isEmpty())
        co_return std::nullopt;
    co_return reply.arguments().constFirst();
}

QCoro::Task<void> askApplet(AppIdentity identity, QDBusConnection bus, StatusFacts *facts, CancellationToken token) {
    auto asking = askRunningCopy(identity.applicationID, bus, QStringLiteral("Status"), token);
    const auto status = co_await asking;
    if (!status)
        co_return;
    facts->applet = statusLine(status->toString());

    auto askingFailure = askRunningCopy(identity.applicationID, bus, QStringLiteral("LastFailure"), token);
    const auto failure = co_await askingFailure;
    if (!failure)
        co_return;
    facts->lastFailureTold = true;
    const auto members = qdbus_cast<QVariantMap>(*failure);
    if (members.isEmpty())
        co_return;
    facts->lastFailure = ReportedFailure{
        members.value(DeliveryFailureLog::kindKey).toString(),
        members.value(DeliveryFailureLog::reasonKey).toString(),
        members.value(DeliveryFailureLog::statusCodeKey).toInt(),
        members.value(DeliveryFailureLog::secondsAgoKey).toLongLong(),
        members.value(DeliveryFailureLog::recoveredKey).toBool(),
    };
}

// "just now", "5 seconds ago", "3 minutes ago", "2 hours ago", "4 days ago".
QString timeAgo(qint64 seconds) {
    const auto counted = [](qint64 count, const char *unit) {
        const auto plural = QLatin1String(count == 1 ? "" : "s");
        return QStringLiteral("%1 %2%3 ago").arg(count).arg(QLatin1String(unit), plural);
    };
    if (seconds < 1)
        return QStringLiteral("just now");
    if (seconds < 60)
        return counted(seconds, "second");
    if (seconds < 3600)
        return counted(seconds / 60, "minute");
    if (seconds < 2 * 86400)
        return counted(seconds / 3600, "hour");
    return counted(seconds / 86400, "day");
}

QCoro::Task<void> askNotificationServer(QDBusConnection bus, StatusFacts *facts, CancellationToken token) {
    const auto &center = FreedesktopNotificationCenter::serviceName;
    const auto &path = FreedesktopNotificationCenter::objectPath;
    const auto &interface = FreedesktopNotificationCenter::interfaceName;
    auto asking = ask(bus, QDBusMessage::createMethodCall(center, path, interface,
                                                          QStringLiteral("GetServerInformation")),
                      token);
    const auto information = co_await asking;
    if (!answered(information) || information.arguments().size() < 3)
        co_return;
    const auto values = information.arguments();
    facts->server = values.at(0).toString();
    facts->serverVendor = values.at(1).toString();
    facts->serverVersion = values.at(2).toString();
    auto listing = ask(bus, QDBusMessage::createMethodCall(center, path, interface,
                                                           QStringLiteral("GetCapabilities")),
                       token);
    const auto capabilities = co_await listing;
    if (answered(capabilities) && !capabilities.arguments().isEmpty())
        facts->capabilities = capabilities.arguments().constFirst().toStringList();
    if (facts->server.isEmpty())
        facts->server = QStringLiteral("(unnamed)");
}

// The process behind a bus name; 0 when it cannot be told.
QCoro::Task<quint32> processOf(QDBusConnection bus, QString name, CancellationToken token) {
    auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                               QStringLiteral("/org/freedesktop/DBus"),
                                               QStringLiteral("org.freedesktop.DBus"),
                                               QStringLiteral("GetConnectionUnixProcessID"));
    call << name;
    auto asking = ask(bus, call, token);
    const auto reply = co_await asking;
    co_return answered(reply) && !reply.arguments().isEmpty() ? reply.arguments().constFirst().toUInt() : 0u;
}

QCoro::Task<void> askTrayHost(AppIdentity identity, QDBusConnection bus, StatusFacts *facts,
                             CancellationToken token) {
    const auto &watcher = TrayHostWatch::watcherService;
    const auto &path = TrayHostWatch::watcherPath;
    auto asking = ask(bus, property(watcher, path, watcher, QStringLiteral("IsStatusNotifierHostRegistered")), token);
    const auto reply = co_await asking;
    if (!answered(reply) || reply.arguments().isEmpty())
        co_return;
    facts->trayHost = unwrap(reply.arguments().constFirst()).toBool();
    if (!facts->applet)
        co_return;

    // The icon is in the tray when the watcher lists an item of the running copy.
    // Items are named by a bus name of their own ("org.kde.StatusNotifierItem-…",
    // or a unique name), with or without a path after it: the process tells.
    auto finding = processOf(bus, identity.applicationID, token);
    const auto applet = co_await finding;
    auto listing = ask(bus, property(watcher, path, watcher, QStringLiteral("RegisteredStatusNotifierItems")), token);
    const auto items = co_await listing;
    if (applet == 0 || !answered(items) || items.arguments().isEmpty())
        co_return;
    for (const auto &item : unwrap(items.arguments().constFirst()).toStringList()) {
        const auto service = item.section(QLatin1Char('/'), 0, 0);
        if (service.isEmpty())
            continue;
        auto owning = processOf(bus, service, token);
        if (co_await owning == applet) {
            facts->trayItem = true;
            co_return;
        }
    }
}

// The expiry of a readable item: the only member read from the record.
QCoro::Task<void> readExpiry(ReceiverItemStore *store, const Clock *clock, StatusFacts *facts,
                             CancellationToken token) {
    try {
        auto loading = store->read(token);
        const auto data = co_await loading;
        if (!data)
            co_return;
        const auto credential = receiver::credential(receiver::record(*data));
        facts->daysLeft = qint64(std::floor((credential.expiresAt - clock->now()) / 86400.0));
    } catch (const CancellationError &) {
        throw;
    } catch (const std::exception &) {
        facts->receiverDamaged = true;
    }
}

// KWallet, asked without starting kwalletd or opening the wallet.
QCoro::Task<void> askWallet(KWalletKeyring *wallet, const Clock *clock, StatusFacts *facts, CancellationToken token) {
    auto asking = wallet->facts(token);
    facts->wallet = co_await asking;
    facts->receiverItem = facts->wallet->item.value_or(false);
    if (facts->wallet->open && facts->receiverItem) {
        auto reading = readExpiry(wallet, clock, facts, token);
        co_await reading;
    }
}

QCoro::Task<void> askKeyring(AppIdentity identity, QDBusConnection bus, ReceiverItemStore *store,
                             const Clock *clock, StatusFacts *facts, CancellationToken token) {
    qDBusRegisterMetaType<QMap<QString, QString>>();
    auto alias = QDBusMessage::createMethodCall(secrets::serviceName, secrets::servicePath,
                                                secrets::serviceInterface, QStringLiteral("ReadAlias"));
    alias << QStringLiteral("default");
    auto reading = ask(bus, alias, token);
    const auto collection = co_await reading;
    if (dbus::timedOut(collection)) {
        facts->keyringUnanswered = true;
        co_return;
    }
    if (!answered(collection) || collection.arguments().isEmpty())
        co_return;
    facts->keyringReachable = true;
    const auto collectionPath = qdbus_cast<QDBusObjectPath>(collection.arguments().constFirst()).path();
    if (collectionPath.isEmpty() || collectionPath == QLatin1String("/")) {
        // No default keyring yet: the first write makes one.
        facts->keyringLocked = false;
    } else {
        auto locking = ask(bus, property(secrets::serviceName, collectionPath, secrets::collectionInterface,
                                         QStringLiteral("Locked")),
                           token);
        const auto locked = co_await locking;
        facts->keyringLocked = answered(locked) && !locked.arguments().isEmpty() &&
                              unwrap(locked.arguments().constFirst()).toBool();
    }

    // A locked collection is not searched: KeePassXC answers a search of a
    // locked database with its unlock dialog (and no answer until the person
    // acts), others list nothing; --status never asks the person.
    if (facts->keyringLocked) {
        facts->receiverHidden = true;
        co_return;
    }

    // The receiver item, found by the attributes QtKeychain gives it.
    auto search = QDBusMessage::createMethodCall(secrets::serviceName, secrets::servicePath,
                                                 secrets::serviceInterface, QStringLiteral("SearchItems"));
    search << QVariant::fromValue(QMap<QString, QString>{
        {QStringLiteral("server"), identity.applicationID},
        {QStringLiteral("user"), QString::fromLatin1(receiverItemAccount)}});
    auto searching = ask(bus, search, token);
    const auto found = co_await searching;
    if (answered(found) && found.arguments().size() >= 2) {
        const auto unlocked = qdbus_cast<QList<QDBusObjectPath>>(found.arguments().at(0));
        const auto locked = qdbus_cast<QList<QDBusObjectPath>>(found.arguments().at(1));
        facts->receiverItem = !unlocked.isEmpty() || !locked.isEmpty();
        if (unlocked.isEmpty())
            co_return; // reading a locked item would ask for the password
    }
    if (!facts->receiverItem)
        co_return;
    auto expiring = readExpiry(store, clock, facts, token);
    co_await expiring;
}

// The receiver item's part of the keyring line.
QString itemWords(const StatusFacts &facts) {
    if (facts.receiverHidden)
        return QStringLiteral("whether the receiver item is there cannot be seen");
    if (!facts.receiverItem)
        return QStringLiteral("no receiver item");
    if (facts.receiverDamaged)
        return QStringLiteral("receiver item present but damaged");
    if (!facts.daysLeft)
        return QStringLiteral("receiver item present");
    if (*facts.daysLeft < 0)
        return QStringLiteral("receiver item present, expired");
    return QStringLiteral("receiver item present, expires in %1 day%2")
        .arg(*facts.daysLeft)
        .arg(*facts.daysLeft == 1 ? QString() : QStringLiteral("s"));
}

void inspectLedger(const AppIdentity &identity, StatusFacts &facts) {
    try {
        facts.ledgerPath = ledger::locate(identity, {});
    } catch (const std::exception &) {
        return;
    }
    facts.ledgerExists = QFileInfo::exists(facts.ledgerPath);
    if (!facts.ledgerExists)
        return;
    try {
        const auto entries = ledger::load(facts.ledgerPath);
        facts.ledgerEntries = entries.size() - (entries.contains(ledger::badgeKey) ? 1 : 0);
    } catch (const std::exception &) {
        facts.ledgerDamaged = true;
    }
}

// The fix for a running copy whose status line is not the connected one.
QString fixForStatus(const QString &status) {
    if (status == OmbrixAppletDelivery::noNotificationServiceText)
        return startNotificationServiceFix;
    if (status == OmbrixAppletDelivery::reconnectingText || status == OmbrixAppletDelivery::unavailableText)
        return QStringLiteral("The applet cannot reach %1: check the network connection (it keeps trying), "
                              "or restart it.");
    if (status == pairing::requestingAccessText || status == pairing::openingWebText ||
        status == pairing::waitingApprovalText || status == pairing::activatingText)
        return QStringLiteral("Finish connecting in the browser page the applet opened.");
    return QStringLiteral("Connect this computer to your Ombrix account: ombrix-notifications --connect");
}

} // namespace

QString shellQuoted(const QString &word) {
    // Inside single quotes every character stands for itself but the quote,
    // which ends the quoting, is given escaped, and quoting starts again.
    QString quoted = word;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QCoro::Task<StatusFacts> gatherStatus(AppIdentity identity, QDBusConnection bus, SessionKeyring &keyring,
                                      const Clock &clock, CancellationToken token) {
    StatusFacts facts;
    facts.host = identity.host;
    inspectLedger(identity, facts);
    facts.sessionBus = bus.isConnected();
    if (!facts.sessionBus)
        co_return facts;
    auto applet = askApplet(identity, bus, &facts, token);
    co_await applet;
    auto server = askNotificationServer(bus, &facts, token);
    co_await server;
    auto tray = askTrayHost(identity, bus, &facts, token);
    co_await tray;
    if (auto *wallet = keyring.kwallet()) {
        auto asking = askWallet(wallet, &clock, &facts, token);
        co_await asking;
    } else {
        auto asking = askKeyring(identity, bus, &keyring.store(), &clock, &facts, token);
        co_await asking;
    }
    co_return facts;
}

StatusReport describeStatus(const StatusFacts &facts) {
    StatusReport report;
    auto line = [&report](const QString &label, const QString &value) {
        report.lines << QStringLiteral("%1 %2").arg(label + QLatin1Char(':'), -21).arg(value);
    };
    auto fix = [&report](const QString &text) {
        if (report.fix.isEmpty())
            report.fix = text;
    };

    line(QStringLiteral("Service"), facts.host);
    if (!facts.sessionBus) {
        line(QStringLiteral("Session bus"), QStringLiteral("none (DBUS_SESSION_BUS_ADDRESS is not usable)"));
        fix(QStringLiteral("Run this inside your desktop session, where the session bus is reachable."));
        return report;
    }

    line(QStringLiteral("Applet"), facts.applet ? QStringLiteral("running \u2014 %1").arg(*facts.applet)
                                                : QStringLiteral("not running"));
    if (facts.applet) {
        if (!facts.lastFailureTold) {
            line(QStringLiteral("Last failure"), QStringLiteral("not told by this version of the applet"));
        } else if (!facts.lastFailure) {
            line(QStringLiteral("Last failure"), QStringLiteral("none since the applet started"));
        } else {
            const auto &failure = *facts.lastFailure;
            line(QStringLiteral("Last failure"),
                 QStringLiteral("%1, %2%3")
                     .arg(describe(DeliveryFailureNote{failure.kind, failure.reason, failure.statusCode}),
                          timeAgo(failure.secondsAgo),
                          failure.recovered ? QStringLiteral(", recovered") : QString()));
        }
    }

    if (facts.server.isEmpty()) {
        line(QStringLiteral("Notification server"), QStringLiteral("none answers"));
        fix(startNotificationServiceFix);
    } else {
        line(QStringLiteral("Notification server"),
             QStringLiteral("%1 %2 (%3); capabilities: %4")
                 .arg(facts.server, facts.serverVersion, facts.serverVendor,
                      facts.capabilities.isEmpty() ? QStringLiteral("none") : facts.capabilities.join(u", ")));
    }

    QString tray = !facts.trayHost   ? QStringLiteral("no StatusNotifierItem watcher")
                   : !*facts.trayHost ? QStringLiteral("none registered")
                                      : QStringLiteral("registered");
    if (facts.applet && facts.trayHost)
        tray += facts.trayItem ? QStringLiteral(", showing the applet's icon")
                               : QStringLiteral(", without the applet's icon");
    line(QStringLiteral("Tray host"), tray);

    const auto connectFix = QStringLiteral("Connect this computer to your Ombrix account: ombrix-notifications --connect");
    if (facts.wallet) {
        const auto &wallet = *facts.wallet;
        QString keyring;
        if (!wallet.answers) {
            keyring = QStringLiteral("KWallet, %1 is not answering").arg(wallet.daemon);
            fix(QStringLiteral("The keyring is not answering: try again in a moment, or log out and in again."));
        } else if (!wallet.enabled) {
            keyring = QStringLiteral("KWallet, disabled");
            fix(QStringLiteral("Enable KWallet in System Settings (KDE Wallet), then log out and in again."));
        } else if (!wallet.walletExists) {
            keyring = QStringLiteral("KWallet, no wallet yet; no receiver item");
            fix(connectFix);
        } else {
            keyring = wallet.running ? QStringLiteral("KWallet, wallet %1 %2")
                                           .arg(wallet.wallet, wallet.open ? QStringLiteral("open")
                                                                           : QStringLiteral("closed"))
                                     : QStringLiteral("KWallet, %1 not running; wallet %2 closed")
                                           .arg(wallet.daemon, wallet.wallet);
            keyring += QStringLiteral("; ") + (wallet.item ? itemWords(facts)
                                                           : QStringLiteral("whether the receiver item is there "
                                                                            "cannot be seen"));
            if (!wallet.open)
                fix(QStringLiteral("Open your wallet %1: ombrix-notifications --connect asks KWallet to open it "
                                   "(or open it in KWalletManager).")
                        .arg(wallet.wallet));
            if ((wallet.item && !facts.receiverItem) || facts.receiverDamaged || (facts.daysLeft && *facts.daysLeft < 0))
                fix(connectFix);
        }
        line(QStringLiteral("Keyring"), keyring);
    } else if (facts.keyringUnanswered) {
        line(QStringLiteral("Keyring"), QStringLiteral("Secret Service, not answering"));
        fix(QStringLiteral("The keyring is not answering: try again in a moment, or log out and in again."));
    } else if (!facts.keyringReachable) {
        line(QStringLiteral("Keyring"), QStringLiteral("Secret Service, not reachable"));
        fix(QStringLiteral("Start a Secret Service keyring (for example gnome-keyring or KeePassXC) in your session."));
    } else {
        QString keyring = facts.keyringLocked ? QStringLiteral("Secret Service, locked")
                                              : QStringLiteral("Secret Service, unlocked");
        keyring += QStringLiteral("; ") + itemWords(facts);
        line(QStringLiteral("Keyring"), keyring);
        if (facts.keyringLocked)
            fix(QStringLiteral("Unlock your keyring (for example in your keyring manager, or by logging in again)."));
        if ((!facts.receiverItem && !facts.receiverHidden) || facts.receiverDamaged ||
            (facts.daysLeft && *facts.daysLeft < 0))
            fix(connectFix);
    }

    if (facts.ledgerPath.isEmpty()) {
        line(QStringLiteral("Ledger"), QStringLiteral("its folder cannot be used"));
        fix(QStringLiteral("Make the data folder ($XDG_DATA_HOME, normally ~/.local/share) writable."));
    } else if (!facts.ledgerExists) {
        line(QStringLiteral("Ledger"), QStringLiteral("%1 (nothing delivered yet)").arg(facts.ledgerPath));
    } else if (facts.ledgerDamaged) {
        line(QStringLiteral("Ledger"), QStringLiteral("%1 (damaged)").arg(facts.ledgerPath));
        fix(QStringLiteral("Move the damaged ledger aside: mv %1 %2")
                .arg(shellQuoted(facts.ledgerPath), shellQuoted(facts.ledgerPath + QStringLiteral(".damaged"))));
    } else {
        line(QStringLiteral("Ledger"),
             QStringLiteral("%1 (%2 entr%3)")
                 .arg(facts.ledgerPath)
                 .arg(facts.ledgerEntries)
                 .arg(facts.ledgerEntries == 1 ? QStringLiteral("y") : QStringLiteral("ies")));
    }

    if (!facts.applet)
        fix(QStringLiteral("Start the applet: ombrix-notifications"));
    else if (*facts.applet != OmbrixAppletDelivery::connectedText)
        fix(fixForStatus(*facts.applet).replace(QStringLiteral("%1"), facts.host));
    // Least of all: notifications come without the icon, but the menu is missing.
    if (facts.applet && facts.trayHost.value_or(false) && !facts.trayItem)
        fix(QStringLiteral("Restart the applet to show its icon in the tray (ombrix-notifications opens its "
                           "window, which has Quit)."));
    return report;
}

QCoro::Task<AccountForgetting> forgetAccount(NotificationCenter &center, InteractionStore &interactions,
                                             AppIdentity identity, ReceiverItemStore &store, FileWriter *writer,
                                             CancellationToken token) {
    // The item first: while it stays, so does everything it delivered.
    auto removing = store.remove(token);
    const auto removed = co_await removing;
    if (removed == ItemStatus::locked)
        co_return AccountForgetting::locked;
    if (removed == ItemStatus::failed)
        co_return AccountForgetting::failed;
    if (removed == ItemStatus::unanswered)
        co_return AccountForgetting::uncertain;
    // Gone for good: the clearing is finished whoever still waits for it.
    NotificationDeliveryPresenter presenter(center, interactions, std::move(identity), QString(), nullptr, writer);
    auto clearing = presenter.clear({});
    co_await clearing;
    co_return AccountForgetting::forgotten;
}

QCoro::Task<int> runStatus(AppIdentity identity, KeyringChoice choice, CancellationToken token) {
    SessionKeyring keyring(QDBusConnection::sessionBus(), identity, std::move(choice));
    SystemClock clock;
    auto gathering = gatherStatus(identity, QDBusConnection::sessionBus(), keyring, clock, token);
    const auto facts = co_await gathering;
    const auto report = describeStatus(facts);
    for (const auto &line : report.lines)
        std::printf("%s\n", qUtf8Printable(line));
    if (report.fix.isEmpty()) {
        std::printf("Everything needed to receive notifications is in place.\n");
        co_return 0;
    }
    std::printf("To fix: %s\n", qUtf8Printable(report.fix));
    co_return 1;
}

QCoro::Task<int> runDisconnect(AppIdentity identity, KeyringChoice choice, CancellationToken token) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fputs("ombrix-notifications: no session bus: run this inside your desktop session\n", stderr);
        co_return 1;
    }
    const auto keptLocked = [] { std::fprintf(stderr, "%s\n", qUtf8Printable(unlockToForgetText)); };

    // The running copy, when there is one, does it itself: it stops delivery first.
    SingleInstance instance(identity.applicationID);
    if (instance.claim() == SingleInstance::Role::secondary) {
        auto call = QDBusMessage::createMethodCall(identity.applicationID, SingleInstance::objectPath,
                                                   SingleInstance::interfaceName, QStringLiteral("Disconnect"));
        // The answer may wait on the keyring's prompt, which the person may take
        // minutes to answer: no D-Bus time-out cuts it short.
        auto asking = dbus::call(bus, call, token, nullptr, {}, dbus::noTimeout);
        const auto reply = co_await asking;
        if (answered(reply)) {
            std::printf("The running applet forgot the Ombrix account on this computer.\n");
            co_return 0;
        }
        if (reply.errorName() == SingleInstance::keyringLockedError) {
            keptLocked();
            co_return 1;
        }
        if (reply.errorName() == SingleInstance::keyringUncertainError) {
            std::fprintf(stderr, "%s\n", qUtf8Printable(mayBeRemovedText));
            co_return 1;
        }
        if (reply.errorName() != QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")) {
            std::fprintf(stderr, "ombrix-notifications: the running applet could not forget the account: %s\n",
                         qUtf8Printable(reply.errorMessage()));
            co_return 1;
        }
        // It ended meanwhile: do it here.
        if (instance.claim() == SingleInstance::Role::secondary) {
            std::fputs("ombrix-notifications: another copy started meanwhile; try again\n", stderr);
            co_return 1;
        }
    }

    // No copy runs: this process holds the name meanwhile, so none starts.
    DesktopNotifications notifications(bus, identity);
    SessionKeyring keyring(bus, identity, std::move(choice));
    auto forgetting = forgetAccount(notifications.center, notifications.interactions, identity, keyring.store(),
                                    &notifications.writer, token);
    switch (co_await forgetting) {
    case AccountForgetting::forgotten:
        break;
    case AccountForgetting::locked:
        keptLocked();
        co_return 1;
    case AccountForgetting::failed:
        std::fputs("ombrix-notifications: the receiver item could not be removed from the keyring\n", stderr);
        co_return 1;
    case AccountForgetting::uncertain:
        std::fprintf(stderr, "%s\n", qUtf8Printable(mayBeRemovedText));
        co_return 1;
    }
    std::printf("The Ombrix account is forgotten on this computer.\n");
    co_return 0;
}

} // namespace ombrix::support
