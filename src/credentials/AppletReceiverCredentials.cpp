#include "credentials/AppletReceiverCredentials.h"

#include "core/Errors.h"
#include "protocol/Envelope.h"
#include "core/Uuid.h"
#include "credentials/CredentialsLog.h"
#include "credentials/ReceiverStorage.h"
#include "protocol/ValueRules.h"

#include <QDateTime>
#include <QJsonObject>

#include <cmath>

namespace ombrix {

namespace {

const QString receiverIdKey = QStringLiteral("receiverId");
const QString refreshProofKey = QStringLiteral("refreshProof");
const QString revisionKey = QStringLiteral("authorizationRevision");
const QString organizationKey = QStringLiteral("organizationId");
const QString expiresAtKey = QStringLiteral("expiresAt");
const QString renewalIdKey = QStringLiteral("renewalId");
const QString lastRenewedAtKey = QStringLiteral("lastRenewedAt");
const QString refreshedSchema = QStringLiteral("notification_receiver_refreshed.v1");

bool isServiceOrigin(const QUrl &origin, const AppIdentity &identity) {
    QUrl service;
    service.setHost(identity.host);
    return origin.isValid() && origin.scheme() == QLatin1String("https") && !service.host().isEmpty()
        && origin.host() == service.host() && origin.port() == -1 && origin.userName().isEmpty()
        && origin.password().isEmpty() && !origin.hasQuery() && !origin.hasFragment();
}

// Sets `flag` for as long as it lives.
class RenewingFlag {
public:
    explicit RenewingFlag(std::shared_ptr<bool> flag) : m_flag(std::move(flag)) { *m_flag = true; }
    ~RenewingFlag() { *m_flag = false; }
    RenewingFlag(const RenewingFlag &) = delete;
    RenewingFlag &operator=(const RenewingFlag &) = delete;

private:
    std::shared_ptr<bool> m_flag;
};

[[noreturn]] void badAnswer(FailureReason rule) {
    throw NotificationDeliveryFailure::response(rule).during("renewal");
}

// `rule` names the member.
QString text(const QJsonObject &object, const QString &name, FailureReason rule) {
    const auto value = object.value(name);
    if (!value.isString())
        badAnswer(rule);
    return value.toString();
}

// An internet date-time in UTC, whole seconds: 2025-01-31T09:00:00Z.
QString internetTime(double secondsSinceEpoch) {
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(std::floor(secondsSinceEpoch)), Qt::UTC)
        .toString(Qt::ISODate);
}

} // namespace

AppletReceiverCredentials::AppletReceiverCredentials(QUrl origin, const AppIdentity &identity,
                                                     Collaborators collaborators, Operations replacements)
    : m_origin(std::move(origin)) {
    // The service origin, and nothing else.
    if (!isServiceOrigin(m_origin, identity))
        throw NotificationDeliveryFailure::response("service origin not this application's");

    // Storage: both replaced, or both on the receiver item.
    if (replacements.load && replacements.save) {
        m_load = std::move(replacements.load);
        m_save = std::move(replacements.save);
    } else {
        auto *store = collaborators.store;
        if (identity.applicationID.isEmpty() || !store)
            throw NotificationDeliveryFailure::credential("no receiver item store");
        m_load = [store](CancellationToken token) { return receiver::load(*store, std::move(token)); };
        m_save = [store](QByteArray bytes, CancellationToken token) {
            return receiver::save(*store, std::move(bytes), std::move(token));
        };
    }

    // The network.
    if (replacements.send) {
        m_send = std::move(replacements.send);
    } else {
        m_client = collaborators.client;
        m_sessionSettings = collaborators.session;
        if (!m_client)
            throw std::logic_error("AppletReceiverCredentials needs an HTTP client or a send operation");
        m_send = [this](http::Request request, CancellationToken token) {
            return defaultSend(std::move(request), std::move(token));
        };
    }

    // The clock.
    if (replacements.now) {
        m_now = std::move(replacements.now);
    } else {
        const auto *clock = collaborators.clock;
        if (!clock)
            throw std::logic_error("AppletReceiverCredentials needs a clock or a now operation");
        m_now = [clock] { return clock->now(); };
    }
}

