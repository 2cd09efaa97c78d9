// fake-secret-service: a stand-in Secret Service (org.freedesktop.secrets) on the
// session bus, for tests that need the store's unlock prompt answered: a real
// store's prompt needs a prompter on a display.
//
// One collection ("login", the default alias), whose items are locked and
// unlocked with it. Implemented, as far as the applet uses them:
// - Service: SearchItems, Unlock, Lock, ReadAlias; OpenSession is refused (and
//   counted: each QtKeychain job through libsecret begins with it);
// - the collection (and /aliases/default), items: Properties Get/GetAll of "Locked";
// - Item: Delete (an error while locked);
// - Prompt: Prompt (answered as set below, after the set delay), Dismiss;
// - the signals ItemCreated, ItemDeleted, CollectionChanged, PropertiesChanged
//   and Completed.
// Everything else answers UnknownMethod.
//
// Control interface com.quorvanta.ombrix.FakeSecretService (/control):
// AddItem(a{ss}) -> o; SetLocked(b); SetPromptAnswer(s "approve" | "dismiss" |
// "never", u delay in ms); SetDeleteWorks(b) (false: Delete says yes and keeps
// the item); ItemCount() -> u; PromptsShown() -> u; PromptsDismissed() -> u;
// SessionsAsked() -> u; Searches() -> u; SetHidesLocked(b) (true: SearchItems lists nothing at
// all while the collection is locked, as a locked KeePassXC database does);
// SetLockedAnswered(b) (false: asking for "Locked" gets NoReply, as from a store
// that did not answer in time).
// Options: --locked, --hides-locked, --prompt ANSWER, --prompt-delay MS. Prints "ready" once
// it owns its name.

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMap>
#include <QTimer>

#include <cstdio>

namespace {

using Attributes = QMap<QString, QString>;
using Paths = QList<QDBusObjectPath>;

const QString root = QStringLiteral("/org/freedesktop/secrets");
const QString collection = QStringLiteral("/org/freedesktop/secrets/collection/login");
const QString alias = QStringLiteral("/org/freedesktop/secrets/aliases/default");
const QString serviceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString collectionInterface = QStringLiteral("org.freedesktop.Secret.Collection");
const QString itemInterface = QStringLiteral("org.freedesktop.Secret.Item");
const QString promptInterface = QStringLiteral("org.freedesktop.Secret.Prompt");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

QVariant pathList(const Paths &paths) {
    return QVariant::fromValue(paths);
}

class Store final : public QDBusVirtualObject {
public:
    struct Prompt {
        QString action; // "unlock" or "delete"
        QString item;   // for "delete"
    };

    bool locked = false;
    bool deleteWorks = true;
    bool hidesLocked = false;
    bool lockedAnswered = true;
    QString promptAnswer = QStringLiteral("approve");
    uint promptDelay = 0;
    uint promptsShown = 0;
    uint promptsDismissed = 0;
    uint sessionsAsked = 0;
    uint searches = 0;
    QMap<QString, Attributes> items;

    explicit Store(QDBusConnection bus) : m_bus(std::move(bus)) {}

    QString introspect(const QString &) const override { return {}; }

    QString addItem(const Attributes &attributes) {
        const auto path = collection + QLatin1Char('/') + QString::number(++m_lastItem);
        items.insert(path, attributes);
        signal(collection, collectionInterface, QStringLiteral("ItemCreated"), {QVariant::fromValue(QDBusObjectPath(path))});
        return path;
    }

