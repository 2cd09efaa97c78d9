// The real applet on a private session bus and a private X server (Xvfb), as
// at login: the tray host comes after the applet, goes and comes back; an X11
// session with only an XEmbed tray; the applet launched a second time; what the
// tray shows under a German and an English locale.

#include "support/PrivateBus.h"
#include "support/Sync.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

using namespace ombrix;
using namespace std::chrono_literals;

namespace {

template<typename T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

// An X server of the test's own; the display number is the first free one.
class VirtualDisplay {
public:
    VirtualDisplay() {
        m_server.setProgram(QStringLiteral("Xvfb"));
        // -displayfd picks a free display and writes its number to that descriptor.
        m_server.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                               QStringLiteral("0"), QStringLiteral("800x600x24"), QStringLiteral("-nolisten"),
                               QStringLiteral("tcp")});
        m_server.setProcessChannelMode(QProcess::SeparateChannels);
        m_server.setStandardErrorFile(QProcess::nullDevice());
        m_server.start();
        if (m_server.waitForStarted(5000) && m_server.waitForReadyRead(10000))
            m_name = QStringLiteral(":") + QString::fromLatin1(m_server.readLine()).trimmed();
        if (!m_name.isEmpty())
            m_connection = xcb_connect(m_name.toLatin1().constData(), nullptr);
    }
    ~VirtualDisplay() {
        if (m_connection)
            xcb_disconnect(m_connection);
        m_server.terminate();
        m_server.waitForFinished(5000);
    }

    bool ready() const { return m_connection && !xcb_connection_has_error(m_connection); }
    QString name() const { return m_name; }
    xcb_connection_t *connection() const { return m_connection; }
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root; }

    xcb_atom_t atom(const char *name) const {
        XcbReply<xcb_intern_atom_reply_t> reply(
            xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 0, uint16_t(strlen(name)), name), nullptr),
            &std::free);
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    // The titles of the mapped top-level windows of process `pid`.
    QStringList visibleWindows(qint64 pid) const {
        QStringList titles;
        for (const auto window : visibleWindowIDs(pid))
            titles << QString::fromUtf8(property(window, atom("_NET_WM_NAME"), atom("UTF8_STRING")));
        return titles;
    }

    QList<xcb_window_t> visibleWindowIDs(qint64 pid) const {
        QList<xcb_window_t> windows;
        XcbReply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, root()), nullptr), &std::free);
        if (!tree)
            return windows;
        const auto *children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            const auto window = children[i];
            XcbReply<xcb_get_window_attributes_reply_t> attributes(
                xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, window), nullptr),
                &std::free);
            if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
                continue;
            if (property(window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL).toUInt() == pid)
                windows << window;
        }
        return windows;
    }

    // The raw value of a window's property; a CARDINAL as its decimal text.
    QByteArray property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) const {
        XcbReply<xcb_get_property_reply_t> reply(
            xcb_get_property_reply(m_connection, xcb_get_property(m_connection, 0, window, name, type, 0, 1024),
                                   nullptr),
            &std::free);
        if (!reply || reply->type == XCB_ATOM_NONE)
            return {};
        const auto *data = static_cast<const char *>(xcb_get_property_value(reply.get()));
        const int length = xcb_get_property_value_length(reply.get());
        if (type == XCB_ATOM_CARDINAL && length == 4)
            return QByteArray::number(*reinterpret_cast<const quint32 *>(data));
        return QByteArray(data, length);
    }

    // Receives from now on what is sent to the root window for property-change
    // listeners: the startup notification messages among it.
    void listenForStartupMessages() {
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(m_connection, root(), XCB_CW_EVENT_MASK, &mask);
        xcb_flush(m_connection);
    }
    // The startup notification messages received so far, each whole.
    QList<QByteArray> startupMessages() {
        const auto begin = atom("_NET_STARTUP_INFO_BEGIN");
        const auto more = atom("_NET_STARTUP_INFO");
        while (auto *event = xcb_poll_for_event(m_connection)) {
            const auto *message = reinterpret_cast<const xcb_client_message_event_t *>(event);
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE && message->format == 8 &&
                (message->type == begin || message->type == more)) {
                if (message->type == begin)
                    m_partial.clear();
                const QByteArray piece(reinterpret_cast<const char *>(message->data.data8), 20);
                const auto end = piece.indexOf('\0');
                m_partial += end < 0 ? piece : piece.left(end);
                if (end >= 0)
                    m_messages << std::exchange(m_partial, {});
            }
            std::free(event);
        }
        return m_messages;
    }

