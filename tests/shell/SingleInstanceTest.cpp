#include "shell/SingleInstance.h"

#include <gtest/gtest.h>

using namespace ombrix;

namespace {

// Another copy's token is passed on to the window manager or compositor: only a
// short printable one goes through.
TEST(SingleInstanceTokens, APrintableTokenIsPassedOnAndAnythingElseIsDropped) {
    const struct {
        QString sent;
        QByteArray passed;
    } cases[] = {
        {QStringLiteral("xfce4-appfinder-1234-host-ombrix_TIME58210453"), "xfce4-appfinder-1234-host-ombrix_TIME58210453"},
        {QStringLiteral("e9b1c7d0-3f7a-4c8e-9d2b-1a6f5e4d3c2b"), "e9b1c7d0-3f7a-4c8e-9d2b-1a6f5e4d3c2b"},
        {QString(), {}},
        // GNOME Shell names the application in its startup identifiers.
        {QStringLiteral("gnome-shell/Ombrix Notifications/2279-0-host_TIME1234"),
         "gnome-shell/Ombrix Notifications/2279-0-host_TIME1234"},
        {QStringLiteral("tab\there"), {}},
        {QStringLiteral("line\nbreak"), {}},
        {QStringLiteral("quote\"d"), "quote\"d"},
        {QStringLiteral("\u00fcnicode"), {}},
        {QString(4097, u'a'), {}},
    };
    SingleInstance instance(QStringLiteral("com.quorvanta.ombrix.notifications.tokens"));
    QList<QByteArray> passed;
    QObject::connect(&instance, &SingleInstance::showStatusRequested,
                     [&passed](const QByteArray &token) { passed << token; });
    for (const auto &c : cases) {
        passed.clear();
        instance.ShowStatus(c.sent);
        EXPECT_EQ(passed, QList<QByteArray>{c.passed}) << c.sent.left(40).toStdString();
    }
}

} // namespace
