#include "shell/DesktopStatusWindow.h"

#include "shell/GermanTranslation.h"
#include "shell/NotificationsApp.h"
#include "support/Sync.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace ombrix;
using namespace std::chrono_literals;
using ombrix::test::spin;

namespace {

using Kind = TrayMenuRow::Kind;

class StatusWindowTest : public ::testing::Test {
protected:
    QStringList chosen;
    QIcon icon = applicationIcon({});
    DesktopStatusWindow window{icon};

    void SetUp() override {
        auto command = [this](const QString &title) {
            return TrayMenuRow{Kind::command, title, [this, title] { chosen << title; }};
        };
        window.setRows({
            TrayMenuRow{Kind::status, QStringLiteral("Ombrix account not connected"), {}},
            TrayMenuRow{Kind::separator, {}, {}},
            command(shell::connectTitle),
            command(shell::openTitle),
            command(shell::previewTitle),
            TrayMenuRow{Kind::separator, {}, {}},
            command(shell::quitTitle),
        });
    }
    StatusDialog &dialog() { return *window.dialog(); }
    QString status() { return dialog().findChild<QLabel *>(QStringLiteral("status"))->text(); }
    QPushButton *defaultButton() {
        for (auto *button : dialog().findChildren<QPushButton *>())
            if (button->isDefault())
                return button;
        return nullptr;
    }
    void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QKeyEvent down(QEvent::KeyPress, key, modifiers);
        QApplication::sendEvent(QApplication::focusWidget() ? QApplication::focusWidget() : &dialog(), &down);
    }
};

TEST_F(StatusWindowTest, TitledWithTheIconTheStatusAndTheMenusCommandsAsButtons) {
    EXPECT_EQ(dialog().windowTitle(), QStringLiteral("Ombrix Notifications"));
    EXPECT_FALSE(dialog().windowIcon().isNull());
    EXPECT_EQ(status(), QStringLiteral("Ombrix account not connected"));

    QSet<QChar> keys;
    for (const auto &title : {shell::connectTitle, shell::openTitle, shell::previewTitle, shell::quitTitle}) {
        auto *button = dialog().button(title);
        ASSERT_TRUE(button) << title.toStdString();
        EXPECT_EQ(button->text().remove(QLatin1Char('&')), title);
        // Each command has an access key of its own.
        const auto at = button->text().indexOf(QLatin1Char('&'));
        ASSERT_GE(at, 0) << title.toStdString();
        EXPECT_FALSE(keys.contains(button->text().at(at + 1).toLower())) << title.toStdString();
        keys.insert(button->text().at(at + 1).toLower());
        button->click();
    }
    EXPECT_EQ(chosen, (QStringList{shell::connectTitle, shell::openTitle, shell::previewTitle, shell::quitTitle}));
}

TEST_F(StatusWindowTest, TheDefaultButtonIsWhatTheStatusAsksForFirst) {
    const struct {
        QString status;
        QString command;
        QString connectText = {};
    } cases[] = {
        {QStringLiteral("Ombrix account not connected"), shell::connectTitle},
        {QStringLiteral("Connect to Ombrix to receive notifications"), shell::connectTitle},
        {QStringLiteral("Ombrix rejected the notification connection"), shell::connectTitle},
        {QStringLiteral("Live notifications connected"), shell::openTitle},
        {QStringLiteral("Reconnecting to Ombrix\u2026"), shell::openTitle},
        // Connecting begins with the keyring's prompt: the button says so.
        {QStringLiteral("Unlock your keyring to receive notifications"), shell::connectTitle,
         QStringLiteral("Unlock Keyring\u2026")},
        // With KWallet, its wallet's dialog.
        {QStringLiteral("Open your wallet to receive notifications"), shell::connectTitle,
         QStringLiteral("Open Wallet\u2026")},
    };
    for (const auto &c : cases) {
        window.setStatusTitle(c.status);
        EXPECT_EQ(status(), c.status);
        ASSERT_TRUE(defaultButton()) << c.status.toStdString();
        EXPECT_EQ(defaultButton(), dialog().button(c.command)) << c.status.toStdString();
        EXPECT_EQ(dialog().button(shell::connectTitle)->text().remove(QLatin1Char('&')),
                  c.connectText.isEmpty() ? shell::connectTitle : c.connectText)
            << c.status.toStdString();
    }
}

