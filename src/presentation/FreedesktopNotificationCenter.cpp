#include "presentation/FreedesktopNotificationCenter.h"

#include "core/AppIdentity.h"
#include "core/Async.h"
#include "core/DBusCall.h"
#include "core/Errors.h"
#include "protocol/Json.h"
#include "presentation/PrivateFiles.h"

#include <QDBusError>
#include <QDBusPendingCall>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSet>

namespace ombrix {

namespace {

const QString launcherInterface = QStringLiteral("com.canonical.Unity.LauncherEntry");
const QString bodyMarkup = QStringLiteral("body-markup");

// The service's text is data: under "body-markup" it must not become markup.
QString escapeMarkup(const QString &text) {
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (c == QLatin1Char('&'))
            escaped += QLatin1String("&amp;");
        else if (c == QLatin1Char('<'))
            escaped += QLatin1String("&lt;");
        else if (c == QLatin1Char('>'))
            escaped += QLatin1String("&gt;");
        else
            escaped += c;
    }
    return escaped;
}

PlatformError busError(const QDBusMessage &reply) {
    return PlatformError(QDBusError(reply).type(), QStringLiteral("the notification server refused a call"));
}

} // namespace

FreedesktopNotificationCenter::FreedesktopNotificationCenter(QDBusConnection bus, QString applicationID,
                                                             QString deliveredListPath, QObject *parent,
                                                             FileWriter *writer)
    : NotificationCenter(parent), m_bus(std::move(bus)), m_applicationID(std::move(applicationID)),
      m_applicationIcon(m_applicationID), m_deliveredListPath(std::move(deliveredListPath)), m_writer(writer) {
    load();
    if (m_bus.isConnected()) {
        m_bus.connect(serviceName, objectPath, interfaceName, QStringLiteral("ActionInvoked"), this,
                      SLOT(onActionInvoked(uint, QString, QDBusMessage)));
        m_bus.connect(serviceName, objectPath, interfaceName, QStringLiteral("NotificationClosed"), this,
                      SLOT(onNotificationClosed(uint, uint, QDBusMessage)));
        m_bus.connect(serviceName, objectPath, interfaceName, QStringLiteral("ActivationToken"), this,
                      SLOT(onActivationToken(uint, QString, QDBusMessage)));
        auto *watcher = new QDBusServiceWatcher(serviceName, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
                &FreedesktopNotificationCenter::onOwnerChanged);
        // Whether the stored ids still mean anything, learnt in the background.
        auto identifying = identifyServer({});
        Q_UNUSED(identifying);
    }
}

FreedesktopNotificationCenter::~FreedesktopNotificationCenter() {
    if (m_writer && !m_deliveredListPath.isEmpty())
        m_writer->settle(m_deliveredListPath);
}

QCoro::Task<QDBusMessage> FreedesktopNotificationCenter::call(QString method, QList<QVariant> arguments,
                                                              CancellationToken token) {
    token.throwIfCancelled();
    if (!m_bus.isConnected())
        throw PlatformError(QDBusError::Disconnected, QStringLiteral("there is no session bus"));
    auto message = QDBusMessage::createMethodCall(serviceName, objectPath, interfaceName, method);
    message.setArguments(arguments);
    auto answer = dbus::call(m_bus, message, token, this);
    QDBusMessage reply = co_await answer;
    if (reply.type() != QDBusMessage::ReplyMessage)
        throw busError(reply);
    co_return reply;
}

