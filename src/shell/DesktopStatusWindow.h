#pragma once

// The status window: the applet's icon, its title, the status line kept current,
// and the menu's commands as buttons. Closing it (Escape, Close, the title bar)
// only hides it; the applet goes on.

#include "shell/ShellPlatform.h"

#include <QDialog>
#include <QHash>
#include <QIcon>
#include <QMessageBox>
#include <QPointer>

#include <functional>
#include <memory>

class QLabel;
class QPushButton;
class QVBoxLayout;
class QHBoxLayout;

namespace ombrix {

// The status window's dialog, made once and kept while the applet runs.
class StatusDialog final : public QDialog {
    Q_OBJECT

public:
    // The side of the applet's icon, in device-independent pixels.
    static constexpr int iconSide = 48;

    explicit StatusDialog(const QIcon &icon, QWidget *parent = nullptr);

    void setRows(const QList<TrayMenuRow> &rows);
    void setStatusTitle(const QString &text);
    // The status line as shown (translated).
    QString statusTitle() const;
    // The button of the command titled `title`; null when there is none.
    QPushButton *button(const QString &title) const;

    // The question a command asks before it runs, while it is open; null otherwise.
    QMessageBox *question() const { return m_question; }

private:
    void showStatus(const QString &text);
    // The buttons' titles and which are offered, by the status; the default.
    void refresh();
    void chooseDefault();
    void confirm(const QString &question, const QString &title, const std::function<void()> &run);

    // The status line as the applet holds it (in English), which chooses the default.
    QString m_statusIdentity;
    QLabel *m_status = nullptr;
    QVBoxLayout *m_commands = nullptr;
    QHBoxLayout *m_bottom = nullptr;
    QPushButton *m_close = nullptr;
    // By the command's title as the applet holds it (in English).
    QHash<QString, QPushButton *> m_buttons;
    // Their titles in the window's order.
    QStringList m_order;
    QPointer<QMessageBox> m_question;
};

class DesktopStatusWindow final : public StatusWindow {
public:
    explicit DesktopStatusWindow(const QIcon &icon);
    ~DesktopStatusWindow() override;

    void setRows(const QList<TrayMenuRow> &rows) override;
    void setStatusTitle(const QString &text) override;
    void present(const QByteArray &activationToken) override;
    void release(const QByteArray &activationToken) override;
    bool isVisible() const override;

    StatusDialog *dialog() const { return m_dialog.get(); }

private:
    std::unique_ptr<StatusDialog> m_dialog;
};

} // namespace ombrix
