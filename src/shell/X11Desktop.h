#pragma once

// The few X11 things Qt has no public interface for: whether an XEmbed system
// tray is there, and startup notification (the launch's startup identifier, which
// lets a window come forward and ends the launcher's busy pointer). Every
// function does nothing outside an X11 session.

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QObject>

class QWindow;

namespace ombrix::x11 {

// Whether the applet is an X11 client of an X11 session: not Wayland, and not
// XWayland, where the pointer's position is not known to X11 clients.
bool isX11Session();

// Whether the XEmbed system tray selection of the default screen has an owner.
bool trayManagerPresent();

// Tells when an XEmbed system tray appears: its manager announces itself on the
// root window.
class TrayManagerWatch : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT

public:
    explicit TrayManagerWatch(QObject *parent = nullptr);
    ~TrayManagerWatch() override;

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

Q_SIGNALS:
    void appeared();

private:
    quint32 m_managerAtom = 0;
    quint32 m_selectionAtom = 0;
};

// Names the launch `startupID` on `window` before it is mapped (the window
// manager then treats the window as that launch's); an empty one clears it.
void setStartupID(QWindow *window, const QByteArray &startupID);

// Asks the window manager to activate the mapped `window` on behalf of the launch
// `startupID` (its time stamp passes focus-stealing prevention).
void activate(QWindow *window, const QByteArray &startupID);

// Ends the launch's startup notification.
void endStartup(const QByteArray &startupID);

} // namespace ombrix::x11
