#pragma once

// One applet per user session: the first copy owns the application identifier as
// a name on the session bus; a later copy finds it taken and can ask the running
// copy to begin a pairing, to show its status window, for its status line or its
// last delivery failure, or to forget the account.

#include "core/Cancellation.h"
#include "shell/ShellPlatform.h"

#include <QByteArray>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace ombrix {

class SingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.quorvanta.ombrix.notifications.Applet")

public:
    enum class Role {
        primary,    // this copy owns the name
        secondary,  // another copy is running
        alone,      // no session bus: nobody to ask, nobody to answer
    };

    // What the running copy answers with. `disconnect` calls `done` once, on the
    // main thread, with what forgetting the account came to; `caller` is
    // cancelled when the copy that asked leaves the bus meanwhile.
    struct Answers {
        std::function<QString()> status;
        std::function<void(CancellationToken caller, std::function<void(AccountForgetting)> done)> disconnect;
        // The members are DeliveryFailureLog's (kind, reason, statusCode, secondsAgo).
        std::function<QVariantMap()> lastFailure;
    };

    explicit SingleInstance(QString serviceName, QObject *parent = nullptr);
    ~SingleInstance() override;

    Role claim();
    void setAnswers(Answers answers) { m_answers = std::move(answers); }

    // Asks the running copy to show its status window, brought forward with this
    // launch's activation token; false when it could not be reached.
    bool forwardShowStatus(const QByteArray &activationToken);

    static inline const QString objectPath = QStringLiteral("/com/quorvanta/ombrix/notifications/applet");
    static inline const QString interfaceName = QStringLiteral("com.quorvanta.ombrix.notifications.Applet");
    // Disconnect's errors: the keyring stayed locked; the item could not be removed.
    static inline const QString keyringLockedError = QStringLiteral("com.quorvanta.ombrix.notifications.Error.KeyringLocked");
    static inline const QString keyringError = QStringLiteral("com.quorvanta.ombrix.notifications.Error.Keyring");
    static inline const QString keyringUncertainError =
        QStringLiteral("com.quorvanta.ombrix.notifications.Error.KeyringUnanswered");

public Q_SLOTS:
    // Called over the bus by a later copy started with --connect.
    Q_SCRIPTABLE void Connect();
    // Called over the bus by a later copy started without arguments, with its
    // launch's activation token or startup identifier (may be empty).
    Q_SCRIPTABLE void ShowStatus(const QString &activationToken);
    // The running copy's status line (--status), by its name (StatusKeys.h).
    Q_SCRIPTABLE QString Status();
    // The running copy's last delivery failure (--status): an empty map when it
    // had none. Added after Status: a copy of an earlier version does not answer it.
    Q_SCRIPTABLE QVariantMap LastFailure();
    // Forgets the account on this computer (--disconnect); answers once done
    // (which may be after the keyring's unlock prompt has been answered), with
    // keyringLockedError or keyringError when the receiver item stays,
    // keyringUncertainError when it may be gone.
    Q_SCRIPTABLE void Disconnect(const QDBusMessage &message);

Q_SIGNALS:
    void connectRequested();
    void showStatusRequested(const QByteArray &activationToken);

private:
    QString m_serviceName;
    bool m_registered = false;
    Answers m_answers;
};

} // namespace ombrix