AppletReceiverCredentials::~AppletReceiverCredentials() {
    if (m_session)
        m_session->cancelAll();
}

QCoro::Task<http::Response> AppletReceiverCredentials::defaultSend(http::Request request, CancellationToken token) {
    // One session of our own, made on first use; it refuses every redirect.
    if (!m_session)
        m_session = m_client->makeSession(m_sessionSettings);
    auto sending = m_session->send(std::move(request), answerCap, std::move(token));
    co_return co_await sending;
}

QCoro::Task<NotificationWorkerCredential> AppletReceiverCredentials::current(CancellationToken token) {
    auto loading = m_load(std::move(token));
    const auto bytes = co_await loading;
    co_return credential(record(bytes));
}

QCoro::Task<NotificationWorkerCredential> AppletReceiverCredentials::ensureFresh(CancellationToken token) {
    // A second caller never waits for a running renewal. Reading and writing the
    // secret store wait too, so the flag is held for the whole call: a caller that
    // arrives while this one reads the record or stores the renewal's identifier
    // must not start a renewal of its own over this one. Every way out clears it.
    if (*m_renewing)
        throw NotificationDeliveryFailure::response("a renewal is running already");
    RenewingFlag renewing(m_renewing);

    // The stored credential.
    auto loading = m_load(token);
    const auto loaded = co_await loading;
    auto stored = record(loaded);
    const auto storedCredential = credential(stored);
    const auto now = m_now();

    // Renewed within the last day (a time in the future does not count).
    bool recentlyRenewed = false;
    if (stored.contains(lastRenewedAtKey)) {
        if (const auto renewedAt = rules::date(stored.value(lastRenewedAtKey))) {
            const auto since = now - *renewedAt;
            recentlyRenewed = since >= 0 && since < oneDay;
        }
    }

    // A pending renewal is resumed whether or not renewal is due.
    if (stored.contains(renewalIdKey)) {
        qCDebug(lcCredentials, "resuming the pending renewal");
        auto resuming = renew(std::move(stored), loaded, token);
        co_return co_await resuming;
    }

    // Not due yet.
    const auto left = storedCredential.expiresAt - now;
    if (left > 0 && (left > renewalWindow || recentlyRenewed)) {
        qCDebug(lcCredentials, "no renewal due: %lld day(s) left%s", static_cast<long long>(left / oneDay),
                recentlyRenewed ? ", renewed within the last day" : "");
        co_return storedCredential;
    }

    // An expired credential is never renewed.
    if (left <= 0)
        throw NotificationDeliveryFailure::credential("stored credential expired");
    qCDebug(lcCredentials, "renewal due: %lld day(s) left", static_cast<long long>(left / oneDay));

    // Start a renewal: its identifier is stored before anything is sent.
    stored.insert(renewalIdKey, QStringLiteral("applet_refresh_") + newUuidHex());
    const auto started = receiver::storedForm(stored);
    auto saving = m_save(started, token);
    co_await saving;

    auto renewal = renew(std::move(stored), started, token);
    co_return co_await renewal;
}

