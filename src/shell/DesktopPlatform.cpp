#include "shell/DesktopPlatform.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>

namespace ombrix {

SystemTrayItem::SystemTrayItem()
    : m_menu(std::make_unique<QMenu>()), m_icon(std::make_unique<QSystemTrayIcon>()) {
    m_icon->setContextMenu(m_menu.get());
}

SystemTrayItem::~SystemTrayItem() {
    m_icon->hide();
    m_icon->setContextMenu(nullptr);
}

bool SystemTrayItem::isAvailable() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void SystemTrayItem::setToolTip(const QString &text) {
    m_icon->setToolTip(text);
}

void SystemTrayItem::setIcon(const QIcon &icon) {
    m_icon->setIcon(icon);
}

void SystemTrayItem::setMenu(const QList<TrayMenuRow> &rows) {
    m_menu->clear();
    m_status = nullptr;
    for (const auto &row : rows) {
        switch (row.kind) {
        case TrayMenuRow::Kind::status:
            m_status = m_menu->addAction(row.title);
            m_status->setEnabled(false);
            break;
        case TrayMenuRow::Kind::separator:
            m_menu->addSeparator();
            break;
        case TrayMenuRow::Kind::command: {
            auto *action = m_menu->addAction(row.title);
            auto run = row.action;
            QObject::connect(action, &QAction::triggered, action, [run] {
                if (run)
                    run();
            });
            break;
        }
        }
    }
}

void SystemTrayItem::setStatusTitle(const QString &text) {
    if (m_status)
        m_status->setText(text);
}

void SystemTrayItem::show() {
    m_icon->show();
}

void DialogMessagePresenter::show(const QString &text) {
    // Application-modal without a nested event loop: the caller goes on at once.
    auto *box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("Ombrix Notifications"),
                                QStringLiteral("Ombrix Notifications"), QMessageBox::Ok);
    box->setInformativeText(text);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    box->show();
    box->raise();
    box->activateWindow();
}

bool DesktopUrlOpener::open(const QUrl &url, const QByteArray &activationToken) {
    // The browser is started as a child of this process and inherits its
    // environment; the token is set for that launch only.
    const bool hadToken = qEnvironmentVariableIsSet("XDG_ACTIVATION_TOKEN");
    const auto previous = qgetenv("XDG_ACTIVATION_TOKEN");
    if (!activationToken.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", activationToken);
    const bool opened = QDesktopServices::openUrl(url);
    if (!activationToken.isEmpty()) {
        if (hadToken)
            qputenv("XDG_ACTIVATION_TOKEN", previous);
        else
            qunsetenv("XDG_ACTIVATION_TOKEN");
    }
    return opened;
}

} // namespace ombrix
