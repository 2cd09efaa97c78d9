#pragma once

// The real desktop behind the shell's interfaces: a system tray icon with its
// menu, modal message boxes, and the default browser. (The status window is in
// DesktopStatusWindow.h.)

#include "pairing/UrlOpener.h"
#include "shell/ShellPlatform.h"
#include "shell/TrayHostWatch.h"
#include "shell/X11Desktop.h"

#include <QAction>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

#include <chrono>
#include <memory>

namespace ombrix {

// The tray icon, made only once a tray is there: Qt decides between its D-Bus
// (StatusNotifierItem) tray and the X11 (XEmbed) one when the icon is made, and
// keeps that choice for the life of the process. So the icon is made when a
// StatusNotifierItem host appears, at start or later; on X11, when only an XEmbed
// tray has been there for xembedWait, the icon goes there. Qt registers a D-Bus
// icon again with each watcher that replaces the last.
class SystemTrayItem final : public QObject, public TrayItem {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds xembedWait{3};

    explicit SystemTrayItem(QDBusConnection bus);
    ~SystemTrayItem() override;

    void setToolTip(const QString &text) override;
    void setIcon(const QIcon &icon) override;
    void setMenu(const QList<TrayMenuRow> &rows) override;
    void setStatusTitle(const QString &text) override;
    void setActivation(std::function<void()> activate) override;
    void setTrayWatch(std::function<void(bool shown)> changed) override;
    void show() override;

private:
    enum class Kind { none, statusNotifier, xembed };

    void hostChanged(bool present);
    void considerXembed();
    void makeIcon(Kind kind);
    void activated(QSystemTrayIcon::ActivationReason reason);
    void setShown(bool shown);

    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_icon;
    QPointer<QAction> m_status;
    QString m_toolTip;
    QIcon m_image;
    Kind m_kind = Kind::none;
    bool m_wanted = false;
    bool m_shown = false;
    std::function<void()> m_activate;
    std::function<void(bool)> m_trayWatch;
    TrayHostWatch m_hosts;
    std::unique_ptr<x11::TrayManagerWatch> m_xembed;
    QTimer m_xembedWait;
};

// A message box titled with the application's name, the message as its text, the
// warning or information icon as `severity` says, and the application icon on the window.
class DialogMessagePresenter final : public MessagePresenter {
public:
    // The least width of the box, in pixels.
    static constexpr int minimumWidth = 380;
    void show(const QString &text, MessageSeverity severity) override;
    // The box show() shows, not yet shown; the caller owns it.
    static QMessageBox *makeBox(const QString &text, MessageSeverity severity);
};

// QDesktopServices::openUrl; an activation token is handed to the launched
// browser as XDG_ACTIVATION_TOKEN.
class DesktopUrlOpener final : public UrlOpener {
public:
    bool open(const QUrl &url, const QByteArray &activationToken) override;
};

} // namespace ombrix
