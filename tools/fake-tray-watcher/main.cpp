// fake-tray-watcher: a minimal org.kde.StatusNotifierWatcher that also says a
// host is registered, so that Qt shows tray icons as StatusNotifierItems on the
// session bus. Each item registered or gone is printed as one line.
//
//   fake-tray-watcher [--host-after MILLISECONDS]
//
// --host-after: no host at first, as when a desktop's watcher starts before its
// panel; the host registers that much later (StatusNotifierHostRegistered).

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QStringList>
#include <QTimer>

#include <cstdio>

namespace {

const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");

void say(const QString &line) {
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class Watcher : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    explicit Watcher(QDBusConnection bus) : m_owners(QString(), bus, QDBusServiceWatcher::WatchForUnregistration) {
        connect(&m_owners, &QDBusServiceWatcher::serviceUnregistered, this, [this](const QString &owner) {
            for (qsizetype i = m_items.size() - 1; i >= 0; --i) {
                if (!m_items.at(i).startsWith(owner))
                    continue;
                const QString item = m_items.takeAt(i);
                say(QStringLiteral("tray item gone: ") + item);
                Q_EMIT StatusNotifierItemUnregistered(item);
            }
            m_owners.removeWatchedService(owner);
        });
    }

    QStringList items() const { return m_items; }
    bool hostRegistered() const { return m_host; }

    void registerHost() {
        m_host = true;
        say(QStringLiteral("host registered"));
        Q_EMIT StatusNotifierHostRegistered();
    }
    int protocolVersion() const { return 0; }

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString &serviceOrPath) {
        const QString owner = message().service();
        // An item names its bus name, or only its object path on the caller's connection.
        const QString item = serviceOrPath.startsWith(QLatin1Char('/')) ? owner + serviceOrPath : serviceOrPath;
        if (!m_items.contains(item)) {
            m_items.append(item);
            m_owners.addWatchedService(owner);
            say(QStringLiteral("tray item registered: ") + item);
        }
        Q_EMIT StatusNotifierItemRegistered(item);
    }
    void RegisterStatusNotifierHost(const QString &) {}

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString &item);
    void StatusNotifierItemUnregistered(const QString &item);
    void StatusNotifierHostRegistered();

private:
    QStringList m_items;
    QDBusServiceWatcher m_owners;
    bool m_host = false;
};

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fputs("fake-tray-watcher: no session bus\n", stderr);
        return 1;
    }
    Watcher watcher(bus);
    if (!bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                QDBusConnection::ExportAllProperties) ||
        !bus.registerService(watcherService)) {
        std::fputs("fake-tray-watcher: org.kde.StatusNotifierWatcher is taken\n", stderr);
        return 1;
    }
    say(QStringLiteral("fake tray watcher ready"));
    const auto arguments = app.arguments();
    const auto delay = arguments.indexOf(QStringLiteral("--host-after"));
    if (delay > 0 && delay + 1 < arguments.size())
        QTimer::singleShot(arguments.at(delay + 1).toInt(), &watcher, &Watcher::registerHost);
    else
        watcher.registerHost();
    return app.exec();
}

#include "main.moc"
