#include "shell/X11Desktop.h"

#include <QGuiApplication>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace ombrix::x11 {

namespace {

xcb_connection_t *connection() {
    if (!qGuiApp)
        return nullptr;
    const auto *native = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return native ? native->connection() : nullptr;
}

// The screen of DISPLAY (":0.1" is screen 1).
int screenNumber() {
    const QByteArray display = qgetenv("DISPLAY");
    const int colon = display.lastIndexOf(':');
    const int dot = display.indexOf('.', colon < 0 ? 0 : colon);
    return dot < 0 ? 0 : display.mid(dot + 1).toInt();
}

xcb_screen_t *screen(xcb_connection_t *c) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int n = screenNumber(); n > 0 && it.rem > 0; --n)
        xcb_screen_next(&it);
    return it.rem > 0 ? it.data : nullptr;
}

xcb_atom_t atom(xcb_connection_t *c, const QByteArray &name) {
    const auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.constData());
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(c, cookie, nullptr),
                                                                         &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

QByteArray traySelection() {
    return "_NET_SYSTEM_TRAY_S" + QByteArray::number(screenNumber());
}

xcb_window_t windowID(QWindow *window) {
    return window ? static_cast<xcb_window_t>(window->winId()) : xcb_window_t(XCB_WINDOW_NONE);
}

// The time stamp a launcher puts at the end of a startup identifier ("..._TIME1234").
uint32_t startupTime(const QByteArray &startupID) {
    const int at = startupID.lastIndexOf("_TIME");
    if (at < 0)
        return XCB_CURRENT_TIME;
    bool ok = false;
    const auto time = startupID.mid(at + 5).toUInt(&ok);
    return ok ? time : uint32_t(XCB_CURRENT_TIME);
}

// A value of a startup notification message: quoted, with \ and " escaped, when
// it holds a space, a quote or a backslash.
QByteArray messageValue(const QByteArray &value) {
    if (!value.contains(' ') && !value.contains('"') && !value.contains('\\'))
        return value;
    QByteArray quoted("\"");
    for (const char ch : value) {
        if (ch == '"' || ch == '\\')
            quoted += '\\';
        quoted += ch;
    }
    return quoted + '"';
}

} // namespace

bool isX11Session() {
    return connection() && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
           qEnvironmentVariable("XDG_SESSION_TYPE") != QLatin1String("wayland");
}

bool trayManagerPresent() {
    auto *c = connection();
    if (!c)
        return false;
    const auto selection = atom(c, traySelection());
    if (selection == XCB_ATOM_NONE)
        return false;
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> reply(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr), &std::free);
    return reply && reply->owner != XCB_WINDOW_NONE;
}

TrayManagerWatch::TrayManagerWatch(QObject *parent) : QObject(parent) {
    auto *c = connection();
    auto *root = c ? screen(c) : nullptr;
    if (!root)
        return;
    m_managerAtom = atom(c, "MANAGER");
    m_selectionAtom = atom(c, traySelection());
    // A manager announces itself to the root window's StructureNotify listeners.
    // Qt listens there already; the mask is kept as it is and only added to.
    std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, root->root), nullptr), &std::free);
    if (attributes && !(attributes->your_event_mask & XCB_EVENT_MASK_STRUCTURE_NOTIFY)) {
        const uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, root->root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(c);
    }
    qGuiApp->installNativeEventFilter(this);
}

TrayManagerWatch::~TrayManagerWatch() {
    if (qGuiApp && m_managerAtom != 0)
        qGuiApp->removeNativeEventFilter(this);
}

bool TrayManagerWatch::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) {
    if (eventType != "xcb_generic_event_t" || !message)
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
        return false;
    const auto *client = static_cast<const xcb_client_message_event_t *>(message);
    if (client->format == 32 && client->type == m_managerAtom && client->data.data32[1] == m_selectionAtom)
        QMetaObject::invokeMethod(this, &TrayManagerWatch::appeared, Qt::QueuedConnection);
    return false; // Qt's own tray code listens for it too
}

void setStartupID(QWindow *window, const QByteArray &startupID) {
    auto *c = connection();
    const auto id = windowID(window);
    if (!c || id == XCB_WINDOW_NONE)
        return;
    const auto property = atom(c, "_NET_STARTUP_ID");
    if (startupID.isEmpty())
        xcb_delete_property(c, id, property);
    else
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, property, atom(c, "UTF8_STRING"), 8,
                            static_cast<uint32_t>(startupID.size()), startupID.constData());
    xcb_flush(c);
}

void activate(QWindow *window, const QByteArray &startupID) {
    auto *c = connection();
    auto *root = c ? screen(c) : nullptr;
    const auto id = windowID(window);
    if (!root || id == XCB_WINDOW_NONE)
        return;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = id;
    event.type = atom(c, "_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 1; // from an application
    event.data.data32[1] = startupTime(startupID);
    event.data.data32[2] = XCB_WINDOW_NONE;
    xcb_send_event(c, 0, root->root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char *>(&event));
    xcb_flush(c);
}

void endStartup(const QByteArray &startupID) {
    auto *c = connection();
    auto *root = c ? screen(c) : nullptr;
    if (!root || startupID.isEmpty())
        return;
    // The message goes in pieces of 20 bytes, its final NUL included: the first
    // as _NET_STARTUP_INFO_BEGIN, the rest as _NET_STARTUP_INFO.
    const QByteArray message = "remove: ID=" + messageValue(startupID);
    const char *data = message.constData();
    const qsizetype length = message.size() + 1;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 8;
    event.window = root->root;
    event.type = atom(c, "_NET_STARTUP_INFO_BEGIN");
    const auto more = atom(c, "_NET_STARTUP_INFO");
    for (qsizetype sent = 0; sent < length; sent += 20) {
        std::memset(event.data.data8, 0, sizeof event.data.data8);
        std::memcpy(event.data.data8, data + sent, static_cast<size_t>(std::min<qsizetype>(20, length - sent)));
        xcb_send_event(c, 0, root->root, XCB_EVENT_MASK_PROPERTY_CHANGE, reinterpret_cast<const char *>(&event));
        event.type = more;
    }
    xcb_flush(c);
}

} // namespace ombrix::x11