private:
    QProcess m_server;
    QString m_name;
    xcb_connection_t *m_connection = nullptr;
    QByteArray m_partial;
    QList<QByteArray> m_messages;
};

// A program of the test, its output gathered as it comes.
class Program {
public:
    Program(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment) {
        m_process.setProgram(program);
        m_process.setArguments(arguments);
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&m_process, &QProcess::readyRead, [this] { m_output += m_process.readAll(); });
        m_process.start();
    }
    ~Program() { end(); }

    void end() {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished(2000);
    }
    qint64 pid() const { return m_process.processId(); }
    QByteArray output() const { return m_output; }
    int count(const QByteArray &line) const { return int(m_output.count(line)); }
    bool says(const QByteArray &line, int times = 1, std::chrono::milliseconds limit = 30s) {
        const bool said = test::spinUntil([&] { return count(line) >= times; }, limit);
        if (!said)
            ADD_FAILURE() << "waited for \"" << line.toStdString() << "\" in:\n" << m_output.toStdString();
        return said;
    }
    // Waits for the end; the exit code (-1 when it did not end in time).
    int finish(std::chrono::milliseconds limit = 30s) {
        if (!test::spinUntil([&] { return m_process.state() == QProcess::NotRunning; }, limit))
            return -1;
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

private:
    QProcess m_process;
    QByteArray m_output;
};

class TrayLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        // What the bus starts on demand (a secret store) lives in the test's folder.
        for (const auto *name : {"HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"})
            qputenv(name, home.path().toUtf8());
        test::PrivateBus::instance();
        ASSERT_TRUE(display.ready()) << "no Xvfb (is the xvfb package installed?)";
        environment = QProcessEnvironment::systemEnvironment();
        for (const auto *name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"})
            environment.remove(QString::fromLatin1(name));
        environment.insert(QStringLiteral("DISPLAY"), display.name());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
        // Nothing is delivered here: whatever the keyring says, no request leaves the machine.
        environment.insert(QStringLiteral("OMBRIX_CONNECT_TO"), QStringLiteral("127.0.0.1:9"));
    }

    std::unique_ptr<Program> applet(const QStringList &arguments = {}, const QProcessEnvironment &extra = {}) {
        auto env = environment;
        for (const auto &key : extra.keys())
            env.insert(key, extra.value(key));
        return std::make_unique<Program>(QStringLiteral(OMBRIX_APPLET), arguments, env);
    }
    std::unique_ptr<Program> watcher(const QStringList &arguments = {}) {
        return std::make_unique<Program>(QStringLiteral(FAKE_TRAY_WATCHER), arguments, environment);
    }
    static bool named(const QString &name) {
        return QDBusConnection::sessionBus().interface()->isServiceRegistered(name);
    }

    // What a panel reads from the item over the bus under the locale `lang` (its
    // tool tip and its menu), and the status the running copy answers over the bus.
    struct Shown {
        QString toolTip;
        QString menu;
        QString status;
    };
    Shown shownUnder(const QString &lang) {
        auto panel = watcher();
        QProcessEnvironment locale;
        locale.insert(QStringLiteral("LANG"), lang);
        for (const auto *name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"})
            locale.insert(QString::fromLatin1(name), QString());
        auto running = applet({QStringLiteral("--autostart")}, locale);
        Shown shown;
        if (!panel->says("tray item registered: "))
            return shown;
        // No secret store on this bus: delivery settles on the keyring's status.
        if (!running->says("status: No keyring is available for notifications"))
            return shown;
        const auto item = QString::fromUtf8(panel->output())
                              .split(QLatin1Char('\n'))
                              .filter(QStringLiteral("tray item registered: "))
                              .value(0)
                              .section(QStringLiteral(": "), 1);
        const QString destination = QStringLiteral("--dest=") + item.section(QLatin1Char('/'), 0, 0);
        const auto property = [&](const char *name) {
            return busSend({destination, QStringLiteral("/StatusNotifierItem"),
                            QStringLiteral("org.freedesktop.DBus.Properties.Get"),
                            QStringLiteral("string:org.kde.StatusNotifierItem"),
                            QString(QStringLiteral("string:") + QLatin1String(name))});
        };
        const auto menu = property("Menu").section(QStringLiteral("object path \""), 1).section(QLatin1Char('"'), 0, 0);
        shown.toolTip = property("ToolTip");
        shown.menu = busSend({destination, menu, QStringLiteral("com.canonical.dbusmenu.GetLayout"),
                              QStringLiteral("int32:0"), QStringLiteral("int32:-1"), QStringLiteral("array:string:")});
        shown.status = busSend({QStringLiteral("--dest=" OMBRIX_APP_ID),
                                QStringLiteral("/com/quorvanta/ombrix/notifications/applet"),
                                QStringLiteral("com.quorvanta.ombrix.notifications.Applet.Status")});
        return shown;
    }
    // What dbus-send prints for a call on the private bus (strings as they are, in UTF-8).
    static QString busSend(const QStringList &arguments) {
        QProcess send;
        send.start(QStringLiteral("dbus-send"),
                   QStringList{QStringLiteral("--session"), QStringLiteral("--print-reply")} + arguments);
        send.waitForFinished(10000);
        return QString::fromUtf8(send.readAllStandardOutput() + send.readAllStandardError());
    }

    VirtualDisplay display;
    QTemporaryDir home;
    QProcessEnvironment environment;
};

