#include "credentials/SecretService.h"

#include "core/Async.h"
#include "core/DBusCall.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QObject>

namespace ombrix::secrets {

namespace {

const QString noObject = QStringLiteral("/");

bool answered(const QDBusMessage &reply) {
    return reply.type() == QDBusMessage::ReplyMessage;
}

QList<QDBusObjectPath> paths(const QVariant &value) {
    const auto plain =
        value.canConvert<QDBusVariant>() ? qvariant_cast<QDBusVariant>(value).variant() : value;
    return qdbus_cast<QList<QDBusObjectPath>>(plain);
}

bool covers(const QList<QDBusObjectPath> &unlocked, const QList<QDBusObjectPath> &wanted) {
    for (const auto &object : wanted)
        if (!unlocked.contains(object))
            return false;
    return true;
}

// Waits for one prompt's Completed signal.
class PromptWatch final : public QObject {
    Q_OBJECT

public:
    struct Answer {
        bool dismissed = true;
        QVariant result;
    };

    // `owner`: the store's unique name (the sender of the call that made the
    // prompt), so that no owner has to be looked up.
    PromptWatch(QDBusConnection bus, QString owner, QString path)
        : m_bus(std::move(bus)), m_owner(std::move(owner)), m_path(std::move(path)) {
        m_bus.connect(m_owner, m_path, promptInterface, QStringLiteral("Completed"), this,
                      SLOT(onCompleted(QDBusMessage)));
    }
    ~PromptWatch() override {
        m_bus.disconnect(m_owner, m_path, promptInterface, QStringLiteral("Completed"), this,
                         SLOT(onCompleted(QDBusMessage)));
    }

    Pending<Answer> completed;

private Q_SLOTS:
    void onCompleted(const QDBusMessage &signal) {
        const auto arguments = signal.arguments();
        Answer answer;
        answer.dismissed = arguments.isEmpty() || arguments.constFirst().toBool();
        if (arguments.size() >= 2)
            answer.result = arguments.at(1);
        completed.resolve(answer);
    }

private:
    QDBusConnection m_bus;
    QString m_owner;
    QString m_path;
};

// Shows the prompt at `path` and waits for the person's answer; nullopt when
// it was dismissed or could not be shown. A cancellation dismisses it.
QCoro::Task<std::optional<QVariant>> runPrompt(QDBusConnection bus, QString owner, QString path,
                                               CancellationToken token) {
    if (owner.isEmpty())
        owner = serviceName;
    // Listening before it is shown, so that an answer at once is not missed.
    PromptWatch watch(bus, owner, path);
    auto show = QDBusMessage::createMethodCall(owner, path, promptInterface, QStringLiteral("Prompt"));
    // No parent window: the applet has none.
    show << QString();
    auto showing = dbus::call(bus, show, token);
    const auto shown = co_await showing;
    if (!answered(shown))
        co_return std::nullopt;
    PromptWatch::Answer answer;
    try {
        answer = co_await watch.completed.wait(token);
    } catch (const CancellationError &) {
        // Nobody waits for the answer any more: the dialog goes too.
        bus.send(QDBusMessage::createMethodCall(owner, path, promptInterface, QStringLiteral("Dismiss")));
        throw;
    }
    if (answer.dismissed)
        co_return std::nullopt;
    co_return answer.result;
}

} // namespace

QCoro::Task<std::optional<Items>> searchItems(QDBusConnection bus, QMap<QString, QString> attributes,
                                              CancellationToken token) {
    qDBusRegisterMetaType<QMap<QString, QString>>();
    auto search = QDBusMessage::createMethodCall(serviceName, servicePath, serviceInterface,
                                                 QStringLiteral("SearchItems"));
    search << QVariant::fromValue(attributes);
    auto searching = dbus::call(bus, search, token);
    const auto found = co_await searching;
    if (!answered(found) || found.arguments().size() < 2)
        co_return std::nullopt;
    co_return Items{paths(found.arguments().at(0)), paths(found.arguments().at(1))};
}

QCoro::Task<bool> unlock(QDBusConnection bus, QList<QDBusObjectPath> objects, CancellationToken token) {
    auto request = QDBusMessage::createMethodCall(serviceName, servicePath, serviceInterface, QStringLiteral("Unlock"));
    request << QVariant::fromValue(objects);
    auto asking = dbus::call(bus, request, token);
    const auto reply = co_await asking;
    if (!answered(reply) || reply.arguments().size() < 2)
        co_return false;
    if (covers(paths(reply.arguments().at(0)), objects))
        co_return true;
    const auto prompt = qdbus_cast<QDBusObjectPath>(reply.arguments().at(1)).path();
    if (prompt.isEmpty() || prompt == noObject)
        co_return false;
    auto prompting = runPrompt(bus, reply.service(), prompt, token);
    const auto result = co_await prompting;
    co_return result && covers(paths(*result), objects);
}

QCoro::Task<bool> deleteItem(QDBusConnection bus, QDBusObjectPath item, CancellationToken token) {
    auto request = QDBusMessage::createMethodCall(serviceName, item.path(), itemInterface, QStringLiteral("Delete"));
    auto deleting = dbus::call(bus, request, token);
    const auto reply = co_await deleting;
    if (!answered(reply) || reply.arguments().isEmpty())
        co_return false;
    const auto prompt = qdbus_cast<QDBusObjectPath>(reply.arguments().constFirst()).path();
    if (prompt.isEmpty() || prompt == noObject)
        co_return true;
    auto prompting = runPrompt(bus, reply.service(), prompt, token);
    const auto result = co_await prompting;
    co_return result.has_value();
}

QCoro::Task<std::optional<QDBusObjectPath>> readDefaultAlias(QDBusConnection bus, CancellationToken token) {
    auto read = QDBusMessage::createMethodCall(serviceName, servicePath, serviceInterface, QStringLiteral("ReadAlias"));
    read << QStringLiteral("default");
    auto reading = dbus::call(bus, read, token);
    const auto reply = co_await reading;
    if (!answered(reply) || reply.arguments().isEmpty())
        co_return std::nullopt;
    co_return qdbus_cast<QDBusObjectPath>(reply.arguments().constFirst());
}

} // namespace ombrix::secrets

#include "SecretService.moc"
