// fake-kwallet: a stand-in kwalletd (org.kde.kwalletd5, interface
// org.kde.KWallet) on the session bus, for tests of the applet on a Plasma
// session: a real kwalletd's dialogs need a display and a person.
//
// One wallet ("kdewallet", the network wallet), absent, closed or open, and
// KWallet enabled or not. Implemented, as far as the applet uses them:
// isEnabled, networkWallet, wallets, isOpen(s), isOpen(i), open (a closed or
// absent wallet shows "the dialog", answered as set below; an absent wallet is
// made by it, and its file written where kwalletd keeps it), entryType,
// hasEntry, readEntry, readPassword, writeEntry (both), removeEntry, sync
// (counted, no answer), keyDoesNotExist; the signals walletOpened, walletClosed, walletCreated,
// folderUpdated and folderListUpdated. A handle is good until the wallet closes or the application's
// session is dropped (KWalletManager's "Disconnect"); like kwalletd, a bad handle
// reads as "no entry", and isOpen(i) asks only whether the wallet is still open.
// Everything else answers UnknownMethod.
//
// Control interface com.quorvanta.ombrix.FakeKWallet (/control): SetOpen(b)
// (as PAM or a person in KWalletManager would); SetDialogAnswer(s "approve" |
// "dismiss" | "never", u delay in ms); RemoveFolder(s) (folderListUpdated only, as
// kwalletd tells a folder deleted); DropSessions() (as KWalletManager's
// "Disconnect": the wallet stays open, no signal); SetRemoveDelay(u ms) (removeEntry
// answers that much later); AddEntry(s folder, s key, ay value, i type);
// Entry(s folder, s key) -> ay; EntryCount() -> u; DialogsShown() -> u;
// Syncs() -> u.
// Options: --wallet absent|closed|open, --disabled, --dialog ANSWER,
// --started-file PATH (a line is added to PATH at every
// start, so that a test sees whether the bus started it). Prints "ready" once
// it owns its name.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QSet>
#include <QStandardPaths>
#include <QTimer>

#include <cstdio>

namespace {

const QString interfaceName = QStringLiteral("org.kde.KWallet");
const QString walletName = QStringLiteral("kdewallet");

struct StoredEntry {
    int type = 2; // Stream
    QByteArray value;
};

class Wallet final : public QDBusVirtualObject {
public:
    enum class State { absent, closed, open };
    State state = State::closed;
    bool enabled = true;
    QString dialogAnswer = QStringLiteral("approve");
    uint dialogDelay = 0;
    uint removeDelay = 0;
    uint dialogsShown = 0;
    uint syncs = 0;
    QMap<QString, QMap<QString, StoredEntry>> folders;

    Wallet(QDBusConnection bus, QString path) : m_bus(std::move(bus)), m_path(std::move(path)) {}

    QString introspect(const QString &) const override { return {}; }

    static QString walletFile() {
        return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
            .filePath(QStringLiteral("kwalletd/") + walletName + QStringLiteral(".kwl"));
    }
    void writeWalletFile() {
        QDir().mkpath(QFileInfo(walletFile()).absolutePath());
        QFile file(walletFile());
        if (file.open(QIODevice::WriteOnly))
            file.write("fake");
    }

    void setOpen(bool open) {
        if (state == State::absent)
            return;
        const auto next = open ? State::open : State::closed;
        if (next == state)
            return;
        state = next;
        if (!open) {
            m_handles.clear();
            m_issued.clear();
        }
        signal(open ? QStringLiteral("walletOpened") : QStringLiteral("walletClosed"), {walletName});
    }

