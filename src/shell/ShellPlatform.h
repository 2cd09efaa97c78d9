#pragma once

// The desktop pieces the shell drives, behind small interfaces: the tray item
// with its menu, modal messages, and the delivery supervisor as the shell sees it.
// The real ones live in DesktopPlatform.h; tests use recording ones.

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
};

class TrayItem {
public:
    virtual ~TrayItem() = default;
    // Whether the desktop has a system tray to show the item in.
    virtual bool isAvailable() const = 0;
    virtual void setToolTip(const QString &text) = 0;
    // A null icon leaves the item without an image.
    virtual void setIcon(const QIcon &icon) = 0;
    // Replaces the menu; exactly one status row is expected.
    virtual void setMenu(const QList<TrayMenuRow> &rows) = 0;
    // The title of the status row.
    virtual void setStatusTitle(const QString &text) = 0;
    virtual void show() = 0;
};

// Shows a modal message titled "Ombrix Notifications". Called on the main thread.
class MessagePresenter {
public:
    virtual ~MessagePresenter() = default;
    virtual void show(const QString &text) = 0;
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

} // namespace ombrix
