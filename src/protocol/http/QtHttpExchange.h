#pragma once

// One running call of a Qt HTTP session: the reply, its two time-outs and the
// reason of every abort. Internal to the Qt client.

#include "core/Async.h"
#include "protocol/http/HttpSession.h"

#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <exception>
#include <memory>

namespace ombrix::http::detail {

class Exchange {
public:
    enum class Abort { none, cancelled, timedOut, capReached, closed };

    // Takes over `reply` (deleted with the exchange). `keepAlive` is held until the
    // exchange is gone (the session's manager, which owns the reply's connection).
    Exchange(QNetworkReply *reply, std::shared_ptr<void> keepAlive, std::chrono::milliseconds idleTimeout,
             std::chrono::milliseconds resourceTimeout);
    ~Exchange();
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;

    bool headKnown() const { return m_headKnown; }
    const ResponseHead &head() const { return m_head; }
    bool isFinished() const { return m_finished; }
    // Why the call failed (nullptr while it runs, after a clean end, and after the
    // body cap was reached).
    std::exception_ptr failure() const { return m_failure; }

    // Up to `max` of the bytes that have arrived and were not yet taken.
    QByteArray take(qint64 max);
    qint64 bytesAvailable() const;
    // The reader made room: counts as activity for the idle time-out.
    void noteProgress();

    void abort(Abort reason);

    // Waits for the next thing that happens to the call (head, data, end, failure).
    // A cancellation of `token` ends the wait with CancellationError.
    QCoro::Task<void> nextEvent(CancellationToken token);

private:
    void captureHead();
    void onActivity();
    void onFinished();
    void notify();

    QPointer<QNetworkReply> m_reply;
    std::shared_ptr<void> m_keepAlive;
    QObject m_context;
    QTimer m_idle;
    QTimer m_resource;
    Abort m_abort = Abort::none;
    bool m_sawTlsErrors = false;
    bool m_headKnown = false;
    bool m_finished = false;
    ResponseHead m_head;
    std::exception_ptr m_failure;
    Pending<void> m_event;
};

// Aborts an exchange with `cancelled` when a token is cancelled, for as long as it lives.
CancellationRegistration abortOnCancel(const CancellationToken &token, const std::shared_ptr<Exchange> &exchange);

} // namespace ombrix::http::detail
