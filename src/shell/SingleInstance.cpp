#include "shell/SingleInstance.h"

#include "shell/StatusKeys.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QPointer>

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
    // The object first: a copy that finds the name owned may call at once, and
    // is answered (once the loop turns) instead of told there is no such object.
    const bool exported = bus.registerObject(objectPath, interfaceName, this, QDBusConnection::ExportScriptableSlots);
    if (!bus.registerService(m_serviceName)) {
        if (exported)
            bus.unregisterObject(objectPath);
        return Role::secondary;
    }
    m_registered = true;
    return Role::primary;
}

bool SingleInstance::forwardShowStatus(const QByteArray &activationToken) {
    auto call =
        QDBusMessage::createMethodCall(m_serviceName, objectPath, interfaceName, QStringLiteral("ShowStatus"));
    call << QString::fromUtf8(activationToken);
    const auto answer = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    return answer.type() == QDBusMessage::ReplyMessage;
}

void SingleInstance::ShowStatus(const QString &activationToken) {
    // A token is a short printable string; anything else is not passed on. A
    // startup identifier may hold spaces: GNOME Shell's name the launched
    // application ("gnome-shell/Ombrix Notifications/…_TIME…").
    const auto token = activationToken.toUtf8();
    const bool usable = token.size() <= 4096 && std::all_of(token.begin(), token.end(), [](char ch) {
                            return static_cast<unsigned char>(ch) >= 0x20 && static_cast<unsigned char>(ch) < 0x7f;
                        });
    emit showStatusRequested(usable ? token : QByteArray());
}

void SingleInstance::Connect() {
    emit connectRequested();
}

QString SingleInstance::Status() {
    const auto line = m_answers.status ? m_answers.status() : QString();
    const auto key = statusKey(line);
    return key.isEmpty() ? line : key;
}

QVariantMap SingleInstance::LastFailure() {
    return m_answers.lastFailure ? m_answers.lastFailure() : QVariantMap();
}

void SingleInstance::Disconnect(const QDBusMessage &message) {
    if (!m_answers.disconnect) {
        QDBusConnection::sessionBus().send(message.createErrorReply(QDBusError::NotSupported, QString()));
        return;
    }
    message.setDelayedReply(true);
    // A caller that leaves (the command interrupted) no longer waits for the
    // answer: what it asked for is given up, and a prompt shown for it goes.
    CancellationSource caller;
    auto *watcher = new QDBusServiceWatcher(message.service(), QDBusConnection::sessionBus(),
                                            QDBusServiceWatcher::WatchForUnregistration, this);
    connect(watcher, &QDBusServiceWatcher::serviceUnregistered, watcher, [caller] { caller.cancel(); });
    QPointer<QDBusServiceWatcher> watching(watcher);
    m_answers.disconnect(caller.token(), [message, watching](AccountForgetting outcome) {
        if (watching)
            watching->deleteLater();
        QDBusMessage reply;
        switch (outcome) {
        case AccountForgetting::forgotten:
            reply = message.createReply();
            break;
        case AccountForgetting::locked:
            reply = message.createErrorReply(keyringLockedError, QStringLiteral("the keyring stayed locked"));
            break;
        case AccountForgetting::failed:
            reply = message.createErrorReply(keyringError, QStringLiteral("the receiver item could not be removed"));
            break;
        case AccountForgetting::uncertain:
            reply = message.createErrorReply(keyringUncertainError,
                                             QStringLiteral("the receiver item may have been removed"));
            break;
        }
        QDBusConnection::sessionBus().send(reply);
    });
}

} // namespace ombrix
