#include "credentials/KWalletKeyring.h"

#include "core/DBusCall.h"
#include "core/Errors.h"

#include <QDBusServiceWatcher>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace ombrix {

namespace kwallet {

Configuration readConfiguration() {
    Configuration configuration;
    const auto folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    QSettings file(QDir(folder).filePath(QStringLiteral("kwalletrc")), QSettings::IniFormat);
    file.beginGroup(QStringLiteral("Wallet"));
    // As KDE reads a flag (an administrator's locked "Enabled[$i]" included): any
    // case of false, off, no or 0 turns it off; anything else leaves it on.
    for (const auto &key : {QStringLiteral("Enabled"), QStringLiteral("Enabled[$i]")}) {
        const auto value = file.value(key).toString().trimmed().toLower();
        if (value == QLatin1String("false") || value == QLatin1String("off") || value == QLatin1String("no") ||
            value == QLatin1String("0"))
            configuration.enabled = false;
    }
    configuration.wallet = file.value(QStringLiteral("Default Wallet")).toString();
    if (configuration.wallet.isEmpty())
        configuration.wallet = QStringLiteral("kdewallet");
    return configuration;
}

QString walletFile(const QString &wallet) {
    const auto data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return QDir(data).filePath(QStringLiteral("kwalletd/") + wallet + QStringLiteral(".kwl"));
}

} // namespace kwallet

namespace {

const QString busService = QStringLiteral("org.freedesktop.DBus");
const QString busPath = QStringLiteral("/org/freedesktop/DBus");

bool answered(const QDBusMessage &reply) {
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
}

} // namespace

KWalletKeyring::KWalletKeyring(QDBusConnection bus, kwallet::Daemon daemon, QString folder, QString appName,
                               QString wallet, QObject *parent)
    : QObject(parent),
      m_bus(std::move(bus)),
      m_daemon(std::move(daemon)),
      m_folder(std::move(folder)),
      m_appName(std::move(appName)),
      m_wallet(std::move(wallet)) {
    if (!m_bus.isConnected())
        return;
    // NameOwnerChanged only: watching a name never starts its owner.
    m_watcher = new QDBusServiceWatcher(m_daemon.service, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] {
        forgetHandle();
        itemsChanged();
        changed();
    });
    const auto &interface = kwallet::interfaceName;
    m_bus.connect(m_daemon.service, m_daemon.path, interface, QStringLiteral("walletOpened"),
                  QStringLiteral("s"), this, SLOT(onWalletChanged(QString)));
    m_bus.connect(m_daemon.service, m_daemon.path, interface, QStringLiteral("walletClosed"),
                  QStringLiteral("s"), this, SLOT(onWalletClosed(QString)));
    m_bus.connect(m_daemon.service, m_daemon.path, interface, QStringLiteral("walletCreated"),
                  QStringLiteral("s"), this, SLOT(onWalletChanged(QString)));
    m_bus.connect(m_daemon.service, m_daemon.path, interface, QStringLiteral("walletDeleted"),
                  QStringLiteral("s"), this, SLOT(onWalletClosed(QString)));
    m_bus.connect(m_daemon.service, m_daemon.path, interface, QStringLiteral("folderUpdated"), this,
                  SLOT(onFolderUpdated(QString, QString)));
    // A folder removed (KWalletManager, or --disconnect's advice) is told only so.
    m_bus.connect(m_daemon.service, m_daemon.path, interface, QStringLiteral("folderListUpdated"),
                  QStringLiteral("s"), this, SLOT(onWalletChanged(QString)));
}

KWalletKeyring::~KWalletKeyring() = default;

void KWalletKeyring::onWalletChanged(const QString &wallet) {
    if (wallet != m_wallet)
        return;
    itemsChanged();
    changed();
}

void KWalletKeyring::onWalletClosed(const QString &wallet) {
    if (wallet != m_wallet)
        return;
    forgetHandle();
    itemsChanged();
    changed();
}

void KWalletKeyring::onFolderUpdated(const QString &wallet, const QString &folder) {
    if (wallet != m_wallet || folder != m_folder)
        return;
    itemsChanged();
    changed();
}