    void setLocked(bool value) {
        if (locked == value)
            return;
        locked = value;
        signal(collection, propertiesInterface, QStringLiteral("PropertiesChanged"),
               {collectionInterface, QVariantMap{{QStringLiteral("Locked"), locked}}, QStringList()});
        signal(root, serviceInterface, QStringLiteral("CollectionChanged"),
               {QVariant::fromValue(QDBusObjectPath(collection))});
    }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        if (message.type() != QDBusMessage::MethodCallMessage)
            return false;
        const auto path = message.path();
        const auto member = message.member();
        const auto arguments = message.arguments();
        if (message.interface() == propertiesInterface && (path == collection || path == alias || items.contains(path))) {
            if (!lockedAnswered && (member == QLatin1String("GetAll") || member == QLatin1String("Get"))) {
                connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.NoReply"),
                                                         QStringLiteral("no answer in time (the fake)")));
                return true;
            }
            if (member == QLatin1String("GetAll")) {
                connection.send(message.createReply(QVariant::fromValue(QVariantMap{{QStringLiteral("Locked"), locked}})));
                return true;
            }
            if (member == QLatin1String("Get") && arguments.size() == 2
                && arguments.at(1).toString() == QLatin1String("Locked")) {
                connection.send(message.createReply(QVariant::fromValue(QDBusVariant(locked))));
                return true;
            }
        }
        if (path == root && message.interface() == serviceInterface) {
            if (member == QLatin1String("SearchItems") && arguments.size() == 1) {
                ++searches;
                const auto wanted = qdbus_cast<Attributes>(arguments.constFirst());
                Paths found;
                for (auto it = items.cbegin(); it != items.cend(); ++it) {
                    bool matches = true;
                    for (auto want = wanted.cbegin(); want != wanted.cend(); ++want)
                        matches = matches && it.value().value(want.key()) == want.value();
                    if (matches)
                        found.append(QDBusObjectPath(it.key()));
                }
                if (locked && hidesLocked)
                    found.clear();
                connection.send(message.createReply(
                    QVariantList{pathList(locked ? Paths() : found), pathList(locked ? found : Paths())}));
                return true;
            }
            if (member == QLatin1String("Unlock") && arguments.size() == 1) {
                const auto objects = qdbus_cast<Paths>(arguments.constFirst());
                if (!locked) {
                    connection.send(message.createReply(QVariantList{pathList(objects),
                                                                     QVariant::fromValue(QDBusObjectPath(QStringLiteral("/")))}));
                } else {
                    const auto prompt = newPrompt({QStringLiteral("unlock"), {}});
                    connection.send(message.createReply(QVariantList{pathList({}), QVariant::fromValue(QDBusObjectPath(prompt))}));
                }
                return true;
            }
            if (member == QLatin1String("Lock") && arguments.size() == 1) {
                setLocked(true);
                connection.send(message.createReply(QVariantList{pathList(qdbus_cast<Paths>(arguments.constFirst())),
                                                                 QVariant::fromValue(QDBusObjectPath(QStringLiteral("/")))}));
                return true;
            }
            if (member == QLatin1String("OpenSession")) {
                // Every libsecret operation begins here; none is served.
                ++sessionsAsked;
                connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.NotSupported"),
                                                         QStringLiteral("no sessions in the fake")));
                return true;
            }
            if (member == QLatin1String("ReadAlias")) {
                connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(collection))));
                return true;
            }
        }
        if (items.contains(path) && message.interface() == itemInterface && member == QLatin1String("Delete")) {
            if (locked) {
                connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.Secret.Error.IsLocked"),
                                                         QStringLiteral("the item is locked")));
                return true;
            }
            removeItem(path);
            connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(QStringLiteral("/")))));
            return true;
        }
        if (m_prompts.contains(path) && message.interface() == promptInterface) {
            if (member == QLatin1String("Prompt")) {
                ++promptsShown;
                connection.send(message.createReply());
                if (promptAnswer != QLatin1String("never"))
                    QTimer::singleShot(promptDelay, Qt::PreciseTimer, [this, path] { answer(path, promptAnswer == QLatin1String("approve")); });
                return true;
            }
            if (member == QLatin1String("Dismiss")) {
                ++promptsDismissed;
                connection.send(message.createReply());
                answer(path, false);
                return true;
            }
        }
        connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                                 QStringLiteral("not implemented by the fake")));
        return true;
    }

