// Which store the session keeps the receiver item in.

#include "credentials/SessionKeyring.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

using namespace ombrix;

TEST(SessionKeyringChoice, KWalletOnAKdeSessionWhereItIsInstalledAndEnabledElseTheSecretService) {
    const QStringList both{QStringLiteral("org.kde.kwalletd5"), QStringLiteral("org.kde.kwalletd6"),
                           QStringLiteral("org.freedesktop.secrets")};
    const QStringList five{QStringLiteral("org.kde.kwalletd5"), QStringLiteral("org.freedesktop.secrets")};
    const QStringList six{QStringLiteral("org.kde.kwalletd6")};
    const QStringList secretsOnly{QStringLiteral("org.freedesktop.secrets")};
    const kwallet::Configuration enabled{true, QStringLiteral("kdewallet")};
    const kwallet::Configuration disabled{false, QStringLiteral("kdewallet")};
    const struct {
        const char *why;
        const char *desktop;
        const char *version;
        QStringList names;
        kwallet::Configuration configuration;
        const char *daemon; // nullptr: the Secret Service
    } cases[] = {
        {"Plasma 5", "KDE", "5", both, enabled, "org.kde.kwalletd5"},
        {"Plasma 6", "KDE", "6", both, enabled, "org.kde.kwalletd6"},
        {"Plasma 6 with only kwalletd5", "KDE", "6", five, enabled, "org.kde.kwalletd5"},
        {"Plasma 5 with only kwalletd6", "KDE", "5", six, enabled, "org.kde.kwalletd6"},
        {"KDE among several desktops", "ubuntu:KDE", "5", five, enabled, "org.kde.kwalletd5"},
        {"KWallet disabled in kwalletrc", "KDE", "5", five, disabled, nullptr},
        {"KWallet not installed", "KDE", "5", secretsOnly, enabled, nullptr},
        {"GNOME with KWallet installed", "GNOME", "", both, enabled, nullptr},
        {"no desktop named", "", "5", both, enabled, nullptr},
    };
    for (const auto &c : cases) {
        const auto choice = chooseKeyring(QString::fromLatin1(c.desktop), QString::fromLatin1(c.version), c.names,
                                          c.configuration);
        if (!c.daemon) {
            EXPECT_EQ(choice.store, KeyringStore::secretService) << c.why;
            continue;
        }
        EXPECT_EQ(choice.store, KeyringStore::kwallet) << c.why;
        EXPECT_EQ(choice.daemon.service, QString::fromLatin1(c.daemon)) << c.why;
        EXPECT_EQ(choice.wallet, QStringLiteral("kdewallet")) << c.why;
    }
}

// kwalletrc's "Enabled" read as KDE reads a flag.
TEST(SessionKeyringChoice, KWalletrcTurnsKWalletOffAsKdeReadsIt) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QByteArray before = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    const struct {
        const char *lines;
        bool enabled;
    } cases[] = {
        {"", true},
        {"Enabled=true\n", true},
        {"Enabled=false\n", false},
        {"Enabled=False\n", false},
        {"Enabled=off\n", false},
        {"Enabled=no\n", false},
        {"Enabled=0\n", false},
        {"Enabled[$i]=false\n", false},
    };
    for (const auto &c : cases) {
        QFile file(home.filePath(QStringLiteral("kwalletrc")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray("[Wallet]\n") + c.lines);
        file.close();
        EXPECT_EQ(kwallet::readConfiguration().enabled, c.enabled) << c.lines;
    }
    if (before.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", before);
}