// "Disconnect…" shows while an account is or may be there, and runs only once
// the person confirms in the window.
TEST_F(StatusWindowTest, DisconnectIsOfferedWhileAnAccountMayBeThereAndAsksFirst) {
    auto rows = QList<TrayMenuRow>{
        TrayMenuRow{Kind::status, QStringLiteral("Ombrix account not connected"), {}},
        TrayMenuRow{Kind::separator, {}, {}},
        TrayMenuRow{Kind::command, shell::connectTitle, [this] { chosen << shell::connectTitle; }},
        TrayMenuRow{Kind::command, shell::disconnectTitle, [this] { chosen << shell::disconnectTitle; },
                    QStringLiteral("Forget it?")},
    };
    window.setRows(rows);
    auto *disconnect = dialog().button(shell::disconnectTitle);
    ASSERT_TRUE(disconnect);
    const struct {
        QString status;
        bool offered;
    } cases[] = {
        {QStringLiteral("Ombrix account not connected"), false},
        {QStringLiteral("Connect to Ombrix to receive notifications"), false},
        {QStringLiteral("No keyring is available for notifications"), false},
        {QStringLiteral("Waiting for browser approval\u2026"), false},
        {QStringLiteral("Live notifications connected"), true},
        {QStringLiteral("Reconnecting to Ombrix\u2026"), true},
        {QStringLiteral("Ombrix rejected the notification connection"), true},
        {QStringLiteral("Unlock your keyring to receive notifications"), true},
        {QStringLiteral("Open your wallet to receive notifications"), true},
        {QStringLiteral("The keyring is not answering"), true},
    };
    for (const auto &c : cases) {
        window.setStatusTitle(c.status);
        EXPECT_EQ(!disconnect->isHidden(), c.offered) << c.status.toStdString();
    }

    for (const bool confirmed : {false, true}) {
        chosen.clear();
        disconnect->click();
        auto *question = dialog().question();
        ASSERT_TRUE(question);
        EXPECT_EQ(question->text(), QStringLiteral("Forget it?"));
        EXPECT_TRUE(chosen.isEmpty());
        for (auto *button : question->buttons())
            if (button->text().remove(QLatin1Char('&')) ==
                (confirmed ? QStringLiteral("Disconnect") : QStringLiteral("Cancel")))
                button->click();
        EXPECT_EQ(chosen, confirmed ? QStringList{shell::disconnectTitle} : QStringList()) << confirmed;
        spin(20ms);
    }
}

TEST_F(StatusWindowTest, EscapeOnlyHidesItAndItComesBackWithItsState) {
    window.present({});
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(test::spinUntil([&] { return QApplication::activeWindow() == &dialog(); }, 2s));
    press(Qt::Key_Escape);
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(chosen.isEmpty());

    window.setStatusTitle(QStringLiteral("Live notifications connected"));
    window.present("token");
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(status(), QStringLiteral("Live notifications connected"));
    // Enter runs the default command.
    EXPECT_TRUE(test::spinUntil([&] { return QApplication::activeWindow() == &dialog(); }, 2s));
    press(Qt::Key_Return);
    EXPECT_EQ(chosen, QStringList{shell::openTitle});
    EXPECT_TRUE(window.isVisible());
}

TEST_F(StatusWindowTest, TheIconAtItsSizeAndAWindowOfSensibleSize) {
    auto *view = dialog().findChild<QWidget *>(QStringLiteral("icon"));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->size(), QSize(StatusDialog::iconSide, StatusDialog::iconSide));
    // Drawn from a scalable image, so a 2x screen gets 96 real pixels (the view
    // paints the icon at the device's scale on every paint).
    EXPECT_EQ(icon.actualSize(QSize(96, 96)), QSize(96, 96));
    EXPECT_EQ(icon.pixmap(QSize(48, 48), 2.0).size(), QSize(96, 96));

    dialog().adjustSize();
    EXPECT_GE(dialog().width(), 360);
    EXPECT_LE(dialog().width(), 640);
    EXPECT_LE(dialog().height(), 400);
}

TEST(StatusWindowInGerman, ShowsGermanAndStillChoosesTheDefaultByTheStatus) {
    test::GermanTranslation german;
    ASSERT_TRUE(german.loaded());
    DesktopStatusWindow window(applicationIcon({}));
    window.setRows({
        TrayMenuRow{Kind::status, shell::initialStatus, {}},
        TrayMenuRow{Kind::separator, {}, {}},
        TrayMenuRow{Kind::command, shell::connectTitle, {}},
        TrayMenuRow{Kind::command, shell::openTitle, {}},
    });
    auto &dialog = *window.dialog();
    const auto status = [&] { return dialog.findChild<QLabel *>(QStringLiteral("status"))->text(); };
    EXPECT_EQ(status(), QStringLiteral("Ombrix-Konto nicht verbunden"));
    EXPECT_EQ(dialog.button(shell::connectTitle)->text().remove(QLatin1Char('&')), QStringLiteral("Mit Ombrix verbinden"));
    EXPECT_TRUE(dialog.button(shell::connectTitle)->isDefault());

    window.setStatusTitle(QStringLiteral("Live notifications connected"));
    EXPECT_EQ(status(), QStringLiteral("Live-Benachrichtigungen verbunden"));
    EXPECT_TRUE(dialog.button(shell::openTitle)->isDefault());
    EXPECT_FALSE(dialog.button(shell::connectTitle)->isDefault());
}

} // namespace
