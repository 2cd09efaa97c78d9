#include "shell/SingleInstance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <algorithm>

namespace ombrix {

SingleInstance::SingleInstance(QString serviceName, QObject *parent)
    : QObject(parent), m_serviceName(std::move(serviceName)) {}

SingleInstance::~SingleInstance() {
    if (m_registered) {
        auto bus = QDBusConnection::sessionBus();
        bus.unregisterObject(objectPath);
        bus.unregisterService(m_serviceName);
    }
}

SingleInstance::Role SingleInstance::claim() {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return Role::alone;
    if (!bus.registerService(m_serviceName))
        return Role::secondary;
    m_registered = true;
    bus.registerObject(objectPath, interfaceName, this, QDBusConnection::ExportScriptableSlots);
    return Role::primary;
}

bool SingleInstance::forwardConnect() {
    auto call = QDBusMessage::createMethodCall(m_serviceName, objectPath, interfaceName, QStringLiteral("Connect"));
    const auto answer = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    return answer.type() == QDBusMessage::ReplyMessage;
}

bool SingleInstance::forwardShowStatus(const QByteArray &activationToken) {
    auto call =
        QDBusMessage::createMethodCall(m_serviceName, objectPath, interfaceName, QStringLiteral("ShowStatus"));
    call << QString::fromUtf8(activationToken);
    const auto answer = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    return answer.type() == QDBusMessage::ReplyMessage;
}

void SingleInstance::ShowStatus(const QString &activationToken) {
    // A token is a short printable string; anything else is not passed on.
    const auto token = activationToken.toUtf8();
    const bool usable = token.size() <= 4096 && std::all_of(token.begin(), token.end(), [](char ch) {
                            return static_cast<unsigned char>(ch) > 0x20 && static_cast<unsigned char>(ch) < 0x7f;
                        });
    emit showStatusRequested(usable ? token : QByteArray());
}

void SingleInstance::Connect() {
    emit connectRequested();
}

QString SingleInstance::Status() {
    return m_answers.status ? m_answers.status() : QString();
}

void SingleInstance::Disconnect(const QDBusMessage &message) {
    if (!m_answers.disconnect) {
        QDBusConnection::sessionBus().send(message.createErrorReply(QDBusError::NotSupported, QString()));
        return;
    }
    message.setDelayedReply(true);
    m_answers.disconnect([message](bool forgotten) {
        QDBusConnection::sessionBus().send(
            forgotten ? message.createReply()
                      : message.createErrorReply(QStringLiteral("com.quorvanta.ombrix.notifications.Error.Keyring"),
                                                 QStringLiteral("the receiver item could not be removed")));
    });
}

} // namespace ombrix
