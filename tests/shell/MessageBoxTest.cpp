#include "shell/DesktopPlatform.h"

#include "pairing/PairingFlow.h"
#include "shell/GermanTranslation.h"
#include "shell/TestNotification.h"

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>

using namespace ombrix;

namespace {

TEST(MessageBox, TitledOnceWithTheMessageAsItsTextAndTheIconOfItsSeverity) {
    const struct {
        QString text;
        MessageSeverity severity;
        QMessageBox::Icon icon;
    } cases[] = {
        {pairing::noNotificationServiceMessage, MessageSeverity::warning, QMessageBox::Warning},
        {pairing::saveFailedMessage, MessageSeverity::warning, QMessageBox::Warning},
        {preview::noNotificationServiceMessage, MessageSeverity::warning, QMessageBox::Warning},
        {pairing::expiredMessage, MessageSeverity::information, QMessageBox::Information},
    };
    for (const auto &c : cases) {
        std::unique_ptr<QMessageBox> box(DialogMessagePresenter::makeBox(c.text, c.severity));
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Ombrix Notifications"));
        EXPECT_EQ(box->text(), c.text);
        EXPECT_TRUE(box->informativeText().isEmpty()) << "no second heading";
        EXPECT_EQ(box->icon(), c.icon) << c.text.toStdString();
        EXPECT_FALSE(box->windowIcon().isNull());
        box->adjustSize();
        EXPECT_GE(box->width(), DialogMessagePresenter::minimumWidth);
    }
}

TEST(LinuxTexts, SpeakOfTheLinuxDesktop) {
    EXPECT_EQ(pairing::noNotificationServiceMessage,
              QStringLiteral("No desktop notification service is running. Start one to use Ombrix Notifications."));
    EXPECT_EQ(preview::noNotificationServiceMessage,
              QStringLiteral("No desktop notification service is running. Start one to see the preview."));
    EXPECT_EQ(pairing::saveFailedMessage,
              QStringLiteral("Ombrix Notifications couldn\u2019t save the notification credential in your keyring."));
}

TEST(MessageBox, InGermanWithTheBuiltTranslationAndQtsOwnButtons) {
    std::unique_ptr<QMessageBox> box;
    {
        test::GermanTranslation german;
        ASSERT_TRUE(german.loaded());
        box.reset(DialogMessagePresenter::makeBox(pairing::saveFailedMessage, MessageSeverity::warning));
        EXPECT_EQ(box->text(), QStringLiteral("Ombrix Notifications konnte die Zugangsdaten f\u00fcr "
                                              "Benachrichtigungen nicht in Ihrem Schl\u00fcsselbund speichern."));
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Ombrix Notifications"));
        box->setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        EXPECT_EQ(box->button(QMessageBox::Cancel)->text().remove(QLatin1Char('&')), QStringLiteral("Abbrechen"));
    }
    box.reset(DialogMessagePresenter::makeBox(pairing::saveFailedMessage, MessageSeverity::warning));
    EXPECT_EQ(box->text(), pairing::saveFailedMessage);
}

} // namespace
