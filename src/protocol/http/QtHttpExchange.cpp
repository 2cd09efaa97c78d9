#include "protocol/http/QtHttpExchange.h"

#include "core/Errors.h"
#include "protocol/ProtocolLog.h"

#include <QMetaEnum>
#include <QNetworkRequest>
#include <QSslError>

#include <algorithm>
#include <limits>

namespace ombrix::http::detail {

namespace {

int timerInterval(std::chrono::milliseconds duration) {
    const auto clamped = std::clamp<long long>(duration.count(), 1, std::numeric_limits<int>::max());
    return static_cast<int>(clamped);
}

// Qt reports an HTTP answer of status 400 or above as an error of its own (400 as
// ProtocolInvalidOperationError, 404 as ContentNotFoundError, ...). When the whole
// answer arrived, the status is the answer, not a failure of the client; errors
// below 100 are failures of the connection whatever the status.
bool isAnswerStatusError(QNetworkReply::NetworkError error, int status) {
    return status >= 400 && static_cast<int>(error) > 100;
}

std::exception_ptr describeFailure(QNetworkReply::NetworkError error, bool sawTlsErrors) {
    using Kind = HttpClientError::Kind;
    const auto fail = [](Kind kind, const char *detail) {
        return std::make_exception_ptr(HttpClientError(kind, QString::fromLatin1(detail)));
    };
    if (error == QNetworkReply::SslHandshakeFailedError || sawTlsErrors)
        return fail(Kind::tls, "the server's certificate or the TLS handshake was refused");
    switch (error) {
    case QNetworkReply::ConnectionRefusedError: return fail(Kind::connection, "connection refused");
    case QNetworkReply::RemoteHostClosedError: return fail(Kind::connection, "connection closed by the server");
    case QNetworkReply::HostNotFoundError: return fail(Kind::connection, "host not found");
    case QNetworkReply::OperationCanceledError: return fail(Kind::connection, "connection aborted");
    // The connection closed before the answer and the request was not sent again.
    case QNetworkReply::ContentReSendError: return fail(Kind::connection, "connection closed before the answer");
    default: break;
    }
    const int code = static_cast<int>(error);
    if (code < 200)
        return fail(Kind::connection, "network failure");
    return fail(Kind::protocol, "not a usable HTTP answer");
}

} // namespace

Exchange::Exchange(QNetworkReply *reply, std::shared_ptr<void> keepAlive, std::chrono::milliseconds idleTimeout,
                   std::chrono::milliseconds resourceTimeout)
    : m_reply(reply), m_keepAlive(std::move(keepAlive)) {
    // Coarse timers may fire up to 5 % early; a time-out must never be early.
    m_idle.setTimerType(Qt::PreciseTimer);
    m_resource.setTimerType(Qt::PreciseTimer);
    m_idle.setSingleShot(true);
    m_idle.setInterval(timerInterval(idleTimeout));
    m_resource.setSingleShot(true);
    m_resource.setInterval(timerInterval(resourceTimeout));
    QObject::connect(&m_idle, &QTimer::timeout, &m_context, [this] { abort(Abort::timedOut); });
    QObject::connect(&m_resource, &QTimer::timeout, &m_context, [this] { abort(Abort::timedOut); });

    QObject::connect(reply, &QNetworkReply::metaDataChanged, &m_context, [this] {
        captureHead();
        onActivity();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &m_context, [this] {
        captureHead();
        onActivity();
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, &m_context, [this](qint64, qint64) {
        m_idle.start();
    });
    QObject::connect(reply, &QNetworkReply::uploadProgress, &m_context, [this](qint64 sent, qint64) {
        if (sent > 0)
            m_idle.start();
    });
    QObject::connect(reply, &QNetworkReply::sslErrors, &m_context, [this](const QList<QSslError> &errors) {
        // Never ignored: the handshake fails; remember why. Qt's words for each
        // error are fixed (they name no certificate field).
        m_sawTlsErrors = true;
        for (const auto &error : errors)
            qCDebug(lcProtocol).noquote() << "TLS error:" << error.errorString();
    });
    QObject::connect(reply, &QNetworkReply::finished, &m_context, [this] { onFinished(); });

    m_idle.start();
    m_resource.start();
    if (reply->isFinished())
        onFinished();
}

Exchange::~Exchange() {
    m_idle.stop();
    m_resource.stop();
    QObject::disconnect(m_reply, nullptr, &m_context, nullptr);
    if (m_reply) {
        if (!m_reply->isFinished())
            m_reply->abort();
        m_reply->deleteLater();
    }
    // A fresh waiter cannot exist here (waiters hold the exchange), so nothing to settle.
}

QByteArray Exchange::take(qint64 max) {
    if (!m_reply || max <= 0)
        return {};
    return m_reply->read(std::min(max, m_reply->bytesAvailable()));
}

qint64 Exchange::bytesAvailable() const {
    return m_reply ? m_reply->bytesAvailable() : 0;
}

void Exchange::noteProgress() {
    if (!m_finished)
        m_idle.start();
}

void Exchange::abort(Abort reason) {
    if (m_finished || m_abort != Abort::none)
        return;
    m_abort = reason;
    m_idle.stop();
    m_resource.stop();
    if (m_reply)
        m_reply->abort(); // emits finished at once
    if (!m_finished)
        onFinished();
}

QCoro::Task<void> Exchange::nextEvent(CancellationToken token) {
    m_event = Pending<void>();
    const auto event = m_event;
    co_await event.wait(token);
}

void Exchange::captureHead() {
    if (m_headKnown || !m_reply)
        return;
    const auto status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return;
    m_head.status = status.toInt();
    m_head.headers = m_reply->rawHeaderPairs();
    m_headKnown = true;
}

void Exchange::onActivity() {
    if (!m_finished)
        m_idle.start();
    notify();
}

void Exchange::onFinished() {
    if (m_finished)
        return;
    m_finished = true;
    m_idle.stop();
    m_resource.stop();
    switch (m_abort) {
    case Abort::cancelled:
    case Abort::closed:
        m_failure = std::make_exception_ptr(CancellationError());
        break;
    case Abort::timedOut:
        qCDebug(lcProtocol, "HTTPS call timed out");
        m_failure = std::make_exception_ptr(
            HttpClientError(HttpClientError::Kind::timedOut, QStringLiteral("no answer in time")));
        break;
    case Abort::capReached:
        break;
    case Abort::none:
        captureHead();
        if (m_reply && m_reply->error() != QNetworkReply::NoError) {
            const auto error = m_reply->error();
            if (!(m_headKnown && isAnswerStatusError(error, m_head.status))) {
                const char *name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
                qCDebug(lcProtocol, "HTTPS call failed: %s", name ? name : "an unknown network error");
                m_failure = describeFailure(error, m_sawTlsErrors);
            }
        } else if (!m_headKnown) {
            m_failure = std::make_exception_ptr(
                HttpClientError(HttpClientError::Kind::protocol, QStringLiteral("the answer had no HTTP status")));
        }
        break;
    }
    notify();
}

void Exchange::notify() {
    m_event.resolve();
}

CancellationRegistration abortOnCancel(const CancellationToken &token, const std::shared_ptr<Exchange> &exchange) {
    std::weak_ptr<Exchange> weak = exchange;
    return token.onCancel([weak] {
        if (auto strong = weak.lock())
            strong->abort(Exchange::Abort::cancelled);
    });
}

} // namespace ombrix::http::detail
