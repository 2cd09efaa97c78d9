#include "shell/DesktopStatusWindow.h"

#include "core/AppIdentity.h"
#include "shell/NotificationsApp.h"
#include "shell/Translations.h"
#include "shell/X11Desktop.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSet>
#include <QVBoxLayout>
#include <QWindow>

namespace ombrix {

namespace {

// The icon, painted at the widget's size on each paint: sharp at any scale.
class IconView final : public QWidget {
public:
    IconView(QIcon icon, int side, QWidget *parent) : QWidget(parent), m_icon(std::move(icon)) {
        setFixedSize(side, side);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        m_icon.paint(&painter, rect());
    }

private:
    QIcon m_icon;
};

// The title with an access key on the first letter of a word that no other
// button uses yet ("&Connect to Ombrix"), so every command has Alt+letter.
QString withAccessKey(const QString &title, QSet<QChar> &taken) {
    qsizetype at = 0;
    while (at < title.size()) {
        const QChar key = title.at(at).toLower();
        if (title.at(at).isLetter() && !taken.contains(key)) {
            taken.insert(key);
            return title.left(at) + QLatin1Char('&') + title.mid(at);
        }
        const auto space = title.indexOf(QLatin1Char(' '), at);
        if (space < 0)
            break;
        at = space + 1;
    }
    return title;
}

} // namespace

StatusDialog::StatusDialog(const QIcon &icon, QWidget *parent) : QDialog(parent) {
    setWindowTitle(applicationName);
    setWindowIcon(icon);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(16);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // The icon beside the title and, below the title, the status line.
    auto *header = new QHBoxLayout;
    header->setSpacing(14);
    auto *iconView = new IconView(icon, iconSide, this);
    iconView->setObjectName(QStringLiteral("icon"));
    header->addWidget(iconView, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto *title = new QLabel(applicationName, this);
    QFont titleFont = title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
    title->setFont(titleFont);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_status->setMinimumWidth(300);
    texts->addStretch();
    texts->addWidget(title);
    texts->addWidget(m_status);
    texts->addStretch();
    header->addLayout(texts, 1);
    layout->addLayout(header);

    m_commands = new QVBoxLayout;
    m_commands->setSpacing(6);
    layout->addLayout(m_commands);

    m_bottom = new QHBoxLayout;
    m_bottom->setSpacing(8);
    m_close = new QPushButton(QCoreApplication::translate("ombrix", "Close"), this);
    connect(m_close, &QPushButton::clicked, this, &QDialog::reject);
    layout->addLayout(m_bottom);
}

void StatusDialog::setRows(const QList<TrayMenuRow> &rows) {
    qDeleteAll(m_buttons);
    m_buttons.clear();
    m_order.clear();
    while (m_bottom->count() > 0)
        delete m_bottom->takeAt(0);

    // The commands in the menu's groups: the last group (Quit) goes to the bottom
    // row, at the left, away from Close.
    QList<QList<TrayMenuRow>> groups{{}};
    for (const auto &row : rows) {
        if (row.kind == TrayMenuRow::Kind::status)
            showStatus(row.title);
        else if (row.kind == TrayMenuRow::Kind::separator && !groups.last().isEmpty())
            groups.append(QList<TrayMenuRow>());
        else if (row.kind == TrayMenuRow::Kind::command)
            groups.last().append(row);
    }
    if (groups.last().isEmpty())
        groups.removeLast();

    for (qsizetype g = 0; g < groups.size(); ++g) {
        const bool last = g == groups.size() - 1 && groups.size() > 1;
        for (const auto &row : groups.at(g)) {
            auto *button = new QPushButton(this);
            auto run = row.action;
            if (row.confirmation.isEmpty()) {
                connect(button, &QPushButton::clicked, this, [run] {
                    if (run)
                        run();
                });
            } else {
                connect(button, &QPushButton::clicked, this,
                        [this, run, question = row.confirmation, title = row.title] { confirm(question, title, run); });
            }
            m_buttons.insert(row.title, button);
            m_order.append(row.title);
            if (last)
                m_bottom->addWidget(button);
            else
                m_commands->addWidget(button);
        }
    }
    m_bottom->addStretch();
    m_bottom->addWidget(m_close);
    refresh();
}

void StatusDialog::confirm(const QString &question, const QString &title, const std::function<void()> &run) {
    // Asked once, in this window; the answer comes back on the event loop.
    if (m_question)
        m_question->close();
    auto *box = new QMessageBox(QMessageBox::Question, applicationName, translated(question), QMessageBox::NoButton,
                                this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("confirmation"));
    auto *yes = box->addButton(translated(title).remove(QChar(0x2026)), QMessageBox::DestructiveRole);
    box->addButton(QMessageBox::Cancel);
    box->setDefaultButton(QMessageBox::Cancel);
    box->setWindowModality(Qt::WindowModal);
    connect(box, &QMessageBox::buttonClicked, this, [yes, run](QAbstractButton *clicked) {
        if (clicked == yes && run)
            run();
    });
    m_question = box;
    box->open();
}

void StatusDialog::refresh() {
    // The titles as the status has them, each with an access key of its own.
    QSet<QChar> keys;
    for (const auto &title : std::as_const(m_order)) {
        auto *button = m_buttons.value(title);
        const bool offered = title != shell::disconnectTitle || shell::offersDisconnect(m_statusIdentity);
        button->setVisible(offered);
        if (offered)
            button->setText(withAccessKey(translated(shell::windowCommandTitle(title, m_statusIdentity)), keys));
    }
    chooseDefault();
}

void StatusDialog::setStatusTitle(const QString &text) {
    showStatus(text);
    refresh();
}

void StatusDialog::showStatus(const QString &text) {
    m_statusIdentity = text;
    m_status->setText(translated(text));
}

QString StatusDialog::statusTitle() const {
    return m_status->text();
}

QPushButton *StatusDialog::button(const QString &title) const {
    return m_buttons.value(title);
}

void StatusDialog::chooseDefault() {
    // Enter runs what the status asks for first; the keyboard focus starts there.
    auto *chosen = m_buttons.value(shell::defaultCommand(m_statusIdentity));
    for (auto *button : std::as_const(m_buttons))
        button->setDefault(button == chosen);
    if (chosen && !isVisible())
        chosen->setFocus();
}

DesktopStatusWindow::DesktopStatusWindow(const QIcon &icon) : m_dialog(std::make_unique<StatusDialog>(icon)) {}

DesktopStatusWindow::~DesktopStatusWindow() = default;

void DesktopStatusWindow::setRows(const QList<TrayMenuRow> &rows) {
    m_dialog->setRows(rows);
}

void DesktopStatusWindow::setStatusTitle(const QString &text) {
    m_dialog->setStatusTitle(text);
}

void DesktopStatusWindow::present(const QByteArray &activationToken) {
    auto *dialog = m_dialog.get();
    const auto platform = QGuiApplication::platformName();
    const bool xcb = platform == QLatin1String("xcb");
    const bool wayland = platform.startsWith(QLatin1String("wayland"));
    const bool wasVisible = dialog->isVisible();

    if (!wasVisible && xcb) {
        // The window manager reads the launch from the window as it is mapped.
        dialog->winId();
        x11::setStartupID(dialog->windowHandle(), activationToken);
    }
    // Qt's Wayland shell activates with the token it finds here and removes it;
    // set only for this call on the main thread, removed right after in any case.
    if (wayland && !activationToken.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", activationToken);
    if (dialog->isMinimized())
        dialog->showNormal();
    else
        dialog->show();
    dialog->raise();
    dialog->activateWindow();
    if (wayland && !activationToken.isEmpty())
        qunsetenv("XDG_ACTIVATION_TOKEN");
    if (xcb && !activationToken.isEmpty()) {
        if (wasVisible)
            x11::activate(dialog->windowHandle(), activationToken);
        x11::endStartup(activationToken);
    }
}

void DesktopStatusWindow::release(const QByteArray &activationToken) {
    // A Wayland token cannot be given back; it lapses on its own.
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        x11::endStartup(activationToken);
}

bool DesktopStatusWindow::isVisible() const {
    return m_dialog->isVisible();
}

} // namespace ombrix