TEST_F(TrayLifecycle, TheIconRegistersWithATrayThatComesLaterAndWithEachThatReplacesIt) {
    // At login the autostart entry and the panel start side by side.
    auto running = applet({QStringLiteral("--autostart")});
    ASSERT_TRUE(test::spinUntil([] { return named(QStringLiteral(OMBRIX_APP_ID)); }, 30s));
    test::spin(1500ms);
    EXPECT_EQ(running->count("tray host"), 0);

    // The watcher comes first, its host (the panel's tray) a moment later: the
    // icon is made for the host, not for the watcher alone (Qt would choose no tray).
    auto panel = watcher({QStringLiteral("--host-after"), QStringLiteral("1500")});
    ASSERT_TRUE(panel->says("tray item registered: "));
    EXPECT_LT(panel->output().indexOf("host registered"), panel->output().indexOf("tray item registered"));
    EXPECT_TRUE(running->says("a tray host appeared"));

    // --status sees the icon in the tray.
    auto status = applet({QStringLiteral("--status")});
    status->finish();
    EXPECT_TRUE(status->output().contains("registered, showing the applet's icon")) << status->output().toStdString();

    // The panel restarts: its watcher goes, a new one comes.
    panel->end();
    EXPECT_TRUE(running->says("the tray host is gone"));
    auto restarted = watcher();
    EXPECT_TRUE(restarted->says("tray item registered: "));
    EXPECT_TRUE(running->says("a tray host appeared", 2));
    EXPECT_EQ(running->count("tray host"), 3) << running->output().toStdString();
    // No window at login, with a tray or not.
    EXPECT_TRUE(display.visibleWindows(running->pid()).isEmpty());
}

TEST_F(TrayLifecycle, WithOnlyAnXEmbedTrayTheIconDocksThere) {
    auto running = applet({QStringLiteral("--autostart")});
    ASSERT_TRUE(test::spinUntil([] { return named(QStringLiteral(OMBRIX_APP_ID)); }, 30s));

    // An XEmbed tray manager: it owns the selection and announces itself.
    auto *c = display.connection();
    const auto manager = xcb_generate_id(c);
    auto *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, manager, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    const auto selection = display.atom("_NET_SYSTEM_TRAY_S0");
    xcb_set_selection_owner(c, manager, selection, XCB_CURRENT_TIME);
    xcb_client_message_event_t announce{};
    announce.response_type = XCB_CLIENT_MESSAGE;
    announce.format = 32;
    announce.window = screen->root;
    announce.type = display.atom("MANAGER");
    announce.data.data32[0] = XCB_CURRENT_TIME;
    announce.data.data32[1] = selection;
    announce.data.data32[2] = manager;
    xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char *>(&announce));
    xcb_flush(c);

    // The icon asks the manager to dock it.
    const auto opcode = display.atom("_NET_SYSTEM_TRAY_OPCODE");
    xcb_window_t docked = XCB_WINDOW_NONE;
    EXPECT_TRUE(test::spinUntil(
        [&] {
            while (auto *event = xcb_poll_for_event(c)) {
                const auto *message = reinterpret_cast<const xcb_client_message_event_t *>(event);
                if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE && message->type == opcode &&
                    message->data.data32[1] == 0 /* SYSTEM_TRAY_REQUEST_DOCK */)
                    docked = message->data.data32[2];
                std::free(event);
            }
            return docked != XCB_WINDOW_NONE;
        },
        20s))
        << running->output().toStdString();
    EXPECT_EQ(display.property(docked, display.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL).toLongLong(), running->pid());
    EXPECT_TRUE(running->says("showing the icon in the X11 system tray (XEmbed)"));
    xcb_destroy_window(c, manager);
    xcb_flush(c);
}