QCoro::Task<void> FreedesktopNotificationCenter::identifyServer(CancellationToken token) {
    token.throwIfCancelled();
    if (!m_bus.isConnected())
        throw PlatformError(QDBusError::Disconnected, QStringLiteral("there is no session bus"));
    // Started in the background too: an answer that came just before the center
    // went resumes this after it.
    QPointer<FreedesktopNotificationCenter> self(this);
    const auto busCall = [](const QString &method) {
        return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                              QStringLiteral("/org/freedesktop/DBus"),
                                              QStringLiteral("org.freedesktop.DBus"), method);
    };
    if (m_busID.isEmpty()) {
        auto asking = dbus::call(m_bus, busCall(QStringLiteral("GetId")), token, this);
        const QDBusMessage reply = co_await asking;
        if (!self)
            throw CancellationError();
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1
            || reply.arguments().at(0).toString().isEmpty())
            throw PlatformError(QDBusError(reply).type(), QStringLiteral("the bus did not tell its id"));
        m_busID = reply.arguments().at(0).toString();
    }
    auto ownerCall = busCall(QStringLiteral("GetNameOwner"));
    ownerCall << serviceName;
    auto asking = dbus::call(m_bus, ownerCall, token, this);
    const QDBusMessage reply = co_await asking;
    if (!self)
        throw CancellationError();
    // No owner (not started yet, or gone) is an answer too: no id of before is valid.
    const QString owner = reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1
        ? reply.arguments().at(0).toString()
        : QString();
    adoptServer(Server{m_busID, owner});
}

void FreedesktopNotificationCenter::adoptServer(const Server &server) {
    if (m_serverKnown && server == m_server)
        return;
    if (!(server == m_server)) {
        m_activationTokens.clear();
        m_shown.clear();
        m_serverName.reset();
    }
    m_server = server;
    m_serverKnown = true;
    store();
}

bool FreedesktopNotificationCenter::fromListServer(const QDBusMessage &message) const {
    return m_serverKnown && !m_server.owner.isEmpty() && message.service() == m_server.owner;
}

void FreedesktopNotificationCenter::onOwnerChanged(const QString &, const QString &, const QString &newOwner) {
    serviceChanged();
    if (m_serverKnown && newOwner == m_server.owner)
        return;
    // Every id of the list was issued by the server that left.
    adoptServer(Server{m_busID, newOwner});
    m_serverKnown = !m_busID.isEmpty();
}

void FreedesktopNotificationCenter::record(uint serverID, const NotificationRequest &request) {
    // The list may have changed while the call was out: drop whatever this
    // notification replaced, by identifier or by the id the server reused.
    for (qsizetype i = m_shown.size() - 1; i >= 0; --i)
        if (m_shown.at(i).request.identifier == request.identifier || m_shown.at(i).serverID == serverID)
            forget(i);
    // As posted, for this run; the file keeps only what clicks and clearing need.
    m_shown.append(Shown{serverID, request});
    // Past the cap the oldest go; each is closed first, since once forgotten it
    // could never be replaced, withdrawn or routed again (servers that keep a
    // history keep it shown).
    QList<uint> dropped;
    while (m_shown.size() > maximumShown) {
        dropped.append(m_shown.constFirst().serverID);
        forget(0);
    }
    store();
    if (!dropped.isEmpty() && m_bus.isConnected()) {
        auto closing = closeOnceIdentified(std::move(dropped));
        Q_UNUSED(closing);
    }
}

QCoro::Task<NotificationServiceState> FreedesktopNotificationCenter::checkService(CancellationToken token,
                                                                                  bool start) {
    token.throwIfCancelled();
    if (!m_bus.isConnected())
        co_return NotificationServiceState::absent;
    const auto busCall = [](const QString &method) {
        return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                              QStringLiteral("/org/freedesktop/DBus"),
                                              QStringLiteral("org.freedesktop.DBus"), method);
    };
    const auto answer = [](const QDBusMessage &reply) {
        return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1
            ? reply.arguments().constFirst()
            : QVariant();
    };
    auto owned = busCall(QStringLiteral("NameHasOwner"));
    owned << serviceName;
    auto asking = dbus::call(m_bus, owned, token, this);
    if (answer(co_await asking).toBool())
        co_return NotificationServiceState::available;

    auto listing = dbus::call(m_bus, busCall(QStringLiteral("ListActivatableNames")), token, this);
    if (!answer(co_await listing).toStringList().contains(serviceName))
        co_return NotificationServiceState::absent;
    if (!start)
        co_return NotificationServiceState::available;
    // Started now rather than by the next Notify, so that a service that cannot
    // start (a display it needs is missing) is known before a message depends on it.
    auto starting = busCall(QStringLiteral("StartServiceByName"));
    starting << serviceName << 0u;
    auto started = dbus::call(m_bus, starting, token, this);
    co_return (co_await started).type() == QDBusMessage::ReplyMessage ? NotificationServiceState::available
                                                                      : NotificationServiceState::absent;
}

