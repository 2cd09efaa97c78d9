#include "credentials/SessionKeyring.h"

#include "credentials/QtKeychainItemStore.h"
#include "credentials/SecretServiceMonitor.h"

#include <QDBusMessage>

namespace ombrix {

KeyringChoice chooseKeyring(const QString &currentDesktop, const QString &kdeSessionVersion,
                            const QStringList &busNames, const kwallet::Configuration &configuration) {
    KeyringChoice choice;
    const auto desktops = currentDesktop.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    const bool kde = desktops.contains(QStringLiteral("KDE"), Qt::CaseInsensitive);
    if (!kde || !configuration.enabled)
        return choice;
    const bool plasma6 = kdeSessionVersion == QLatin1String("6");
    const auto first = plasma6 ? kwallet::kwalletd6 : kwallet::kwalletd5;
    const auto second = plasma6 ? kwallet::kwalletd5 : kwallet::kwalletd6;
    for (const auto &daemon : {first, second}) {
        if (busNames.contains(daemon.service)) {
            choice.store = KeyringStore::kwallet;
            choice.daemon = daemon;
            choice.wallet = configuration.wallet;
            return choice;
        }
    }
    return choice;
}

KeyringChoice sessionKeyringChoice(QDBusConnection bus) {
    QStringList names;
    if (bus.isConnected()) {
        const auto daemon = QStringLiteral("org.freedesktop.DBus");
        for (const auto *method : {"ListNames", "ListActivatableNames"}) {
            const auto reply = bus.call(QDBusMessage::createMethodCall(daemon, QStringLiteral("/org/freedesktop/DBus"),
                                                                       daemon, QString::fromLatin1(method)),
                                        QDBus::Block, 5000);
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
                names += reply.arguments().constFirst().toStringList();
        }
    }
    return chooseKeyring(qEnvironmentVariable("XDG_CURRENT_DESKTOP"), qEnvironmentVariable("KDE_SESSION_VERSION"),
                         names, kwallet::readConfiguration());
}

SessionKeyring::SessionKeyring(QDBusConnection bus, const AppIdentity &identity, KeyringChoice choice)
    : m_choice(std::move(choice)) {
    if (m_choice.store == KeyringStore::kwallet) {
        m_kwallet = std::make_unique<KWalletKeyring>(bus, m_choice.daemon, identity.applicationID, applicationName,
                                                     m_choice.wallet);
        return;
    }
    QtKeychainItemStore::secretServiceOnly();
    m_secretMonitor = std::make_unique<SecretServiceMonitor>(bus);
    // No keyring job starts while the keyring is locked (it would prompt).
    m_secretStore = std::make_unique<QtKeychainItemStore>(identity.applicationID, m_secretMonitor.get());
}

SessionKeyring::~SessionKeyring() = default;

ReceiverItemStore &SessionKeyring::store() {
    if (m_kwallet)
        return *m_kwallet;
    return *m_secretStore;
}

KeyringMonitor &SessionKeyring::monitor() {
    if (m_kwallet)
        return *m_kwallet;
    return *m_secretMonitor;
}

} // namespace ombrix