TEST_F(TrayLifecycle, ASecondLaunchShowsTheRunningCopysWindowButNotOneStartedWithTheSession) {
    auto panel = watcher();
    ASSERT_TRUE(panel->says("fake tray watcher ready"));
    auto running = applet({QStringLiteral("--autostart")});
    ASSERT_TRUE(panel->says("tray item registered: "));

    // The session's start again (a second autostart entry, a session restored): nothing shows.
    auto quiet = applet({QStringLiteral("--autostart")});
    EXPECT_EQ(quiet->finish(), 0);
    test::spin(1s);
    EXPECT_TRUE(display.visibleWindows(running->pid()).isEmpty());
    EXPECT_EQ(running->count("showing the status window"), 0);

    // Launched again from the application grid: the window shows, in the running
    // copy, with the launch's identifier, which in GNOME Shell's form names the
    // application (with a space).
    const QByteArray launchID = "gnome-shell/Ombrix Notifications/2279-0-host_TIME1234";
    display.listenForStartupMessages();
    QProcessEnvironment launcher;
    launcher.insert(QStringLiteral("DESKTOP_STARTUP_ID"), QString::fromLatin1(launchID));
    auto again = applet({}, launcher);
    EXPECT_EQ(again->finish(), 0) << again->output().toStdString();
    EXPECT_TRUE(again->output().contains("already running in this session; its window is shown"));
    EXPECT_TRUE(test::spinUntil([&] { return !display.visibleWindows(running->pid()).isEmpty(); }, 20s));
    EXPECT_EQ(display.visibleWindows(running->pid()), QStringList{QStringLiteral("Ombrix Notifications")});
    // The window carries the launch's startup identifier, for the window manager.
    const auto shown = display.visibleWindowIDs(running->pid()).value(0);
    EXPECT_EQ(display.property(shown, display.atom("_NET_STARTUP_ID"), display.atom("UTF8_STRING")), launchID);
    // And the launch's feedback (the busy pointer) ends.
    EXPECT_TRUE(test::spinUntil(
        [&] { return display.startupMessages().contains("remove: ID=\"" + launchID + "\""); }, 5s))
        << QByteArrayList(display.startupMessages()).join('\n').toStdString();
    EXPECT_TRUE(running->says("showing the status window"));
    EXPECT_TRUE(display.visibleWindows(again->pid()).isEmpty());
}

TEST_F(TrayLifecycle, UnderAGermanLocaleTheTrayShowsGermanAndTheBusCarriesTheStatusByName) {
    const auto shown = shownUnder(QStringLiteral("de_DE.UTF-8"));
    EXPECT_TRUE(shown.toolTip.contains(QStringLiteral("Für Benachrichtigungen ist kein Schlüsselbund verfügbar")))
        << shown.toolTip.toStdString();
    for (const auto *text : {"Für Benachrichtigungen ist kein Schlüsselbund verfügbar", "Mit Ombrix verbinden",
                             "Ombrix Beta öffnen", "Testbenachrichtigung anzeigen", "Ombrix Notifications beenden"})
        EXPECT_TRUE(shown.menu.contains(QString::fromUtf8(text))) << text << "\n" << shown.menu.toStdString();
    EXPECT_TRUE(shown.status.contains(QStringLiteral("string \"no-keyring\""))) << shown.status.toStdString();
}

TEST_F(TrayLifecycle, UnderCTheTrayShowsTheEnglishTexts) {
    const auto shown = shownUnder(QStringLiteral("C.UTF-8"));
    EXPECT_TRUE(shown.toolTip.contains(QStringLiteral("No keyring is available for notifications")))
        << shown.toolTip.toStdString();
    for (const auto *text : {"No keyring is available for notifications", "Connect to Ombrix", "Open Ombrix Beta",
                             "Show Test Notification", "Quit Ombrix Notifications"})
        EXPECT_TRUE(shown.menu.contains(QString::fromUtf8(text))) << text << "\n" << shown.menu.toStdString();
    EXPECT_TRUE(shown.status.contains(QStringLiteral("string \"no-keyring\""))) << shown.status.toStdString();
}

} // namespace