void KWalletKeyring::forgetHandle() { m_handle.reset(); }

QCoro::Task<QDBusMessage> KWalletKeyring::ask(QString method, QVariantList arguments, CancellationToken token,
                                              bool start, int timeout) {
    auto call = QDBusMessage::createMethodCall(m_daemon.service, m_daemon.path, kwallet::interfaceName, method);
    call.setArguments(arguments);
    call.setAutoStartService(start);
    auto calling = dbus::call(m_bus, call, std::move(token), this, {}, timeout);
    co_return co_await calling;
}

void KWalletKeyring::syncToDisk(int wallet) {
    // kwalletd writes a changed wallet to disk a while after the change; a
    // kwalletd ended meanwhile (a session torn down) would lose it. `sync` asks
    // for it now and has no answer.
    auto call = QDBusMessage::createMethodCall(m_daemon.service, m_daemon.path, kwallet::interfaceName,
                                               QStringLiteral("sync"));
    call.setArguments({wallet, m_appName});
    call.setAutoStartService(false);
    m_bus.send(call);
}

QCoro::Task<bool> KWalletKeyring::running(CancellationToken token) {
    auto call = QDBusMessage::createMethodCall(busService, busPath, busService, QStringLiteral("NameHasOwner"));
    call << m_daemon.service;
    auto asking = dbus::call(m_bus, call, std::move(token), this);
    const auto reply = co_await asking;
    co_return answered(reply) && reply.arguments().constFirst().toBool();
}

QCoro::Task<bool> KWalletKeyring::activatable(CancellationToken token) {
    auto call = QDBusMessage::createMethodCall(busService, busPath, busService, QStringLiteral("ListActivatableNames"));
    auto asking = dbus::call(m_bus, call, std::move(token), this);
    const auto reply = co_await asking;
    co_return answered(reply) && reply.arguments().constFirst().toStringList().contains(m_daemon.service);
}

QCoro::Task<KWalletKeyring::Access> KWalletKeyring::access(CancellationToken token) {
    if (!m_bus.isConnected())
        co_return Access::notRunning;
    auto checking = running(token);
    if (!co_await checking)
        co_return QFileInfo::exists(kwallet::walletFile(m_wallet)) ? Access::notRunning : Access::noWallet;
    auto asking = ask(QStringLiteral("isEnabled"), {}, token);
    const auto enabled = co_await asking;
    if (dbus::timedOut(enabled))
        co_return Access::unresponsive;
    if (!answered(enabled))
        co_return Access::notRunning; // it left meanwhile
    if (!enabled.arguments().constFirst().toBool())
        co_return Access::disabled;
    auto naming = ask(QStringLiteral("networkWallet"), {}, token);
    const auto name = co_await naming;
    if (dbus::timedOut(name))
        co_return Access::unresponsive;
    if (answered(name) && !name.arguments().constFirst().toString().isEmpty())
        m_wallet = name.arguments().constFirst().toString();
    auto listing = ask(QStringLiteral("wallets"), {}, token);
    const auto wallets = co_await listing;
    if (dbus::timedOut(wallets))
        co_return Access::unresponsive;
    if (!answered(wallets))
        co_return Access::notRunning;
    if (!wallets.arguments().constFirst().toStringList().contains(m_wallet))
        co_return Access::noWallet;
    auto opening = ask(QStringLiteral("isOpen"), {m_wallet}, token);
    const auto open = co_await opening;
    if (dbus::timedOut(open))
        co_return Access::unresponsive;
    co_return answered(open) && open.arguments().constFirst().toBool() ? Access::open : Access::closed;
}

QCoro::Task<KeyringState> KWalletKeyring::check(CancellationToken token) {
    auto asking = access(token);
    switch (co_await asking) {
    case Access::open:
        co_return KeyringState::available;
    case Access::noWallet:
        co_return KeyringState::empty;
    case Access::closed:
        co_return KeyringState::locked;
    case Access::notRunning: {
        // Waiting for PAM or the person to open it: locked, when it can come.
        auto finding = activatable(token);
        co_return co_await finding ? KeyringState::locked : KeyringState::absent;
    }
    case Access::disabled:
        co_return KeyringState::absent;
    case Access::unresponsive:
        co_return KeyringState::unresponsive;
    }
    co_return KeyringState::absent;
}

