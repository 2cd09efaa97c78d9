#include "credentials/SecretItemLabel.h"

#include "core/DBusCall.h"
#include "credentials/SecretService.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QMap>

namespace ombrix {

QCoro::Task<void> labelSecretItems(QString service, QString account, QString label, CancellationToken token) {
    if (!QDBusConnection::sessionBus().isConnected())
        co_return;
    qDBusRegisterMetaType<QMap<QString, QString>>();

    // The items QtKeychain wrote for this service and account.
    auto search = QDBusMessage::createMethodCall(secrets::serviceName, secrets::servicePath,
                                                 secrets::serviceInterface, QStringLiteral("SearchItems"));
    const QMap<QString, QString> attributes{{QStringLiteral("xdg:schema"), QStringLiteral("org.qt.keychain")},
                                            {QStringLiteral("user"), account},
                                            {QStringLiteral("server"), service}};
    search << QVariant::fromValue(attributes);
    auto searching = dbus::call(QDBusConnection::sessionBus(), search, token);
    const auto found = co_await searching;
    if (found.type() != QDBusMessage::ReplyMessage || found.arguments().isEmpty())
        co_return;
    const auto unlocked = qdbus_cast<QList<QDBusObjectPath>>(found.arguments().constFirst());

    for (const auto &item : unlocked) {
        auto set = QDBusMessage::createMethodCall(secrets::serviceName, item.path(),
                                                  QStringLiteral("org.freedesktop.DBus.Properties"),
                                                  QStringLiteral("Set"));
        set << secrets::itemInterface << QStringLiteral("Label")
            << QVariant::fromValue(QDBusVariant(label));
        auto setting = dbus::call(QDBusConnection::sessionBus(), set, token);
        co_await setting;
    }
}

} // namespace ombrix