QCoro::Task<QStringList> FreedesktopNotificationCenter::capabilities(CancellationToken token) {
    if (m_capabilities)
        co_return QStringList(*m_capabilities); // a copy: co_return would move from an lvalue
    auto request = call(QStringLiteral("GetCapabilities"), {}, token);
    QDBusMessage reply = co_await request;
    const auto arguments = reply.arguments();
    if (arguments.size() != 1 || arguments.at(0).metaType() != QMetaType::fromType<QStringList>())
        throw PlatformError(QDBusError::InvalidSignature, QStringLiteral("the notification server answered oddly"));
    m_capabilities = arguments.at(0).toStringList();
    co_return QStringList(*m_capabilities); // a copy: co_return would move from an lvalue
}

QCoro::Task<bool> FreedesktopNotificationCenter::serverAnswers(CancellationToken token) {
    // With no notification server on the bus (and none to start) nothing can show
    // this application's notifications: that is a refusal, not a failed request.
    try {
        auto information = call(QStringLiteral("GetServerInformation"), {}, token);
        const QDBusMessage reply = co_await information;
        m_serverName = reply.arguments().value(0).toString();
    } catch (const PlatformError &error) {
        if (error.code() == QDBusError::ServiceUnknown)
            co_return false;
        throw;
    }
    m_capabilities.reset();
    auto known = capabilities(token);
    co_await known;
    co_return true;
}

QCoro::Task<void> FreedesktopNotificationCenter::show(NotificationRequest request, CancellationToken token) {
    token.throwIfCancelled();
    if (!mayShow(request))
        co_return;

    // One post per identifier at a time, in arrival order, so that each replaces
    // what the one before it showed. A gate that nobody holds or waits for goes.
    auto gate = m_posting.value(request.identifier);
    if (!gate) {
        gate = std::make_shared<SerialGate>();
        m_posting.insert(request.identifier, gate);
    }
    struct DropIdleGate {
        QHash<QString, std::shared_ptr<SerialGate>> *posting;
        QString identifier;
        std::shared_ptr<SerialGate> gate;
        ~DropIdleGate() {
            if (!gate->isBusy() && posting->value(identifier) == gate)
                posting->remove(identifier);
        }
    } dropIdleGate{&m_posting, request.identifier, gate};
    auto entering = gate->enter(token);
    const SerialGate::Pass pass = co_await entering;

    // Only ids of the server that owns the name now are ever sent to it.
    auto identifying = identifyServer(token);
    co_await identifying;
    auto known = capabilities(token);
    const QStringList serverCapabilities = co_await known;
    auto naming = serverName(token);
    const QString icon = iconFor(co_await naming, m_applicationIcon, m_applicationIconPath);

    const auto &content = request.content;
    qsizetype previous = indexOfIdentifier(request.identifier);
    if (previous >= 0 && m_shown.at(previous).expired) {
        // Still listed, perhaps, but its popup is over: closed (sent at once, so
        // before what follows on this connection), so that the list keeps one
        // entry, and the message shown as new, so that it pops up.
        close({request.identifier});
        previous = -1;
    }
    const uint replacesID = previous >= 0 ? m_shown.at(previous).serverID : 0;
    // A replacement goes to that very server: never to a successor that took the name meanwhile.
    const QString destination = replacesID != 0 ? m_server.owner : serviceName;
    const QString body = serverCapabilities.contains(bodyMarkup) ? escapeMarkup(content.body) : content.body;

    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), m_applicationID);
    if (content.defaultSound)
        hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    else
        hints.insert(QStringLiteral("suppress-sound"), true);
    if (content.sender)
        hints.insert(QStringLiteral("category"), QStringLiteral("im.received"));

    const QString actionLabel = content.actionLabel.isEmpty() ? QStringLiteral("Open") : content.actionLabel;
    QStringList actions{defaultActionKey, actionLabel};
    if (content.actionButton)
        actions << buttonActionKey << actionLabel;
    QList<QVariant> arguments{applicationName, QVariant::fromValue(replacesID), icon, content.title,
                              body, actions, hints, QVariant::fromValue(qint32(-1))};
    auto message = QDBusMessage::createMethodCall(destination, objectPath, interfaceName, QStringLiteral("Notify"));
    message.setArguments(arguments);

    // Once sent, the notification will show: its id is recorded when the answer
    // comes, even when this caller stopped waiting for it.
    const auto validID = [](const QDBusMessage &reply) -> std::optional<uint> {
        const auto answer = reply.arguments();
        if (reply.type() != QDBusMessage::ReplyMessage || answer.size() != 1
            || answer.at(0).metaType() != QMetaType::fromType<uint>() || answer.at(0).toUInt() == 0)
            return std::nullopt;
        return answer.at(0).toUInt();
    };
    const auto recordShown = [this, validID, shown = request](const QDBusMessage &reply) {
        if (const auto serverID = validID(reply)) {
            // The id belongs to the server that answered.
            adoptServer(Server{m_busID, reply.service()});
            record(*serverID, shown);
        }
    };
    auto answered = dbus::call(m_bus, message, token, this, recordShown);
    const QDBusMessage reply = co_await answered;
    if (reply.type() != QDBusMessage::ReplyMessage)
        throw busError(reply);
    if (!validID(reply))
        throw PlatformError(QDBusError::InvalidSignature, QStringLiteral("the notification server answered oddly"));
}