private:
    QString newPrompt(const Prompt &prompt) {
        const auto path = root + QStringLiteral("/prompt/p") + QString::number(++m_lastPrompt);
        m_prompts.insert(path, prompt);
        return path;
    }

    void answer(const QString &path, bool approved) {
        if (!m_prompts.contains(path))
            return;
        const auto prompt = m_prompts.take(path);
        Paths result;
        if (approved && prompt.action == QLatin1String("unlock")) {
            setLocked(false);
            result.append(QDBusObjectPath(collection));
            for (auto it = items.cbegin(); it != items.cend(); ++it)
                result.append(QDBusObjectPath(it.key()));
        }
        signal(path, promptInterface, QStringLiteral("Completed"),
               {!approved, QVariant::fromValue(QDBusVariant(pathList(result)))});
    }

    void removeItem(const QString &path) {
        if (!deleteWorks)
            return;
        items.remove(path);
        signal(collection, collectionInterface, QStringLiteral("ItemDeleted"), {QVariant::fromValue(QDBusObjectPath(path))});
    }

    void signal(const QString &path, const QString &interface, const QString &name, const QVariantList &arguments) {
        auto message = QDBusMessage::createSignal(path, interface, name);
        message.setArguments(arguments);
        m_bus.send(message);
    }

    QDBusConnection m_bus;
    QMap<QString, Prompt> m_prompts;
    int m_lastItem = 0;
    int m_lastPrompt = 0;
};

class Control final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.quorvanta.ombrix.FakeSecretService")

public:
    explicit Control(Store *store) : m_store(store) {}

public Q_SLOTS:
    QDBusObjectPath AddItem(const QMap<QString, QString> &attributes) {
        return QDBusObjectPath(m_store->addItem(attributes));
    }
    void SetLocked(bool locked) { m_store->setLocked(locked); }
    void SetPromptAnswer(const QString &answer, uint delay) {
        m_store->promptAnswer = answer;
        m_store->promptDelay = delay;
    }
    void SetDeleteWorks(bool works) { m_store->deleteWorks = works; }
    void SetHidesLocked(bool hides) { m_store->hidesLocked = hides; }
    void SetLockedAnswered(bool answered) { m_store->lockedAnswered = answered; }
    uint ItemCount() { return uint(m_store->items.size()); }
    uint PromptsShown() { return m_store->promptsShown; }
    uint PromptsDismissed() { return m_store->promptsDismissed; }
    uint SessionsAsked() { return m_store->sessionsAsked; }
    uint Searches() { return m_store->searches; }

private:
    Store *m_store;
};

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication application(argc, argv);
    qDBusRegisterMetaType<Attributes>();
    qDBusRegisterMetaType<Paths>();
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fputs("fake-secret-service: no session bus\n", stderr);
        return 1;
    }
    Store store(bus);
    const auto arguments = application.arguments();
    store.locked = arguments.contains(QStringLiteral("--locked"));
    store.hidesLocked = arguments.contains(QStringLiteral("--hides-locked"));
    if (const auto at = arguments.indexOf(QStringLiteral("--prompt")); at >= 0 && at + 1 < arguments.size())
        store.promptAnswer = arguments.at(at + 1);
    if (const auto at = arguments.indexOf(QStringLiteral("--prompt-delay")); at >= 0 && at + 1 < arguments.size())
        store.promptDelay = arguments.at(at + 1).toUInt();
    Control control(&store);
    if (!bus.registerVirtualObject(root, &store, QDBusConnection::SubPath)
        || !bus.registerObject(QStringLiteral("/control"), &control, QDBusConnection::ExportAllSlots)) {
        std::fputs("fake-secret-service: could not register its objects\n", stderr);
        return 1;
    }
    if (!bus.registerService(QStringLiteral("org.freedesktop.secrets"))) {
        std::fputs("fake-secret-service: org.freedesktop.secrets is taken\n", stderr);
        return 1;
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    return application.exec();
}

#include "main.moc"
