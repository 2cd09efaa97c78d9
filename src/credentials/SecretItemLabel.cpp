#include "credentials/SecretItemLabel.h"

#include "core/Async.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QMap>

namespace ombrix {

namespace {

const QString secretsService = QStringLiteral("org.freedesktop.secrets");

// The reply of an asynchronous D-Bus call; an error reply is a reply too.
QCoro::Task<QDBusMessage> call(QDBusMessage message, CancellationToken token) {
    Pending<QDBusMessage> done;
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [done](QDBusPendingCallWatcher *finished) {
        done.resolve(finished->reply());
        finished->deleteLater();
    });
    co_return co_await done.wait(token);
}

} // namespace

QCoro::Task<void> labelSecretItems(QString service, QString account, QString label, CancellationToken token) {
    if (!QDBusConnection::sessionBus().isConnected())
        co_return;
    qDBusRegisterMetaType<QMap<QString, QString>>();

    // The items QtKeychain wrote for this service and account.
    auto search = QDBusMessage::createMethodCall(secretsService, QStringLiteral("/org/freedesktop/secrets"),
                                                 QStringLiteral("org.freedesktop.Secret.Service"),
                                                 QStringLiteral("SearchItems"));
    const QMap<QString, QString> attributes{{QStringLiteral("xdg:schema"), QStringLiteral("org.qt.keychain")},
                                            {QStringLiteral("user"), account},
                                            {QStringLiteral("server"), service}};
    search << QVariant::fromValue(attributes);
    auto searching = call(search, token);
    const auto found = co_await searching;
    if (found.type() != QDBusMessage::ReplyMessage || found.arguments().isEmpty())
        co_return;
    const auto unlocked = qdbus_cast<QList<QDBusObjectPath>>(found.arguments().constFirst());

    for (const auto &item : unlocked) {
        auto set = QDBusMessage::createMethodCall(secretsService, item.path(),
                                                  QStringLiteral("org.freedesktop.DBus.Properties"),
                                                  QStringLiteral("Set"));
        set << QStringLiteral("org.freedesktop.Secret.Item") << QStringLiteral("Label")
            << QVariant::fromValue(QDBusVariant(label));
        auto setting = call(set, token);
        co_await setting;
    }
}

} // namespace ombrix
