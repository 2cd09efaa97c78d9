// Trading the receiver's refresh proof for a short-lived access token.
//
// The catch-up pass opens its session strictly (exact member sets, a refusal is an
// ordinary transport failure); a live-stream attempt opens it leniently, and a 401
// or 403 there means the service refuses the receiver itself.

#include "delivery/NotificationDeliveryWorker.h"

#include "core/Uuid.h"
#include "delivery/DeliveryLog.h"
#include "protocol/Json.h"
#include "protocol/ValueRules.h"

namespace ombrix {

namespace {
const QString sessionSchema = QStringLiteral("notification_worker_session.v2");

// The checks both variants share, in order; each breach is `credential`.
QString checkedAccessToken(const QJsonObject &session, const NotificationWorkerCredential &credential,
                           double now) {
    using Failure = NotificationDeliveryFailure;
    const auto receiver = session.value(QStringLiteral("receiverId"));
    if (!receiver.isString() || receiver.toString() != credential.receiverID)
        throw Failure::credential("worker session: receiverId not the credential's");
    const auto revision = session.value(QStringLiteral("authorizationRevision"));
    if (!revision.isString()
        || !rules::acceptsAuthorizationRevision(revision.toString(), credential.authorizationRevision))
        throw Failure::credential("worker session: authorizationRevision older than the credential's");
    const auto accessToken = session.value(QStringLiteral("accessToken"));
    if (!accessToken.isString() || !rules::proof(accessToken.toString()))
        throw Failure::credential("worker session: accessToken");
    const auto expiresAt = session.value(QStringLiteral("expiresAt"));
    if (!expiresAt.isString())
        throw Failure::credential("worker session: expiresAt not a string");
    const auto expiry = rules::date(expiresAt.toString());
    if (!expiry || !(*expiry > now))
        throw Failure::credential("worker session: expiresAt not a later date");
    return accessToken.toString();
}
} // namespace

QCoro::Task<NotificationDeliveryWorker::WorkerSession>
NotificationDeliveryWorker::openWorkerSession(NotificationWorkerCredential credential, SessionVariant variant,
                                              CancellationToken token) {
    // Nothing is sent for a credential that cannot be right.
    if (!rules::identifier(credential.receiverID) || !rules::proof(credential.refreshProof))
        throw NotificationDeliveryFailure::credential("stored credential malformed");
    if (!(credential.expiresAt > m_clock.now()))
        throw NotificationDeliveryFailure::credential("stored credential expired");

    // A fresh key for every attempt.
    const QString receiverPath = receiverResourcePath(credential.receiverID);
    const QString key = QStringLiteral("worker_")
        + (variant == SessionVariant::stream ? newUuid() : newUuidHex());
    const TextMap headers{{QStringLiteral("Ombrix-Receiver-Refresh"), credential.refreshProof},
                          {QStringLiteral("Idempotency-Key"), key}};

    // The stream variant reports an authorization refusal as a refused receiver.
    QJsonObject data;
    try {
        auto sending = request(receiverPath + QStringLiteral("/worker-sessions"), "POST", headers, std::nullopt,
                               sessionSchema, token);
        data = co_await sending;
        // An answer that came just as the opening was given up is not read:
        // whoever asked for the session (and its clock) may be gone.
        token.throwIfCancelled();
    } catch (const NotificationDeliveryFailure &failure) {
        const bool refused = failure.kind() == NotificationDeliveryFailure::Kind::transport
            && (failure.statusCode() == 401 || failure.statusCode() == 403);
        if (variant == SessionVariant::stream && refused)
            throw NotificationDeliveryFailure::receiverRejected(failure.statusCode(),
                                                                "worker session: the service refused the receiver");
        throw failure.during("worker session");
    }

    // The answer.
    const auto session = data.value(QStringLiteral("workerSession"));
    if (variant == SessionVariant::strict) {
        if (!json::hasExactly(data, {"workerSession"}) || !session.isObject()
            || !json::hasExactly(session.toObject(),
                                 {"receiverId", "accessToken", "expiresAt", "authorizationRevision"}))
            throw NotificationDeliveryFailure::response("worker session: members not the expected ones");
    } else if (!session.isObject()) {
        throw NotificationDeliveryFailure::credential("worker session: workerSession not an object");
    }
    const QString accessToken = checkedAccessToken(session.toObject(), credential, m_clock.now());
    qCDebug(lcDelivery, "worker session opened");

    // Open.
    co_return WorkerSession{credential, receiverPath, QStringLiteral("Bearer ") + accessToken};
}

} // namespace ombrix
