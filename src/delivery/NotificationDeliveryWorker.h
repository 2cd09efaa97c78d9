#pragma once

// The client of the service's delivery protocol.
//
// Given the service origin and its owner's callbacks, the worker opens worker
// sessions, drains the receiver's feed of delivery changes, holds the live event
// stream and (for an owner that wants it) fetches the unread badge. It shows
// nothing and stores nothing: what it learns leaves through the callbacks or as a
// failure. It never retries; every failure goes up typed, for the owner to decide.
//
// All its steps run on the main thread's event loop, one at a time; every wait
// (network call, callback) releases the loop, so operations of one worker may
// interleave. The owner keeps the worker alive until its operations have ended
// (the supervisor awaits synchronizeDirect; cancel() waits for the catch-up pass).

#include "core/Async.h"
#include "core/Clock.h"
#include "protocol/Contracts.h"
#include "protocol/DeliveryModel.h"
#include "protocol/http/HttpSession.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

namespace ombrix {

// Request header fields (name → value) and string-only JSON bodies.
using TextMap = QMap<QString, QString>;

class NotificationDeliveryWorker final : public DeliveryWorker {
public:
    // Checks the origin (https, a host, no user, password, query or fragment) and
    // fails with NotificationDeliveryFailure::response when it breaks that rule.
    // Without a session of its own it makes an ephemeral one from `client` (12 s
    // idle, 20 s whole call, no cookies, no cache, redirects refused). `client` also
    // makes the session of each live stream; `clock` tells "now". Both must outlive
    // the worker. `applyBadge` may be empty: then no badge is ever fetched.
    NotificationDeliveryWorker(http::Client &client, const Clock &clock, QUrl origin,
                               CredentialCallback credentials, ApplyCallback apply,
                               BadgeCallback applyBadge = {}, std::shared_ptr<http::Session> session = {});
    ~NotificationDeliveryWorker() override;

    NotificationDeliveryWorker(const NotificationDeliveryWorker &) = delete;
    NotificationDeliveryWorker &operator=(const NotificationDeliveryWorker &) = delete;

    // Opens a worker session and holds the live stream; calls `onReady` once, after
    // the first drain of the stream. Ends only by failure.
    QCoro::Task<void> synchronizeDirect(ReadyCallback onReady, CancellationToken token) override;

    // The catch-up pass, with the badge (CatchUpPass.cpp; the applet does not run it).
    // One pass (worker session, badge when wanted, drain), shared by callers that
    // overlap. A cancelled `waiter` stops only this caller's wait.
    QCoro::Task<void> synchronize(CancellationToken waiter = {});
    // Cancels the running catch-up pass, if any, and waits until it has ended.
    QCoro::Task<void> cancel();

    // One JSON call to the service: `path` resolved against the origin (and
    // refused when it leaves it), the answer checked against the success envelope
    // with `schema`; yields its "data" object.
    QCoro::Task<QJsonObject> request(QString path, QByteArray method, TextMap headers,
                                     std::optional<TextMap> body, QString schema, CancellationToken token);

    // Empties the receiver's change feed at `path` page by page: each page applied,
    // then acknowledged. `authority` is the credential the session was opened with.
    QCoro::Task<void> drain(QString path, NotificationWorkerCredential authority, TextMap headers,
                            CancellationToken token);

    // The origin rule of the constructor.
    static bool acceptsOrigin(const QUrl &origin);

private:
    // An opened worker session: the credential it was opened with, the receiver's
    // base path and the ready-made "Authorization" value.
    struct WorkerSession {
        NotificationWorkerCredential credential;
        QString receiverPath;
        QString authorization;
    };
    enum class SessionVariant { strict, stream };
    struct StreamState;

    // The catch-up pass itself, on a twin of the worker (see synchronize).
    QCoro::Task<void> run(CancellationToken token);
    QCoro::Task<WorkerSession> openWorkerSession(NotificationWorkerCredential credential, SessionVariant variant,
                                                 CancellationToken token);
    QCoro::Task<void> applyBadgeStep(WorkerSession session, CancellationToken token);
    QCoro::Task<void> holdStream(WorkerSession session, ReadyCallback onReady, CancellationToken token);
    QCoro::Task<void> handleStreamLine(QByteArray line, StreamState *state, CancellationToken token);
    QCoro::Task<void> sendHeartbeat(QString heartbeatID, StreamState *state, CancellationToken token);

    // `path` resolved against the origin; nullopt when it does not form a URL or
    // leaves the origin (scheme, host or port differ).
    std::optional<QUrl> resolveWithinOrigin(const QString &path) const;
    // The credential callback's answer, which must equal `expected`; `mismatch` otherwise.
    QCoro::Task<void> expectUnchangedCredential(NotificationWorkerCredential expected,
                                                NotificationDeliveryFailure mismatch, CancellationToken token);

    http::Client &m_client;
    const Clock &m_clock;
    QUrl m_origin;
    CredentialCallback m_credentials;
    ApplyCallback m_apply;
    BadgeCallback m_applyBadge;
    std::shared_ptr<http::Session> m_session;
    Job<void> m_running;
    // False once the worker is destroyed; held by its coroutines that outlive it.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace ombrix