QCoro::Task<QString> FreedesktopNotificationCenter::serverName(CancellationToken token) {
    if (m_serverName)
        co_return QString(*m_serverName);
    QString name;
    try {
        auto information = call(QStringLiteral("GetServerInformation"), {}, token);
        const QDBusMessage reply = co_await information;
        name = reply.arguments().value(0).toString();
    } catch (const PlatformError &) {
        // Not told: the path, which every server reads.
    }
    m_serverName = name;
    co_return name;
}

QString FreedesktopNotificationCenter::iconFor(const QString &serverName, const QString &name, const QString &path) {
    static const QStringList findNames{QStringLiteral("Plasma"), QStringLiteral("gnome-shell"),
                                       QStringLiteral("Xfce Notify Daemon")};
    if (path.isEmpty() || findNames.contains(serverName))
        return name;
    return path;
}

QList<NotificationRequest> FreedesktopNotificationCenter::shownNotifications() const {
    QList<NotificationRequest> requests;
    requests.reserve(m_shown.size());
    for (const auto &shown : std::as_const(m_shown))
        requests.append(shown.request);
    return requests;
}

void FreedesktopNotificationCenter::close(const QStringList &identifiers) {
    QList<uint> closing;
    for (const auto &identifier : identifiers) {
        const qsizetype index = indexOfIdentifier(identifier);
        if (index < 0)
            continue;
        closing.append(m_shown.at(index).serverID);
        forget(index);
    }
    if (closing.isEmpty())
        return;
    store();
    if (!m_bus.isConnected())
        return;
    auto closingLater = closeOnceIdentified(std::move(closing));
    Q_UNUSED(closingLater);
}

QCoro::Task<void> FreedesktopNotificationCenter::closeOnceIdentified(QList<uint> serverIDs) {
    const Server issuer = m_server;
    if (!m_serverKnown) {
        // A list read from the file: its ids are closed only if their server still owns the name.
        QPointer<FreedesktopNotificationCenter> self(this);
        auto identifying = identifyServer({});
        co_await identifying;
        if (!self || !(m_server == issuer))
            co_return;
    }
    if (issuer.owner.isEmpty())
        co_return;
    // Sent to the issuing server itself, never to whoever owns the name.
    for (const uint serverID : serverIDs) {
        auto message = QDBusMessage::createMethodCall(issuer.owner, objectPath, interfaceName,
                                                      QStringLiteral("CloseNotification"));
        message.setArguments({QVariant::fromValue(serverID)});
        m_bus.asyncCall(message);
    }
}

