#include "shell/SingleInstance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace ombrix {

namespace {
const QString interfaceName = QStringLiteral("com.quorvanta.ombrix.notifications.Applet");
}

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

void SingleInstance::Connect() {
    emit connectRequested();
}

} // namespace ombrix