    void dropSessions() { m_handles.clear(); }
    void removeFolder(const QString &folder) {
        folders.remove(folder);
        signal(QStringLiteral("folderListUpdated"), {walletName});
    }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        if (message.type() != QDBusMessage::MethodCallMessage || message.interface() != interfaceName) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                                     QStringLiteral("not implemented by the fake")));
            return true;
        }
        const auto member = message.member();
        const auto signature = message.signature();
        const auto arguments = message.arguments();
        const auto reply = [&](const QVariant &value) { connection.send(message.createReply(value)); };
        const auto valid = [&](int handle) { return state == State::open && m_handles.contains(handle); };
        if (member == QLatin1String("isEnabled"))
            reply(enabled);
        else if (member == QLatin1String("networkWallet") || member == QLatin1String("localWallet"))
            reply(walletName);
        else if (member == QLatin1String("wallets"))
            reply(state == State::absent ? QStringList() : QStringList{walletName});
        else if (member == QLatin1String("isOpen") && signature == QLatin1String("s"))
            reply(arguments.at(0).toString() == walletName && state == State::open);
        else if (member == QLatin1String("isOpen") && signature == QLatin1String("i"))
            reply(state == State::open && m_issued.contains(arguments.at(0).toInt()));
        else if (member == QLatin1String("open") && signature == QLatin1String("sxs"))
            open(message, connection);
        else if (member == QLatin1String("keyDoesNotExist") && signature == QLatin1String("sss"))
            reply(state == State::absent || !folders.value(arguments.at(1).toString()).contains(arguments.at(2).toString()));
        else if ((member == QLatin1String("entryType") || member == QLatin1String("hasEntry") ||
                  member == QLatin1String("readEntry") || member == QLatin1String("readPassword")) &&
                 signature == QLatin1String("isss")) {
            const bool good = valid(arguments.at(0).toInt());
            const auto folder = arguments.at(1).toString();
            const auto key = arguments.at(2).toString();
            const bool has = good && folders.value(folder).contains(key);
            const auto entry = folders.value(folder).value(key);
            if (member == QLatin1String("entryType"))
                reply(has ? entry.type : 0);
            else if (member == QLatin1String("hasEntry"))
                reply(has);
            else if (member == QLatin1String("readEntry"))
                reply(has ? entry.value : QByteArray());
            else
                reply(has ? QString::fromUtf8(entry.value) : QString());
        } else if (member == QLatin1String("writeEntry") &&
                   (signature == QLatin1String("issays") || signature == QLatin1String("issayis"))) {
            if (!valid(arguments.at(0).toInt())) {
                reply(-1);
                return true;
            }
            const auto folder = arguments.at(1).toString();
            StoredEntry entry{signature == QLatin1String("issayis") ? arguments.at(4).toInt() : 2, arguments.at(3).toByteArray()};
            folders[folder][arguments.at(2).toString()] = entry;
            signal(QStringLiteral("folderUpdated"), {walletName, folder});
            reply(0);
        } else if (member == QLatin1String("sync") && signature == QLatin1String("is")) {
            ++syncs; // kwalletd's sync has no answer
        } else if (member == QLatin1String("removeEntry") && signature == QLatin1String("isss")) {
            const int handle = arguments.at(0).toInt();
            const auto folder = arguments.at(1).toString();
            const auto key = arguments.at(2).toString();
            message.setDelayedReply(true);
            QTimer::singleShot(removeDelay, Qt::PreciseTimer, [this, message, connection, handle, folder, key] {
                if (!(state == State::open && m_handles.contains(handle))) {
                    connection.send(message.createReply(-1));
                    return;
                }
                folders[folder].remove(key);
                signal(QStringLiteral("folderUpdated"), {walletName, folder});
                connection.send(message.createReply(0));
            });
        } else {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                                     QStringLiteral("not implemented by the fake")));
        }
        return true;
    }