QCoro::Task<bool> KWalletKeyring::unlock(CancellationToken token) {
    if (!m_bus.isConnected())
        co_return false;
    // The person asked: kwalletd may be started, and may show its dialog or
    // its first-use wizard, for as long as the person takes.
    auto naming = ask(QStringLiteral("networkWallet"), {}, token, true);
    const auto name = co_await naming;
    if (!answered(name))
        co_return false;
    if (!name.arguments().constFirst().toString().isEmpty())
        m_wallet = name.arguments().constFirst().toString();
    auto opening = ask(QStringLiteral("open"), {m_wallet, qlonglong(0), m_appName}, token, true, dbus::noTimeout);
    const auto opened = co_await opening;
    if (!answered(opened))
        co_return false;
    const int handle = opened.arguments().constFirst().toInt();
    if (handle < 0)
        co_return false;
    m_handle = handle;
    co_return true;
}

QCoro::Task<std::optional<int>> KWalletKeyring::handle(CancellationToken token) {
    auto asking = access(token);
    const auto state = co_await asking;
    if (state != Access::open)
        co_return std::nullopt;
    if (m_handle) {
        auto checking = handleValid(*m_handle, token);
        if (co_await checking)
            co_return m_handle;
        m_handle.reset();
    }
    // Open already: kwalletd hands out a handle without a dialog.
    auto opening = ask(QStringLiteral("open"), {m_wallet, qlonglong(0), m_appName}, token);
    const auto opened = co_await opening;
    if (!answered(opened) || opened.arguments().constFirst().toInt() < 0)
        co_return std::nullopt;
    m_handle = opened.arguments().constFirst().toInt();
    co_return m_handle;
}

QCoro::Task<bool> KWalletKeyring::handleValid(int handle, CancellationToken token) {
    auto asking = ask(QStringLiteral("isOpen"), {handle}, std::move(token));
    const auto open = co_await asking;
    co_return answered(open) && open.arguments().constFirst().toBool();
}

QCoro::Task<std::optional<int>> KWalletKeyring::entryType(int handle, CancellationToken token) {
    auto asking = ask(QStringLiteral("entryType"), {handle, m_folder, QString::fromLatin1(receiverItemAccount), m_appName},
                      token);
    const auto type = co_await asking;
    if (!answered(type))
        co_return std::nullopt;
    const int value = type.arguments().constFirst().toInt();
    if (value == kwallet::unknownEntry) {
        // Also the answer to a handle that is no longer good: the wallet closed, or
        // this application's session was dropped (KWalletManager's "Disconnect")
        // with the wallet left open. Asked by name, which needs neither.
        auto asking = ask(QStringLiteral("keyDoesNotExist"), {m_wallet, m_folder, QString::fromLatin1(receiverItemAccount)},
                          token);
        const auto absent = co_await asking;
        if (!answered(absent) || !absent.arguments().constFirst().toBool()) {
            forgetHandle();
            co_return std::nullopt;
        }
    }
    co_return value;
}

QCoro::Task<std::optional<QByteArray>> KWalletKeyring::read(CancellationToken token) {
    auto asking = access(token);
    const auto state = co_await asking;
    if (state == Access::noWallet)
        co_return std::nullopt;
    if (state == Access::unresponsive)
        throw PlatformError(0, QStringLiteral("KWallet is not answering"));
    auto opening = handle(token);
    const auto wallet = co_await opening;
    if (!wallet)
        throw PlatformError(0, QStringLiteral("the wallet is closed or KWallet is not available"));
    auto typing = entryType(*wallet, token);
    const auto type = co_await typing;
    if (!type)
        throw PlatformError(0, QStringLiteral("the wallet closed while it was read"));
    // A Map entry is not one of ours (QtKeychain too says "not found").
    if (*type == kwallet::unknownEntry || *type == kwallet::mapEntry)
        co_return std::nullopt;
    const auto method = *type == kwallet::passwordEntry ? QStringLiteral("readPassword") : QStringLiteral("readEntry");
    auto reading = ask(method, {*wallet, m_folder, QString::fromLatin1(receiverItemAccount), m_appName}, token);
    const auto value = co_await reading;
    if (dbus::timedOut(value))
        throw PlatformError(0, QStringLiteral("KWallet is not answering"));
    auto checking = handleValid(*wallet, token);
    if (!answered(value) || !co_await checking)
        throw PlatformError(0, QStringLiteral("KWallet could not read the receiver item"));
    const auto data = value.arguments().constFirst();
    co_return *type == kwallet::passwordEntry ? data.toString().toUtf8() : data.toByteArray();
}