QCoro::Task<void> FreedesktopNotificationCenter::setBadgeCount(qint64 count, CancellationToken token) {
    token.throwIfCancelled();
    if (!m_bus.isConnected())
        throw PlatformError(QDBusError::Disconnected, QStringLiteral("there is no session bus"));
    auto signal = QDBusMessage::createSignal(launcherPath, launcherInterface, QStringLiteral("Update"));
    QVariantMap properties{{QStringLiteral("count"), QVariant::fromValue(count)},
                           {QStringLiteral("count-visible"), count > 0}};
    signal.setArguments({QStringLiteral("application://%1.desktop").arg(m_applicationID), properties});
    if (!m_bus.send(signal))
        throw PlatformError(m_bus.lastError().type(), QStringLiteral("the badge could not be sent"));
    co_return;
}

void FreedesktopNotificationCenter::onActionInvoked(uint id, const QString &actionKey, const QDBusMessage &message) {
    if (!fromListServer(message))
        return;
    const qsizetype index = indexOfServerID(id);
    if (index < 0)
        return;
    const double now = m_clock->uptime();
    if (m_lastClick && m_lastClick->first == id && now - m_lastClick->second < repeatedClickSeconds
        && now >= m_lastClick->second) {
        m_activationTokens.remove(id);
        return;
    }
    m_lastClick = std::make_pair(id, now);
    Q_EMIT activated(NotificationActivation{actionKey, m_shown.at(index).request, m_activationTokens.take(id)});
}

void FreedesktopNotificationCenter::onNotificationClosed(uint id, uint reason, const QDBusMessage &message) {
    if (!fromListServer(message))
        return;
    const qsizetype index = indexOfServerID(id);
    if (index < 0)
        return;
    // Dismissed by the person, or closed by a call: gone. Anything else (expired,
    // undefined) may stay in the server's history.
    constexpr uint byPerson = 2;
    constexpr uint byCall = 3;
    if (reason == byPerson || reason == byCall) {
        const auto request = m_shown.at(index).request;
        forget(index);
        store();
        if (reason == byPerson)
            Q_EMIT dismissed(request);
        return;
    }
    if (m_shown.at(index).expired)
        return;
    m_shown[index].expired = true;
    store();
}

void FreedesktopNotificationCenter::onActivationToken(uint id, const QString &activationToken,
                                                      const QDBusMessage &message) {
    if (!fromListServer(message) || indexOfServerID(id) < 0)
        return;
    m_activationTokens.insert(id, activationToken.toUtf8());
}

qsizetype FreedesktopNotificationCenter::indexOfIdentifier(const QString &identifier) const {
    for (qsizetype i = 0; i < m_shown.size(); ++i)
        if (m_shown.at(i).request.identifier == identifier)
            return i;
    return -1;
}

qsizetype FreedesktopNotificationCenter::indexOfServerID(uint serverID) const {
    for (qsizetype i = 0; i < m_shown.size(); ++i)
        if (m_shown.at(i).serverID == serverID)
            return i;
    return -1;
}

void FreedesktopNotificationCenter::forget(qsizetype index) {
    m_activationTokens.remove(m_shown.at(index).serverID);
    m_shown.removeAt(index);
}