private:
    void open(const QDBusMessage &message, const QDBusConnection &connection) {
        if (!enabled || message.arguments().at(0).toString() != walletName) {
            connection.send(message.createReply(-1));
            return;
        }
        if (state == State::open) {
            connection.send(message.createReply(newHandle()));
            return;
        }
        // The password dialog, or the first-use wizard for a wallet not made yet.
        ++dialogsShown;
        message.setDelayedReply(true);
        if (dialogAnswer == QLatin1String("never"))
            return;
        const bool approve = dialogAnswer == QLatin1String("approve");
        QTimer::singleShot(dialogDelay, Qt::PreciseTimer, [this, message, connection, approve] {
            if (!approve) {
                connection.send(message.createReply(-1));
                return;
            }
            if (state == State::absent) {
                state = State::closed;
                writeWalletFile();
                signal(QStringLiteral("walletCreated"), {walletName});
            }
            setOpen(true);
            connection.send(message.createReply(newHandle()));
        });
    }

    int newHandle() {
        m_handles.insert(++m_lastHandle);
        m_issued.insert(m_lastHandle);
        return m_lastHandle;
    }

    void signal(const QString &name, const QVariantList &arguments) {
        auto message = QDBusMessage::createSignal(m_path, interfaceName, name);
        message.setArguments(arguments);
        m_bus.send(message);
    }

    QDBusConnection m_bus;
    QString m_path;
    // The handles with a session, and every handle handed out while the wallet is open.
    QSet<int> m_handles;
    QSet<int> m_issued;
    int m_lastHandle = 0;
};

class Control final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.quorvanta.ombrix.FakeKWallet")

public:
    explicit Control(Wallet *wallet) : m_wallet(wallet) {}

public Q_SLOTS:
    void SetOpen(bool open) { m_wallet->setOpen(open); }
    void SetDialogAnswer(const QString &answer, uint delay) {
        m_wallet->dialogAnswer = answer;
        m_wallet->dialogDelay = delay;
    }
    void DropSessions() { m_wallet->dropSessions(); }
    // As KWalletManager's deletion of a folder: kwalletd tells only folderListUpdated.
    void RemoveFolder(const QString &folder) { m_wallet->removeFolder(folder); }
    void SetRemoveDelay(uint delay) { m_wallet->removeDelay = delay; }
    void AddEntry(const QString &folder, const QString &key, const QByteArray &value, int type) {
        m_wallet->folders[folder][key] = StoredEntry{type, value};
    }
    QByteArray Entry(const QString &folder, const QString &key) { return m_wallet->folders.value(folder).value(key).value; }
    uint EntryCount() {
        uint count = 0;
        for (const auto &folder : std::as_const(m_wallet->folders))
            count += uint(folder.size());
        return count;
    }
    uint DialogsShown() { return m_wallet->dialogsShown; }
    uint Syncs() { return m_wallet->syncs; }

private:
    Wallet *m_wallet;
};

QString option(const QStringList &arguments, const QString &name) {
    const auto at = arguments.indexOf(name);
    return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1) : QString();
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication application(argc, argv);
    const auto arguments = application.arguments();
    const auto startedFile = option(arguments, QStringLiteral("--started-file"));
    if (!startedFile.isEmpty()) {
        QFile file(startedFile);
        if (file.open(QIODevice::Append))
            file.write("started\n");
    }
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fputs("fake-kwallet: no session bus\n", stderr);
        return 1;
    }
    const auto daemon = QStringLiteral("kwalletd5");
    const auto path = QStringLiteral("/modules/") + daemon;
    Wallet wallet(bus, path);
    const auto state = option(arguments, QStringLiteral("--wallet"));
    wallet.state = state == QLatin1String("absent") ? Wallet::State::absent
                   : state == QLatin1String("open") ? Wallet::State::open
                                                    : Wallet::State::closed;
    if (wallet.state != Wallet::State::absent)
        wallet.writeWalletFile();
    wallet.enabled = !arguments.contains(QStringLiteral("--disabled"));
    if (const auto answer = option(arguments, QStringLiteral("--dialog")); !answer.isEmpty())
        wallet.dialogAnswer = answer;
    Control control(&wallet);
    if (!bus.registerVirtualObject(path, &wallet) ||
        !bus.registerObject(QStringLiteral("/control"), &control, QDBusConnection::ExportAllSlots)) {
        std::fputs("fake-kwallet: could not register its objects\n", stderr);
        return 1;
    }
    if (!bus.registerService(QStringLiteral("org.kde.") + daemon)) {
        std::fputs("fake-kwallet: its name is taken\n", stderr);
        return 1;
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    return application.exec();
}

#include "main.moc"
