#pragma once

// The desktop pieces the shell drives, behind small interfaces: the tray item
// with its menu, the status window, modal messages, and the delivery supervisor
// as the shell sees it.
// The real ones live in DesktopPlatform.h (the supervisor in
// OmbrixAppletDelivery.h); tests use recording ones.

#include "core/MessageSeverity.h"

#include <QByteArray>
#include <QIcon>
#include <QList>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace ombrix {

struct TrayMenuRow {
    enum class Kind {
        status,     // an inactive line showing the status text
        separator,
        command,    // a row that runs `action` when chosen; no keyboard shortcut
    };
    Kind kind;
    QString title;
    std::function<void()> action;
    // Where set, the status window asks this question first and runs `action`
    // only when the person confirms with the row's title.
    QString confirmation = {};
};

class TrayItem {
public:
    virtual ~TrayItem() = default;
    virtual void setToolTip(const QString &text) = 0;
    // A null icon leaves the item without an image.
    virtual void setIcon(const QIcon &icon) = 0;
    // Replaces the menu; exactly one status row is expected.
    virtual void setMenu(const QList<TrayMenuRow> &rows) = 0;
    // The title of the status row.
    virtual void setStatusTitle(const QString &text) = 0;
    // What a primary click does where the menu cannot be opened at the pointer
    // (Wayland): there it opens the status window instead.
    virtual void setActivation(std::function<void()> activate) = 0;
    // Told true when a tray shows the item (at once when one already does), false
    // when that tray is gone.
    virtual void setTrayWatch(std::function<void(bool shown)> changed) = 0;
    // Shows the item in the desktop's tray: now when there is one, else as soon as
    // one appears, and again in each tray that replaces it.
    virtual void show() = 0;
};

// The window that stands in for the tray's menu where there is no tray, and
// whenever the person asks for it: the status line and the menu's commands.
class StatusWindow {
public:
    virtual ~StatusWindow() = default;
    // The menu's rows: the status row's title and the commands.
    virtual void setRows(const QList<TrayMenuRow> &rows) = 0;
    virtual void setStatusTitle(const QString &text) = 0;
    // Shows the window, or brings it forward, with the activation token (Wayland)
    // or startup identifier (X11) of the launch that asked for it, if any.
    virtual void present(const QByteArray &activationToken) = 0;
    // Ends the launch feedback (a busy pointer) of a launch that shows no window.
    virtual void release(const QByteArray &activationToken) = 0;
    virtual bool isVisible() const = 0;
};

// Shows a modal message titled with the application's name, its icon told by
// `severity`. Called on the main thread.
class MessagePresenter {
public:
    virtual ~MessagePresenter() = default;
    virtual void show(const QString &text, MessageSeverity severity) = 0;
};

// The delivery supervisor: keeps live delivery running and reports its state
// as status texts, always on the main thread.
class DeliveryControl {
public:
    using StatusCallback = std::function<void(const QString &)>;
    virtual ~DeliveryControl() = default;
    // Starts a run, replacing the one going on.
    virtual void start(const QUrl &origin, StatusCallback status) = 0;
    // Cancels the run going on, if any.
    virtual void stop() = 0;
    // Resolves once every run stopped so far has unwound; at once when none is
    // unwinding (or the supervisor does not tell).
    virtual QCoro::Task<void> settled() { co_return; }
};

using DeliveryFactory = std::function<std::unique_ptr<DeliveryControl>()>;

// What forgetting the account on this computer came to.
enum class AccountForgetting {
    forgotten, // the receiver item is gone (or was never there), and what it delivered is cleared
    locked,    // the item stays locked away: the person did not unlock the keyring; nothing changed
    failed,    // the item could not be removed; nothing was cleared
    uncertain, // the wait ended before the keyring answered the deletion: the item
               // may be gone; nothing was cleared
};

} // namespace ombrix
