#pragma once

// Connecting this computer to an Ombrix account: a notification server that
// answers, the approval page in the browser, polling the claim until the person approves,
// activating the notification receiver and storing its credential.
//
// One attempt at a time. Each attempt has a token compared by identity; every
// step that resumes after a wait goes on only while its token is still the live
// one, so answers that arrive after the attempt ended are dropped.

#include "core/AppIdentity.h"
#include "core/Cancellation.h"
#include "core/Clock.h"
#include "core/MessageSeverity.h"
#include "pairing/PairingAnswers.h"
#include "protocol/http/HttpSession.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace ombrix {

class Settings;
class KeyringMonitor;
class NotificationCenter;
class ReceiverItemStore;
class UrlOpener;

namespace pairing {
inline const QString installationKey = QStringLiteral("OmbrixNotificationInstallation");
inline const QString migrationKey = QStringLiteral("OmbrixNotificationActivationRouteMigrated");

inline const QString requestingAccessText =
    QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "Requesting notification access\u2026"));
inline const QString openingWebText = QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "Opening Ombrix Web\u2026"));
inline const QString waitingApprovalText =
    QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "Waiting for browser approval\u2026"));
inline const QString activatingText =
    QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "Activating notification receiver\u2026"));
inline const QString notConnectedText = QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "Ombrix account not connected"));

inline const QString noNotificationServiceMessage =
    QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "No desktop notification service is running. Start one to use Ombrix Notifications."));
inline const QString startFailedMessage =
    QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "Ombrix couldn\u2019t start the connection."));
inline const QString expiredMessage =
    QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "The connection link expired. Try again."));
inline const QString confirmFailedMessage =
    QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "Ombrix couldn\u2019t confirm the connection."));
inline const QString invalidReceiverMessage =
    QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "Ombrix returned an invalid notification receiver."));
inline const QString activationFailedMessage =
    QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "Ombrix couldn\u2019t activate the notification receiver."));
inline const QString invalidExpirationMessage =
    QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "Ombrix returned an invalid receiver expiration."));
inline const QString saveRefusedMessage = QStringLiteral(QT_TRANSLATE_NOOP(
    "ombrix", "Your keyring stayed locked, so the notification credential couldn\u2019t be saved. Connect again to receive notifications."));
inline const QString saveFailedMessage =
    QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "Ombrix Notifications couldn\u2019t save the notification credential in your keyring."));

// Longest time from opening the approval page to the last claim, in seconds.
inline constexpr double approvalWindow = 295.0;
} // namespace pairing

// What the pairing flow needs from the application that runs it.
class PairingHost {
public:
    virtual ~PairingHost() = default;
    // Writes the status line directly.
    virtual void setPairingStatus(const QString &text) = 0;
    virtual void showMessage(const QString &text, MessageSeverity severity) = 0;
    virtual void startDelivery() = 0;
    virtual void stopDelivery() = 0;
};

class PairingFlow : public QObject {
    Q_OBJECT

public:
    struct Services {
        AppIdentity identity;
        PairingHost &host;
        NotificationCenter &center;
        http::Client &http;
        ReceiverItemStore &store;
        Settings &settings;
        Clock &clock;
        Sleeper &sleeper;
        UrlOpener &browser;
        // The store's state and its unlock prompt: a store locked during the
        // approval is asked to unlock again at the save. None: nothing is asked.
        KeyringMonitor *keyring = nullptr;
    };

    explicit PairingFlow(Services services, QObject *parent = nullptr);
    ~PairingFlow() override;

    // Begins an attempt unless one is live.
    void connect();
    // Whether an attempt is live (the supervisor's status texts are held back then).
    bool attemptLive() const { return m_attempt != nullptr; }
    // Ends the live attempt: cancels its calls and waits, sets the status
    // "Ombrix account not connected", shows `message` and restarts delivery.
    void stopPairing(const QString &message, MessageSeverity severity = MessageSeverity::warning);
    // Ends the live attempt, if any, and nothing more: no status, no message.
    void cancel();

    // Sends one pairing call ("start" or "claim") on the live attempt's session;
    // the envelope's "data" object, or nothing when the call failed in any way.
    // The caller checks that its attempt is still live when this returns.
    QCoro::Task<std::optional<QJsonObject>> request(QString path, QJsonObject body, std::optional<QString> proof);

private:
    // Everything one attempt owns. The attempt is identified by this object's address.
    struct Attempt {
        std::shared_ptr<http::Session> session;
        CancellationSource cancel;
    };
    using AttemptRef = std::shared_ptr<Attempt>;

    struct Approval {
        QString reference;
        QString proof;
    };

    QCoro::Task<void> run(AttemptRef attempt);
    QCoro::Task<bool> startPairing(AttemptRef attempt, Approval *approval);
    QCoro::Task<std::optional<QString>> installationIdentifier(AttemptRef attempt);
    QCoro::Task<std::optional<QJsonValue>> claimReference(AttemptRef attempt, Approval approval, double deadline);
    QCoro::Task<void> activateReceiver(AttemptRef attempt, pairing::Approved activation, QString reference, int retries);
    QCoro::Task<bool> storeRecord(QMap<QString, QString> record, CancellationToken token);
    enum class SaveUnlock { notLocked, unlocked, refused };
    QCoro::Task<SaveUnlock> unlockForSave(CancellationToken token);
    void finishPairing();

    bool isLive(const AttemptRef &attempt) const { return attempt && m_attempt == attempt; }
    QUrl serviceUrl(const QString &path) const;

    Services m_services;
    AttemptRef m_attempt;
};

} // namespace ombrix