QCoro::Task<ItemStatus> KWalletKeyring::write(bool create, QByteArray data, CancellationToken token) {
    auto opening = handle(token);
    const auto wallet = co_await opening;
    if (!wallet)
        co_return ItemStatus::failed;
    auto typing = entryType(*wallet, token);
    const auto type = co_await typing;
    if (!type)
        co_return ItemStatus::failed;
    const bool exists = *type != kwallet::unknownEntry;
    if (exists != !create)
        co_return create ? ItemStatus::failed : ItemStatus::notFound;
    const auto key = QString::fromLatin1(receiverItemAccount);
    // Stored as a Stream entry, exactly as given (QtKeychain's binary data).
    auto writing = ask(QStringLiteral("writeEntry"), {*wallet, m_folder, key, data, m_appName}, token);
    const auto written = co_await writing;
    if (!answered(written) || written.arguments().constFirst().toInt() != 0)
        co_return ItemStatus::failed;
    syncToDisk(*wallet);
    // kwalletd says 0 without checking what it wrote: read it back.
    auto retyping = entryType(*wallet, token);
    const auto after = co_await retyping;
    if (after != kwallet::streamEntry)
        co_return ItemStatus::failed;
    auto reading = ask(QStringLiteral("readEntry"), {*wallet, m_folder, key, m_appName}, token);
    const auto value = co_await reading;
    co_return answered(value) && value.arguments().constFirst().toByteArray() == data ? ItemStatus::found
                                                                                       : ItemStatus::failed;
}

QCoro::Task<ItemStatus> KWalletKeyring::update(QByteArray data, CancellationToken token) {
    auto asking = access(token);
    const auto state = co_await asking;
    if (state == Access::noWallet)
        co_return ItemStatus::notFound;
    auto writing = write(false, std::move(data), std::move(token));
    co_return co_await writing;
}

QCoro::Task<ItemStatus> KWalletKeyring::add(QByteArray data, CancellationToken token) {
    auto writing = write(true, std::move(data), std::move(token));
    co_return co_await writing;
}

QCoro::Task<ItemStatus> KWalletKeyring::probe(CancellationToken token) {
    auto asking = access(token);
    const auto state = co_await asking;
    if (state == Access::noWallet)
        co_return ItemStatus::notFound;
    auto opening = handle(token);
    const auto wallet = co_await opening;
    if (!wallet)
        co_return ItemStatus::failed;
    auto typing = entryType(*wallet, token);
    const auto type = co_await typing;
    if (!type)
        co_return ItemStatus::failed;
    co_return *type == kwallet::unknownEntry || *type == kwallet::mapEntry ? ItemStatus::notFound : ItemStatus::found;
}

