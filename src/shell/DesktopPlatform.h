#pragma once

// The real desktop behind the shell's interfaces: a system tray icon with its
// menu, modal message boxes, and the default browser.

#include "pairing/UrlOpener.h"
#include "shell/ShellPlatform.h"

#include <QAction>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QSystemTrayIcon>

#include <memory>

namespace ombrix {

class SystemTrayItem final : public TrayItem {
public:
    SystemTrayItem();
    ~SystemTrayItem() override;

    bool isAvailable() const override;
    void setToolTip(const QString &text) override;
    void setIcon(const QIcon &icon) override;
    void setMenu(const QList<TrayMenuRow> &rows) override;
    void setStatusTitle(const QString &text) override;
    void show() override;

private:
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_icon;
    QPointer<QAction> m_status;
};

// A message box titled "Ombrix Notifications" with the message as its text, a
// warning icon (information for an expired link) and the application icon on the window.
class DialogMessagePresenter final : public MessagePresenter {
public:
    // The least width of the box, in pixels.
    static constexpr int minimumWidth = 380;
    void show(const QString &text) override;
    // The box show() shows, not yet shown; the caller owns it.
    static QMessageBox *makeBox(const QString &text);
};

QMessageBox::Icon messageIcon(const QString &text);

// QDesktopServices::openUrl; an activation token is handed to the launched
// browser as XDG_ACTIVATION_TOKEN.
class DesktopUrlOpener final : public UrlOpener {
public:
    bool open(const QUrl &url, const QByteArray &activationToken) override;
};

} // namespace ombrix
