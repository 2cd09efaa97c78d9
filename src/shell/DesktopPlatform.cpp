#include "shell/DesktopPlatform.h"

#include "core/AppIdentity.h"
#include "shell/NotificationsApp.h"
#include "shell/ShellLog.h"
#include "shell/Translations.h"

#include <QApplication>
#include <QCursor>
#include <QGridLayout>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMessageBox>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

namespace ombrix {

SystemTrayItem::SystemTrayItem(QDBusConnection bus) : m_menu(std::make_unique<QMenu>()), m_hosts(bus) {
    connect(&m_hosts, &TrayHostWatch::hostChanged, this, &SystemTrayItem::hostChanged);
    m_xembedWait.setSingleShot(true);
    connect(&m_xembedWait, &QTimer::timeout, this, &SystemTrayItem::considerXembed);
}

SystemTrayItem::~SystemTrayItem() {
    if (m_icon) {
        m_icon->hide();
        m_icon->setContextMenu(nullptr);
    }
}

void SystemTrayItem::setToolTip(const QString &text) {
    m_toolTip = text;
    if (m_icon)
        m_icon->setToolTip(text);
}

void SystemTrayItem::setIcon(const QIcon &icon) {
    m_image = icon;
    if (m_icon)
        m_icon->setIcon(icon);
}

void SystemTrayItem::setMenu(const QList<TrayMenuRow> &rows) {
    m_menu->clear();
    m_status = nullptr;
    for (const auto &row : rows) {
        switch (row.kind) {
        case TrayMenuRow::Kind::status:
            m_status = m_menu->addAction(translated(row.title));
            m_status->setEnabled(false);
            break;
        case TrayMenuRow::Kind::separator:
            m_menu->addSeparator();
            break;
        case TrayMenuRow::Kind::command: {
            auto *action = m_menu->addAction(translated(row.title));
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
        m_status->setText(translated(text));
}

void SystemTrayItem::setActivation(std::function<void()> activate) {
    m_activate = std::move(activate);
}

void SystemTrayItem::setTrayWatch(std::function<void(bool)> changed) {
    m_trayWatch = std::move(changed);
}

void SystemTrayItem::show() {
    if (m_wanted)
        return;
    m_wanted = true;
    m_hosts.start();
    if (x11::isX11Session()) {
        m_xembed = std::make_unique<x11::TrayManagerWatch>();
        connect(m_xembed.get(), &x11::TrayManagerWatch::appeared, this, [this] {
            if (!m_icon && !m_xembedWait.isActive())
                m_xembedWait.start(xembedWait);
        });
        if (x11::trayManagerPresent())
            m_xembedWait.start(xembedWait);
    }
}

void SystemTrayItem::hostChanged(bool present) {
    if (present && !m_icon)
        makeIcon(Kind::statusNotifier);
    // An icon in an XEmbed tray stays there: Qt cannot move it.
    if (m_kind == Kind::statusNotifier)
        setShown(present);
}

void SystemTrayItem::considerXembed() {
    // A panel with both kinds of tray takes the X11 selection and the D-Bus name
    // at about the same time: the wait lets the D-Bus one win.
    if (m_icon || m_hosts.hostPresent() || !x11::trayManagerPresent())
        return;
    qCInfo(lcShell) << "no StatusNotifierItem host; showing the icon in the X11 system tray (XEmbed)";
    makeIcon(Kind::xembed);
    setShown(true);
}

void SystemTrayItem::makeIcon(Kind kind) {
    m_kind = kind;
    m_xembedWait.stop();
    m_xembed.reset();
    m_icon = std::make_unique<QSystemTrayIcon>();
    m_icon->setContextMenu(m_menu.get());
    m_icon->setIcon(m_image);
    m_icon->setToolTip(m_toolTip);
    connect(m_icon.get(), &QSystemTrayIcon::activated, this, &SystemTrayItem::activated);
    m_icon->show();
}

void SystemTrayItem::activated(QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::Trigger)
        return;
    // On X11 the menu opens at the pointer, as the context click's does. Wayland
    // has no position for it (and under XWayland the pointer is known only over
    // X11 windows): there the left click opens the status window.
    if (x11::isX11Session()) {
        if (!m_menu->isVisible())
            m_menu->popup(QCursor::pos());
    } else if (m_activate) {
        m_activate();
    }
}

void SystemTrayItem::setShown(bool shown) {
    if (shown == m_shown)
        return;
    m_shown = shown;
    if (m_trayWatch)
        m_trayWatch(shown);
}

QMessageBox *DialogMessagePresenter::makeBox(const QString &text, MessageSeverity severity) {
    const auto icon = severity == MessageSeverity::information ? QMessageBox::Information : QMessageBox::Warning;
    auto *box = new QMessageBox(icon, applicationName, translated(text), QMessageBox::Ok);
    box->setWindowIcon(applicationIcon(QGuiApplication::desktopFileName()));
    box->setTextFormat(Qt::PlainText);
    // Wide enough for the whole window title: a message box sizes itself to its
    // text alone, so the width is held by a spacer under the text (the text still
    // wraps where the box would grow too wide).
    if (auto *grid = qobject_cast<QGridLayout *>(box->layout()))
        grid->addItem(new QSpacerItem(minimumWidth, 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
                      grid->rowCount(), 0, 1, grid->columnCount());
    return box;
}

void DialogMessagePresenter::show(const QString &text, MessageSeverity severity) {
    // Application-modal without a nested event loop: the caller goes on at once.
    auto *box = makeBox(text, severity);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    box->show();
    box->raise();
    box->activateWindow();
}

namespace {

// Platforms without desktop services (offscreen, minimal) cannot open a URL
// themselves; there the browser is started as the desktop would start it:
// xdg-open, else the program named by BROWSER.
bool platformOpensUrls() {
    const auto platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

bool launchBrowser(const QUrl &url, const QByteArray &activationToken) {
    QString program = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (program.isEmpty())
        program = QStandardPaths::findExecutable(qEnvironmentVariable("BROWSER"));
    if (program.isEmpty())
        return false;
    QProcess browser;
    browser.setProgram(program);
    // Always an absolute https URL built here, never mistaken for an option.
    browser.setArguments({url.toString(QUrl::FullyEncoded)});
    auto environment = QProcessEnvironment::systemEnvironment();
    if (!activationToken.isEmpty())
        environment.insert(QStringLiteral("XDG_ACTIVATION_TOKEN"), QString::fromUtf8(activationToken));
    browser.setProcessEnvironment(environment);
    browser.setStandardInputFile(QProcess::nullDevice());
    return browser.startDetached();
}

} // namespace

bool DesktopUrlOpener::open(const QUrl &url, const QByteArray &activationToken) {
    // With an activation token the browser is started here, the token in its
    // environment only: this process's environment is never changed (other
    // threads may read it at any time).
    if (!platformOpensUrls() || !activationToken.isEmpty()) {
        if (launchBrowser(url, activationToken))
            return true;
        if (!platformOpensUrls())
            return false;
    }
    return QDesktopServices::openUrl(url);
}

} // namespace ombrix
