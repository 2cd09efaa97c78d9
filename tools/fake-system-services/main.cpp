// fake-system-services: org.freedesktop.login1 and org.freedesktop.NetworkManager
// as far as a desktop applet watches them, on the system bus (point
// DBUS_SYSTEM_BUS_ADDRESS at a private bus).
//
// login1 (/org/freedesktop/login1, org.freedesktop.login1.Manager): the signal
// PrepareForSleep(b).
// NetworkManager (/org/freedesktop/NetworkManager): the properties State,
// Connectivity, Metered and PrimaryConnection of org.freedesktop.NetworkManager
// through org.freedesktop.DBus.Properties (Get, GetAll, PropertiesChanged), and
// the signal StateChanged(u).
//
// Control interface com.quorvanta.ombrix.FakeSystemServices (/control):
// Sleep(b) emits PrepareForSleep(b); SetNetworkState(u) sets State (70 = connected
// globally, 20 = disconnected) and announces it.
// Option: --network-state N (default 70).

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>

#include <cstdio>

namespace {

const QString nmService = QStringLiteral("org.freedesktop.NetworkManager");
const QString nmPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString loginPath = QStringLiteral("/org/freedesktop/login1");

class NetworkManager final : public QDBusVirtualObject {
public:
    explicit NetworkManager(uint state) : m_state(state) {}

    QString introspect(const QString &) const override { return {}; }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        if (message.interface() != propertiesInterface)
            return false;
        if (message.member() == QLatin1String("GetAll")) {
            connection.send(message.createReply(QVariant::fromValue(properties())));
            return true;
        }
        if (message.member() == QLatin1String("Get") && message.arguments().size() == 2) {
            const auto all = properties();
            const auto name = message.arguments().at(1).toString();
            if (!all.contains(name)) {
                connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"),
                                                         name));
            } else {
                connection.send(message.createReply(QVariant::fromValue(QDBusVariant(all.value(name)))));
            }
            return true;
        }
        return false;
    }

    void setState(uint state, QDBusConnection bus) {
        m_state = state;
        auto changed = QDBusMessage::createSignal(nmPath, propertiesInterface, QStringLiteral("PropertiesChanged"));
        changed << nmService << QVariant::fromValue(QVariantMap{{QStringLiteral("State"), state}})
                << QStringList();
        bus.send(changed);
        auto legacy = QDBusMessage::createSignal(nmPath, nmService, QStringLiteral("StateChanged"));
        legacy << state;
        bus.send(legacy);
    }

private:
    QVariantMap properties() const {
        return {{QStringLiteral("State"), m_state},
                {QStringLiteral("Connectivity"), uint(m_state == 70 ? 4 : 1)},
                {QStringLiteral("Metered"), uint(4)},
                {QStringLiteral("PrimaryConnection"), QVariant::fromValue(QDBusObjectPath(QStringLiteral("/")))}};
    }

    uint m_state;
};

class Control final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.quorvanta.ombrix.FakeSystemServices")

public:
    Control(QDBusConnection bus, NetworkManager *network) : m_bus(std::move(bus)), m_network(network) {}

public Q_SLOTS:
    void Sleep(bool sleeping) {
        auto signal = QDBusMessage::createSignal(loginPath, QStringLiteral("org.freedesktop.login1.Manager"),
                                                 QStringLiteral("PrepareForSleep"));
        signal << sleeping;
        m_bus.send(signal);
    }
    void SetNetworkState(uint state) { m_network->setState(state, m_bus); }

private:
    QDBusConnection m_bus;
    NetworkManager *m_network;
};

class Login final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
};

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication application(argc, argv);
    uint state = 70;
    const auto arguments = application.arguments();
    const auto option = arguments.indexOf(QStringLiteral("--network-state"));
    if (option >= 0 && option + 1 < arguments.size())
        state = arguments.at(option + 1).toUInt();

    auto bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        std::fputs("fake-system-services: no system bus\n", stderr);
        return 1;
    }
    NetworkManager network(state);
    Login login;
    Control control(bus, &network);
    if (!bus.registerVirtualObject(nmPath, &network)
        || !bus.registerObject(loginPath, &login, QDBusConnection::ExportAllSignals)
        || !bus.registerObject(QStringLiteral("/control"), &control, QDBusConnection::ExportAllSlots)) {
        std::fputs("fake-system-services: could not register its objects\n", stderr);
        return 1;
    }
    if (!bus.registerService(QStringLiteral("org.freedesktop.login1")) || !bus.registerService(nmService)) {
        std::fputs("fake-system-services: a service name is taken\n", stderr);
        return 1;
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    return application.exec();
}

#include "main.moc"
