// fake-notification-server: a minimal org.freedesktop.Notifications server.
//
// Notifications interface (/org/freedesktop/Notifications): Notify,
// CloseNotification, GetCapabilities, GetServerInformation, and the signals
// ActionInvoked, NotificationClosed and ActivationToken.
//
// Control interface com.quorvanta.ombrix.FakeNotificationServer (/control):
// Calls() answers every call received as a JSON array; Shown() the ids shown now;
// EmitActionInvoked, EmitNotificationClosed and EmitActivationToken send the
// signals (reason 1 keeps the notification listed, as in a history); SetCapabilities replaces the capability list; FailNotify makes Notify
// answer with an error; DelayNotify(ms) shows at once but answers Notify that much later.
//
// Options: --capabilities a,b,c (default "actions,body"); --timestamps ends each
// "notification shown" line with " at=MICROSECONDS" (the wall clock when Notify
// arrived, microseconds since 1970) for latency measurements.
// Each notification shown or closed is printed as one line on standard output.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <cstdio>

namespace {

// This is the bus name main claims. The interface name callers see comes from the literal in
// Server's Q_CLASSINFO, so the two have to stay equal.
const QString notificationsInterface = QStringLiteral("org.freedesktop.Notifications");
const QString notificationsPath = QStringLiteral("/org/freedesktop/Notifications");

// Flushes after every line: stdout into a pipe is block buffered, and a test waiting for a line
// would otherwise not see it in time.
void say(const QString &line) {
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Hint values may arrive wrapped in a QDBusVariant, so the function calls itself until it reaches
// the plain value. A type not listed below is reduced to its name in angle brackets, for instance
// "<QByteArray>", so a test can tell that such a hint was sent but not what it held.
QJsonValue toJson(const QVariant &value) {
    if (value.canConvert<QDBusVariant>() && value.metaType() == QMetaType::fromType<QDBusVariant>())
        return toJson(value.value<QDBusVariant>().variant());
    switch (value.metaType().id()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return value.toLongLong();
    case QMetaType::Double:
        return value.toDouble();
    default:
        return QStringLiteral("<%1>").arg(QString::fromLatin1(value.metaType().name()));
    }
}

// QDBusContext supplies message(), connection() and the error and delayed reply calls. They are
// valid only while a slot runs for a D-Bus call, so anything needed later has to be copied out
// first.
class Server : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    explicit Server(QStringList capabilities) : m_capabilities(std::move(capabilities)) {}

    // Filled by Notify and CloseNotification in order of arrival, and kept until ClearCalls.
    QJsonArray calls;
    // Decides whether Notify may reuse a replaced id and whether CloseNotification has anything to
    // close.
    QSet<uint> shown;
    bool timestamps = false;
    QStringList m_capabilities;
    bool failNotify = false;
    uint notifyDelayMs = 0;

public Q_SLOTS:
    uint Notify(const QString &appName, uint replacesID, const QString &appIcon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints, int expireTimeout) {
        // Taken before any other work, so that converting the hints does not count towards a
        // measured latency.
        const auto receivedAt = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
        QJsonObject hintsJson;
        for (auto it = hints.cbegin(); it != hints.cend(); ++it)
            hintsJson.insert(it.key(), toJson(it.value()));
        QJsonObject call{{QStringLiteral("method"), QStringLiteral("Notify")},
                         {QStringLiteral("appName"), appName},
                         {QStringLiteral("replacesId"), qint64(replacesID)},
                         {QStringLiteral("appIcon"), appIcon},
                         {QStringLiteral("summary"), summary},
                         {QStringLiteral("body"), body},
                         {QStringLiteral("actions"), QJsonArray::fromStringList(actions)},
                         {QStringLiteral("hints"), hintsJson},
                         {QStringLiteral("expireTimeout"), expireTimeout}};
        // A refused call is still recorded, but without an "id" field. It uses up no id and shows
        // nothing.
        if (failNotify) {
            calls.append(call);
            sendErrorReply(QStringLiteral("org.freedesktop.Notifications.Error.Refused"),
                           QStringLiteral("refused"));
            // Ignored by Qt, because sendErrorReply has already marked the call as answered.
            return 0;
        }
        // An id is reused only while it is still shown. With 1 and 2 shown and m_nextID at 3,
        // replacing 2 gives 2, while replacing 7 gives 3 and moves the counter to 4. Zero means a
        // new notification, which is why the counter starts at 1.
        const uint id = replacesID != 0 && shown.contains(replacesID) ? replacesID : m_nextID++;
        call.insert(QStringLiteral("id"), qint64(id));
        calls.append(call);
        shown.insert(id);
        // Summary and body go into one arg() call, which fills both places in a single pass, so a
        // "%4" inside a summary is printed as it is.
        QString line = QStringLiteral("notification shown: id=%1 replaces=%2 \"%3\" \u2014 \"%4\"")
                           .arg(id)
                           .arg(replacesID)
                           .arg(summary, body);
        if (timestamps)
            line += QStringLiteral(" at=%1").arg(receivedAt);
        say(line);
        if (notifyDelayMs > 0) {
            // Shown now, answered later.
            setDelayedReply(true);
            // The connection and the finished reply are captured by value, since the call's
            // context is gone when the timer fires. Until then the caller does not know the id,
            // yet signals naming it can already reach it.
            QTimer::singleShot(notifyDelayMs, Qt::PreciseTimer, [bus = connection(), answer = message().createReply(QVariant::fromValue(id))] {
                bus.send(answer);
            });
        }
        return id;
    }

    // The call is recorded even for an id that is not shown; such a call gets a normal empty reply
    // and no signal. Otherwise the signal carries reason 3, closed by a call, and leaves before
    // the reply does.
    void CloseNotification(uint id) {
        calls.append(QJsonObject{{QStringLiteral("method"), QStringLiteral("CloseNotification")},
                                 {QStringLiteral("id"), qint64(id)}});
        if (!shown.remove(id))
            return;
        say(QStringLiteral("notification closed: id=%1").arg(id));
        Q_EMIT NotificationClosed(id, 3);
    }

    QStringList GetCapabilities() { return m_capabilities; }

    // Qt puts the return value first in the reply and the reference parameters after it, so
    // callers receive name, vendor, version and specification version.
    QString GetServerInformation(QString &vendor, QString &version, QString &specVersion) {
        vendor = QStringLiteral("Ombrix tests");
        version = QStringLiteral("1");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("fake-notification-server");
    }

Q_SIGNALS:
    void ActionInvoked(uint id, const QString &actionKey);
    void NotificationClosed(uint id, uint reason);
    void ActivationToken(uint id, const QString &activationToken);

private:
    uint m_nextID = 1;
};

// Changes Server's fields directly and keeps no state of its own. Both objects are served by the
// same event loop, so a setting applies from the next Notify and no lock is needed.
class Control : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.quorvanta.ombrix.FakeNotificationServer")

public:
    explicit Control(Server *server) : m_server(server) {}

public Q_SLOTS:
    QString Calls() { return QString::fromUtf8(QJsonDocument(m_server->calls).toJson(QJsonDocument::Compact)); }
    void ClearCalls() { m_server->calls = QJsonArray(); }
    // The ids come from a QSet, so their order is unspecified.
    QList<uint> Shown() { return m_server->shown.values(); }
    void SetCapabilities(const QStringList &capabilities) { m_server->m_capabilities = capabilities; }
    void FailNotify(bool fail) { m_server->failNotify = fail; }
    void DelayNotify(uint milliseconds) { m_server->notifyDelayMs = milliseconds; }
    // The id is not checked against the shown ones, so a test can also send signals for unknown
    // notifications.
    void EmitActionInvoked(uint id, const QString &actionKey) { Q_EMIT m_server->ActionInvoked(id, actionKey); }
    void EmitActivationToken(uint id, const QString &token) { Q_EMIT m_server->ActivationToken(id, token); }
    // Reason 1 (expired) or 4 (no reason given) leaves the notification listed,
    // as a server with a history does: CloseNotification still closes it.
    void EmitNotificationClosed(uint id, uint reason) {
        // With id 5 shown, reason 1 prints "expired" and keeps 5, so a later CloseNotification(5)
        // sends a second signal with reason 3. Reason 2 removes 5 at once. An id not shown prints
        // nothing.
        if ((reason == 1 || reason == 4) && m_server->shown.contains(id))
            say(QStringLiteral("notification expired: id=%1").arg(id));
        else if (m_server->shown.remove(id))
            say(QStringLiteral("notification closed: id=%1").arg(id));
        // Sent in every case, even when the id was not shown.
        Q_EMIT m_server->NotificationClosed(id, reason);
    }

private:
    // Not owned. main declares the server before the control object, so it is destroyed after it.
    Server *m_server;
};

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body")};
    const QStringList arguments = app.arguments();
    const qsizetype option = arguments.indexOf(QStringLiteral("--capabilities"));
    // Without a following value the default stays. Empty parts are dropped: "actions,,body" gives
    // two capabilities, and an empty value gives none.
    if (option >= 0 && option + 1 < arguments.size())
        capabilities = arguments.at(option + 1).split(QLatin1Char(','), Qt::SkipEmptyParts);

    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fputs("fake-notification-server: no session bus\n", stderr);
        return 1;
    }
    Server server(capabilities);
    server.timestamps = arguments.contains(QStringLiteral("--timestamps"));
    Control control(&server);
    // Both objects are registered before the name is claimed, so a client that waits for the name
    // finds them in place.
    if (!bus.registerObject(notificationsPath, &server,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) ||
        !bus.registerObject(QStringLiteral("/control"), &control, QDBusConnection::ExportAllSlots)) {
        std::fputs("fake-notification-server: could not register its objects\n", stderr);
        return 1;
    }
    if (!bus.registerService(notificationsInterface)) {
        std::fputs("fake-notification-server: org.freedesktop.Notifications is taken\n", stderr);
        return 1;
    }
    // Printed only once the name is owned, so whoever started the program can wait for this line
    // before sending calls.
    say(QStringLiteral("fake notification server ready"));
    return app.exec();
}

#include "main.moc"