QCoro::Task<NotificationWorkerCredential> AppletReceiverCredentials::renew(ReceiverRecord stored,
                                                                           QByteArray startedFrom,
                                                                           CancellationToken token) {
    // The caller holds the renewing flag until this ends.

    token.throwIfCancelled();

    // The refresh request, with the renewal's identifier as its idempotency key.
    http::Request request;
    request.url = m_origin;
    request.url.setPath(receiverResourcePath(stored.value(receiverIdKey)) + QStringLiteral("/refresh"));
    request.method = "POST";
    request.setHeader("Ombrix-Receiver-Refresh", stored.value(refreshProofKey).toUtf8());
    request.setHeader("Idempotency-Key", stored.value(renewalIdKey).toUtf8());
    request.setHeader("Accept", "application/json");
    // No content: sent as an empty body, so that the request says so
    // ("Content-Length: 0") instead of leaving the server to wait for one.
    request.body = QByteArray();

    // A failure leaves the renewal's identifier stored: the next call resumes it.
    auto sending = m_send(std::move(request), token);
    const auto answer = co_await sending;

    token.throwIfCancelled();

    // The stored record must still be the one this renewal started from;
    // otherwise (paired again meanwhile) the answer is dropped.
    auto loading = m_load(token);
    const auto current = co_await loading;
    qCDebug(lcCredentials, "POST refresh: status %d", answer.status);
    if (current != startedFrom) {
        qCDebug(lcCredentials, "the stored record changed meanwhile: the renewal's answer is dropped");
        throw CancellationError();
    }

    // A busy service asks for its wait; refusals of the receiver itself end it;
    // every other status but 200 is a bad answer.
    envelope::throwIfBusy(answer, m_now(), "renewal: status 429 or 503 (busy)");
    switch (answer.status) {
    case 401:
    case 403:
    case 404:
    case 410:
        throw NotificationDeliveryFailure::receiverRejected(answer.status,
                                                            "renewal: the service refused the receiver");
    default:
        break;
    }
    // Status, size and caching, then the envelope; other top-level members are tolerated.
    envelope::Opened opened;
    try {
        opened = envelope::read(answer, envelope::renewal(refreshedSchema, answerCap));
    } catch (const NotificationDeliveryFailure &failure) {
        throw failure.during("renewal");
    }
    const auto &meta = opened.meta;
    if (text(meta, organizationKey, "meta organizationId not a string") != stored.value(organizationKey))
        badAnswer("meta organizationId not the stored one");
    const auto receiver = opened.data.value(QStringLiteral("receiver"));
    if (!receiver.isObject())
        badAnswer("receiver not an object");
    const auto receiverObject = receiver.toObject();
    if (text(receiverObject, receiverIdKey, "receiver receiverId not a string") != stored.value(receiverIdKey))
        badAnswer("receiver receiverId not the stored one");
    if (text(receiverObject, QStringLiteral("state"), "receiver state not a string") != QLatin1String("active")
        || text(receiverObject, QStringLiteral("platform"), "receiver platform not a string")
            != QLatin1String("macos")
        || text(receiverObject, QStringLiteral("pushProvider"), "receiver pushProvider not a string")
            != QLatin1String("ombrix-direct.v1"))
        badAnswer("receiver not active on this platform and provider");
    const auto revision = text(meta, revisionKey, "meta authorizationRevision not a string");
    if (!rules::acceptsAuthorizationRevision(revision, stored.value(revisionKey)))
        badAnswer("meta authorizationRevision older than the stored one");
    const auto expiresAtText = text(receiverObject, expiresAtKey, "receiver expiresAt not a string");
    const auto expiresAt = rules::date(expiresAtText);
    const auto now = m_now();
    if (!expiresAt || !(*expiresAt > now))
        badAnswer("receiver expiresAt not a later date");
    const auto proofHeader = answer.header("Ombrix-Receiver-Refresh");
    // The header's bytes one character each: a byte outside ASCII fails the rule
    // instead of being decoded (or dropped, as a leading byte-order mark is).
    const auto proof = proofHeader ? QString::fromLatin1(*proofHeader) : QString();
    if (!proofHeader || !rules::proof(proof))
        badAnswer("Ombrix-Receiver-Refresh header missing or not a proof");

    // The renewed record; the renewal is over.
    auto renewed = std::move(stored);
    renewed.insert(refreshProofKey, proof);
    renewed.insert(revisionKey, revision);
    renewed.insert(expiresAtKey, expiresAtText);
    renewed.insert(lastRenewedAtKey, internetTime(now));
    renewed.remove(renewalIdKey);

    // A failure here leaves the old record with its renewal identifier.
    auto saving = m_save(receiver::storedForm(renewed), token);
    co_await saving;
    qCInfo(lcCredentials, "the receiver credential was renewed");

    co_return credential(renewed);
}

} // namespace ombrix
