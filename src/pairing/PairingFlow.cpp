#include "pairing/PairingFlow.h"

#include "core/Errors.h"
#include "protocol/Json.h"
#include "core/Uuid.h"
#include "credentials/KeyringMonitor.h"
#include "credentials/ReceiverItemStore.h"
#include "credentials/ReceiverStorage.h"
#include "pairing/PairingLog.h"
#include "pairing/Settings.h"
#include "pairing/UrlOpener.h"
#include "presentation/NotificationCenter.h"

#include <QJsonDocument>
#include <QPointer>

#include <chrono>
#include <exception>

namespace ombrix {

using namespace pairing;
using namespace std::chrono_literals;

namespace {

constexpr http::SessionSettings pairingSessionSettings{10s, 15s};
constexpr auto claimInterval = 3s;
constexpr auto activationRetryInterval = 2s;
constexpr int activationRetries = 2;

} // namespace

PairingFlow::PairingFlow(Services services, QObject *parent) : QObject(parent), m_services(services) {}

PairingFlow::~PairingFlow() {
    // Outstanding steps see that their attempt is gone and drop their work.
    if (auto attempt = std::exchange(m_attempt, nullptr)) {
        attempt->cancel.cancel();
        if (attempt->session)
            attempt->session->cancelAll();
    }
}

QUrl PairingFlow::serviceUrl(const QString &path) const {
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(m_services.identity.host);
    url.setPath(path);
    return url;
}

void PairingFlow::connect() {
    if (m_attempt)
        return;
    auto attempt = std::make_shared<Attempt>();
    m_attempt = attempt;
    m_services.host.stopDelivery();
    m_services.host.setPairingStatus(requestingAccessText);
    run(attempt);
}

QCoro::Task<void> PairingFlow::run(AttemptRef attempt) {
    QPointer<PairingFlow> self(this);

    // A notification server must answer: without one, nothing the account
    // delivers could be shown.
    bool answers = false;
    try {
        auto asking = m_services.center.serverAnswers(attempt->cancel.token());
        answers = co_await asking;
    } catch (const std::exception &) {
        answers = false;
    }
    if (!self || !isLive(attempt))
        co_return;
    qCDebug(lcPairing, "notification service: %s", answers ? "answers" : "none answers");
    if (!answers) {
        stopPairing(noNotificationServiceMessage);
        co_return;
    }

    // Start the pairing and open the approval page.
    Approval approval;
    auto start = startPairing(attempt, &approval);
    const bool started = co_await start;
    if (!started)
        co_return;

    // Poll the claim until the person approves in the browser.
    const double deadline = m_services.clock.uptime() + approvalWindow;
    auto claim = claimReference(attempt, approval, deadline);
    const auto approved = co_await claim;
    if (!approved)
        co_return;

    // Activate the approved receiver and store its credential.
    const auto receiver = pairing::approved(*approved);
    if (!receiver) {
        qCDebug(lcPairing, "claim: the approved activation's values were refused");
        stopPairing(invalidReceiverMessage);
        co_return;
    }
    auto activate = activateReceiver(attempt, *receiver, approval.reference, activationRetries);
    co_await activate;
}

QCoro::Task<std::optional<QString>> PairingFlow::installationIdentifier(AttemptRef attempt) {
    QPointer<PairingFlow> self(this);
    auto &settings = m_services.settings;

    const auto stored = settings.value(installationKey);
    std::optional<QString> installation;
    if (stored.typeId() == QMetaType::QString && !stored.toString().isEmpty())
        installation = stored.toString();

    // One-time migration: an identifier left behind by an installation that
    // never stored a receiver is replaced; the flag is set once the secret
    // store gave a definite answer.
    if (!settings.value(migrationKey).toBool()) {
        ItemStatus status = ItemStatus::notFound;
        if (installation) {
            try {
                auto probe = m_services.store.probe(attempt->cancel.token());
                status = co_await probe;
            } catch (const std::exception &) {
                status = ItemStatus::failed;
            }
            if (!self || !isLive(attempt))
                co_return std::nullopt;
        }
        if (status == ItemStatus::notFound)
            installation.reset();
        if (status != ItemStatus::failed)
            settings.setValue(migrationKey, true);
    }

    if (!installation) {
        installation = newUuid();
        settings.setValue(installationKey, *installation);
    }
    co_return installation;
}

QCoro::Task<bool> PairingFlow::startPairing(AttemptRef attempt, Approval *approval) {
    QPointer<PairingFlow> self(this);
    m_services.host.setPairingStatus(openingWebText);

    auto identify = installationIdentifier(attempt);
    const auto installation = co_await identify;
    if (!installation)
        co_return false;

    attempt->session = std::shared_ptr<http::Session>(m_services.http.makeSession(pairingSessionSettings));

    auto send = request(QStringLiteral("start"), QJsonObject{{QStringLiteral("appInstallationId"), *installation}},
                        std::nullopt);
    const auto data = co_await send;
    if (!self || !isLive(attempt))
        co_return false;

    const auto start = data ? started(*data, m_services.identity.host) : std::nullopt;
    if (data && !start)
        qCDebug(lcPairing, "start: the reference, proof or approval page was refused");
    if (!start || !m_services.browser.open(start->approvalPage)) {
        if (start)
            qCDebug(lcPairing, "start: the browser could not be started");
        stopPairing(startFailedMessage);
        co_return false;
    }

    m_services.host.setPairingStatus(waitingApprovalText);
    approval->reference = start->reference;
    approval->proof = start->proof;
    co_return true;
}

QCoro::Task<std::optional<QJsonValue>> PairingFlow::claimReference(AttemptRef attempt, Approval approval,
                                                                   double deadline) {
    QPointer<PairingFlow> self(this);
    for (;;) {
        if (deadline <= m_services.clock.uptime()) {
            // No fault of anything: the person simply tries again.
            stopPairing(expiredMessage, MessageSeverity::information);
            co_return std::nullopt;
        }
        auto send = request(QStringLiteral("claim"), QJsonObject{{QStringLiteral("reference"), approval.reference}},
                            approval.proof);
        const auto data = co_await send;
        if (!self || !isLive(attempt))
            co_return std::nullopt;

        const auto status = data ? data->value(QLatin1String("status")) : QJsonValue();
        if (status == QJsonValue(QStringLiteral("approved"))) {
            qCDebug(lcPairing, "claim: approved");
            co_return data->value(QLatin1String("activation"));
        }
        if (status != QJsonValue(QStringLiteral("pending"))) {
            // The status is the service's word: only whether there was one is told.
            if (data)
                qCDebug(lcPairing, "claim: neither pending nor approved");
            stopPairing(confirmFailedMessage);
            co_return std::nullopt;
        }

        try {
            auto wait = m_services.sleeper.sleep(claimInterval, attempt->cancel.token());
            co_await wait;
        } catch (const std::exception &) {
            // Only an ended attempt interrupts the wait; the check below sees it.
        }
        if (!self || !isLive(attempt))
            co_return std::nullopt;
    }
}

QCoro::Task<void> PairingFlow::activateReceiver(AttemptRef attempt, pairing::Approved activation, QString reference,
                                                int retries) {
    QPointer<PairingFlow> self(this);
    auto session = attempt->session;

    bool transportFailed = false;
    std::optional<http::Response> answer;
    for (;;) {
        m_services.host.setPairingStatus(activatingText);

        http::Request call;
        call.url = serviceUrl(receiverResourcePath(activation.receiverID) + QStringLiteral("/activation"));
        call.method = "POST";
        call.setHeader("Ombrix-Receiver-Activation", activation.proof.toUtf8());
        call.setHeader("Idempotency-Key", reference.toUtf8());

        transportFailed = false;
        answer.reset();
        try {
            auto send = session->send(call, answerCap, attempt->cancel.token());
            answer = co_await send;
        } catch (const std::exception &) {
            // A transport failure (a cancelled call belongs to an attempt that ended).
            transportFailed = true;
        }
        if (!self || !isLive(attempt))
            co_return;
        if (answer)
            qCDebug(lcPairing, "POST activation: status %d", answer->status);
        else
            qCDebug(lcPairing, "POST activation: no answer");

        if (retries > 0 && (transportFailed || (answer && answer->status >= 500))) {
            --retries;
            try {
                auto wait = m_services.sleeper.sleep(activationRetryInterval, attempt->cancel.token());
                co_await wait;
            } catch (const std::exception &) {
            }
            if (!self || !isLive(attempt))
                co_return;
            continue;
        }
        break;
    }

    // The answer must confirm exactly the receiver that was approved.
    const auto outcome = answer ? activated(*answer, activation) : Activated{};
    if (!outcome.confirmed) {
        if (answer)
            qCDebug(lcPairing, "activation: the answer does not confirm the approved receiver");
        stopPairing(activationFailedMessage);
        co_return;
    }
    if (!outcome.record) {
        qCDebug(lcPairing, "activation: expiresAt not usable");
        stopPairing(invalidExpirationMessage);
        co_return;
    }
    auto save = storeRecord(*outcome.record, attempt->cancel.token());
    bool saved = co_await save;
    if (!self || !isLive(attempt))
        co_return;
    if (!saved && m_services.keyring) {
        // Locked during the approval: the person is still at it, so the
        // keyring asks again, and the save is tried once more.
        auto unlocking = unlockForSave(attempt->cancel.token());
        const auto unlocked = co_await unlocking;
        if (!self || !isLive(attempt))
            co_return;
        if (unlocked == SaveUnlock::refused) {
            qCDebug(lcPairing, "the keyring stayed locked at the save");
            stopPairing(saveRefusedMessage);
            co_return;
        }
        if (unlocked == SaveUnlock::unlocked) {
            auto saveAgain = storeRecord(*outcome.record, attempt->cancel.token());
            saved = co_await saveAgain;
            if (!self || !isLive(attempt))
                co_return;
        }
    }
    if (!saved) {
        qCDebug(lcPairing, "the receiver item could not be stored");
        stopPairing(saveFailedMessage);
        co_return;
    }
    qCDebug(lcPairing, "the receiver is activated and stored");
    finishPairing();
}

QCoro::Task<PairingFlow::SaveUnlock> PairingFlow::unlockForSave(CancellationToken token) {
    try {
        auto checking = m_services.keyring->check(token);
        const auto state = co_await checking;
        if (state != KeyringState::locked && state != KeyringState::empty)
            co_return SaveUnlock::notLocked;
        auto unlocking = m_services.keyring->unlock(token);
        co_return co_await unlocking ? SaveUnlock::unlocked : SaveUnlock::refused;
    } catch (const std::exception &) {
        co_return SaveUnlock::refused;
    }
}

QCoro::Task<bool> PairingFlow::storeRecord(QMap<QString, QString> record, CancellationToken token) {
    try {
        auto save = saveReceiver(m_services.store, record, token);
        co_return co_await save;
    } catch (const std::exception &) {
        co_return false;
    }
}

void PairingFlow::finishPairing() {
    auto attempt = std::exchange(m_attempt, nullptr);
    if (attempt->session)
        attempt->session->finishAndClose();
    m_services.host.startDelivery();
}

void PairingFlow::cancel() {
    if (auto attempt = std::exchange(m_attempt, nullptr)) {
        attempt->cancel.cancel();
        if (attempt->session)
            attempt->session->cancelAll();
    }
}

void PairingFlow::stopPairing(const QString &message, MessageSeverity severity) {
    cancel();
    m_services.host.setPairingStatus(notConnectedText);
    m_services.host.showMessage(message, severity);
    m_services.host.startDelivery();
}

QCoro::Task<std::optional<QJsonObject>> PairingFlow::request(QString path, QJsonObject body,
                                                            std::optional<QString> proof) {
    auto attempt = m_attempt;
    if (!attempt || !attempt->session)
        co_return std::nullopt;
    auto session = attempt->session;

    http::Request call;
    call.url = serviceUrl(QStringLiteral("/api/v2/notification-applet/pairing/") + path);
    call.method = "POST";
    call.setHeader("Content-Type", "application/json");
    if (proof)
        call.setHeader("Ombrix-Applet-Pairing-Proof", proof->toUtf8());
    call.body = json::write(body);

    // Every failure is the same "nothing": the caller picks the message.
    try {
        auto send = session->send(call, answerCap, attempt->cancel.token());
        const auto response = co_await send;
        qCDebug(lcPairing, "POST pairing/%s: status %d", qUtf8Printable(path), response.status);
        co_return pairingData(response);
    } catch (const CancellationError &) {
        co_return std::nullopt;
    } catch (const std::exception &failure) {
        // The client's failures are told in fixed words.
        qCDebug(lcPairing, "POST pairing/%s failed: %s", qUtf8Printable(path), failure.what());
        co_return std::nullopt;
    }
}

} // namespace ombrix