// The stored list, version 2:
//   {"version": 2, "server": {"busId": "...", "owner": ":1.42"},
//    "notifications": [{"identifier", "id", "threadIdentifier", "userInfo", "expired"?}, ...]}
// It is our own cache: an entry that does not have that shape, or a file that
// cannot be read, is left out. The first form (a bare array, with the texts and no
// server) says nothing of the server its ids came from: its ids are dropped.
std::optional<FreedesktopNotificationCenter::DeliveredList>
FreedesktopNotificationCenter::readDeliveredList(const QByteArray &bytes) {
    QJsonDocument document;
    try {
        document = json::read(bytes, json::From::storage);
    } catch (const JsonReadError &) {
        return std::nullopt;
    }
    if (!document.isObject())
        return std::nullopt;
    const auto top = document.object();
    const auto server = top.value(QLatin1String("server")).toObject();
    const auto busID = server.value(QLatin1String("busId"));
    const auto owner = server.value(QLatin1String("owner"));
    if (top.value(QLatin1String("version")) != QJsonValue(2) || !busID.isString() || !owner.isString()
        || !top.value(QLatin1String("notifications")).isArray())
        return std::nullopt;
    DeliveredList list;
    list.server = Server{busID.toString(), owner.toString()};
    QSet<QString> identifiers;
    QSet<uint> serverIDs;
    for (const auto &value : top.value(QLatin1String("notifications")).toArray()) {
        const auto entry = value.toObject();
        const auto identifier = entry.value(QLatin1String("identifier"));
        const auto id = entry.value(QLatin1String("id"));
        const auto thread = entry.value(QLatin1String("threadIdentifier"));
        const auto userInfo = entry.value(QLatin1String("userInfo"));
        const auto expired = entry.value(QLatin1String("expired"));
        if (!identifier.isString() || !id.isDouble() || !userInfo.isObject() || !(thread.isString() || thread.isUndefined())
            || !(expired.isBool() || expired.isUndefined()))
            continue;
        const double number = id.toDouble();
        if (number < 1 || number > 4294967295.0 || number != qint64(number))
            continue;
        Shown shown;
        shown.serverID = uint(number);
        shown.request.identifier = identifier.toString();
        shown.request.content.threadIdentifier = thread.toString();
        shown.request.content.userInfo = userInfo.toObject().toVariantMap();
        shown.expired = expired.toBool();
        if (identifiers.contains(shown.request.identifier) || serverIDs.contains(shown.serverID))
            continue;
        identifiers.insert(shown.request.identifier);
        serverIDs.insert(shown.serverID);
        list.shown.append(std::move(shown));
    }
    if (list.shown.size() > maximumShown)
        list.shown.remove(0, list.shown.size() - maximumShown);
    return list;
}

QByteArray FreedesktopNotificationCenter::encodeDeliveredList(const DeliveredList &list) {
    QJsonArray entries;
    for (const auto &shown : list.shown) {
        QJsonObject entry{
            {QStringLiteral("identifier"), shown.request.identifier},
            {QStringLiteral("id"), qint64(shown.serverID)},
            {QStringLiteral("threadIdentifier"), shown.request.content.threadIdentifier},
            {QStringLiteral("userInfo"), QJsonObject::fromVariantMap(shown.request.content.userInfo)},
        };
        // Written only when true: the files of earlier versions, without it, read the same.
        if (shown.expired)
            entry.insert(QStringLiteral("expired"), true);
        entries.append(entry);
    }
    const QJsonObject top{
        {QStringLiteral("version"), 2},
        {QStringLiteral("server"),
         QJsonObject{{QStringLiteral("busId"), list.server.busID}, {QStringLiteral("owner"), list.server.owner}}},
        {QStringLiteral("notifications"), entries},
    };
    return json::write(top);
}

void FreedesktopNotificationCenter::load() {
    if (m_deliveredListPath.isEmpty())
        return;
    QFile file(m_deliveredListPath);
    if (!file.open(QIODevice::ReadOnly))
        return;
    auto list = readDeliveredList(file.readAll());
    if (!list)
        return;
    m_server = std::move(list->server);
    m_shown = std::move(list->shown);
}

QByteArray FreedesktopNotificationCenter::encoded() const {
    return encodeDeliveredList(DeliveredList{m_server, m_shown});
}

void FreedesktopNotificationCenter::store() {
    if (m_deliveredListPath.isEmpty())
        return;
    // The list is a cache of what is shown; the notifications themselves are
    // unaffected by a failed write. The next change writes it again.
    if (m_writer) {
        m_writer->writeLater(m_deliveredListPath, [this] { return encoded(); });
        return;
    }
    try {
        files::makeFolder(QFileInfo(m_deliveredListPath).absolutePath());
        files::writeAtomically(m_deliveredListPath, encoded());
    } catch (const PlatformError &) {
    }
}

} // namespace ombrix