QCoro::Task<ItemStatus> KWalletKeyring::remove(CancellationToken token) {
    auto asking = access(token);
    const auto state = co_await asking;
    if (state == Access::noWallet)
        co_return ItemStatus::notFound; // nothing was ever stored
    if (state == Access::disabled || state == Access::unresponsive)
        co_return ItemStatus::failed;
    if (state != Access::open) {
        // The person asked: the wallet's dialog.
        auto unlocking = unlock(token);
        const bool unlocked = co_await unlocking;
        if (!unlocked)
            co_return ItemStatus::locked;
    }
    auto opening = handle(token);
    const auto wallet = co_await opening;
    if (!wallet)
        co_return ItemStatus::locked;
    auto typing = entryType(*wallet, token);
    const auto type = co_await typing;
    if (!type)
        co_return ItemStatus::failed;
    if (*type == kwallet::unknownEntry)
        co_return ItemStatus::notFound;
    auto removing = removeEntry(*wallet, token);
    const auto removed = co_await removing;
    if (removed == ItemStatus::found)
        syncToDisk(*wallet);
    if (removed != ItemStatus::found || token.isCancelled())
        co_return removed;
    // Read back: gone only when kwalletd no longer has it. A caller that gives
    // up meanwhile has the answer to the removal.
    auto checking = readBack(token);
    co_return co_await checking;
}

QCoro::Task<ItemStatus> KWalletKeyring::removeEntry(int wallet, CancellationToken token) {
    token.throwIfCancelled();
    // Once sent, the removal may happen whatever becomes of this wait: the
    // answer, when it comes, is kept even for a caller that gave up.
    auto removed = std::make_shared<std::optional<bool>>();
    auto call = QDBusMessage::createMethodCall(m_daemon.service, m_daemon.path, kwallet::interfaceName,
                                               QStringLiteral("removeEntry"));
    call.setArguments({wallet, m_folder, QString::fromLatin1(receiverItemAccount), m_appName});
    call.setAutoStartService(false);
    bool cancelled = false;
    QDBusMessage answer;
    try {
        auto removing = dbus::call(m_bus, call, token, this, [removed](const QDBusMessage &reply) {
            *removed = answered(reply) && reply.arguments().constFirst().toInt() == 0;
        });
        answer = co_await removing;
    } catch (const CancellationError &) {
        cancelled = true;
    }
    if (cancelled) {
        if (!removed->has_value())
            co_return ItemStatus::unanswered;
        co_return **removed ? ItemStatus::found : ItemStatus::failed;
    }
    const bool done = answered(answer) && answer.arguments().constFirst().toInt() == 0;
    co_return done ? ItemStatus::found : ItemStatus::failed;
}

QCoro::Task<ItemStatus> KWalletKeyring::readBack(CancellationToken token) {
    // Asked by name: "no entry" through a handle is also the answer to one that is no good.
    QDBusMessage left;
    try {
        auto checking = ask(QStringLiteral("keyDoesNotExist"),
                            {m_wallet, m_folder, QString::fromLatin1(receiverItemAccount)}, token);
        left = co_await checking;
    } catch (const CancellationError &) {
        co_return ItemStatus::found; // the removal was answered: that answer stands
    }
    co_return answered(left) && left.arguments().constFirst().toBool() ? ItemStatus::found : ItemStatus::failed;
}

QCoro::Task<KWalletKeyring::Facts> KWalletKeyring::facts(CancellationToken token) {
    Facts facts;
    facts.daemon = m_daemon.name();
    auto asking = access(token);
    const auto state = co_await asking;
    facts.wallet = m_wallet;
    facts.running = state != Access::notRunning && state != Access::noWallet;
    if (state == Access::noWallet) {
        auto checking = running(token);
        facts.running = co_await checking;
    }
    facts.answers = state != Access::unresponsive;
    facts.enabled = state != Access::disabled;
    facts.walletExists = state == Access::open || state == Access::closed || state == Access::notRunning;
    facts.open = state == Access::open;
    if (state == Access::noWallet) {
        facts.item = false;
    } else if (state == Access::open) {
        auto probing = probe(token);
        const auto found = co_await probing;
        if (found != ItemStatus::failed)
            facts.item = found == ItemStatus::found;
    } else if (state == Access::closed) {
        // kwalletd tells whether a key exists in a closed wallet without opening it.
        auto looking = ask(QStringLiteral("keyDoesNotExist"),
                           {m_wallet, m_folder, QString::fromLatin1(receiverItemAccount)}, token);
        const auto missing = co_await looking;
        if (answered(missing))
            facts.item = !missing.arguments().constFirst().toBool();
    }
    co_return facts;
}

} // namespace ombrix
