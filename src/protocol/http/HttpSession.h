#pragma once

// The HTTPS client the applet talks through. Sessions are always ephemeral: no
// cookies sent or stored, no cache, no stored credentials, every redirect refused
// (a 3xx answer is the final answer), TLS verified against the system trust store.

#include "core/Cancellation.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

namespace ombrix::http {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// A failure of the HTTP client itself. Cancellation is not one of these: a
// cancelled call fails with CancellationError.
class HttpClientError : public std::runtime_error {
public:
    enum class Kind {
        timedOut,      // the idle (request) or the whole-call (resource) time-out ran out
        tls,           // the certificate did not verify, or the handshake failed
        connection,    // no connection, refused, reset, host not found
        protocol,      // the answer was not a usable HTTP answer
    };
    HttpClientError(Kind kind, const QString &detail);
    Kind kind() const noexcept { return m_kind; }

private:
    Kind m_kind;
};

struct Request {
    QUrl url;
    QByteArray method = "GET";
    // In the order they were set; names compare without regard to case.
    HeaderList headers;
    std::optional<QByteArray> body;

    // Sets a header, replacing one of the same name (case-insensitively) in place.
    void setHeader(const QByteArray &name, const QByteArray &value);
    std::optional<QByteArray> header(const QByteArray &name) const;
};

struct ResponseHead {
    int status = 0;
    HeaderList headers;

    // Looked up without regard to case; several fields of one name are joined with ", ".
    std::optional<QByteArray> header(const QByteArray &name) const;
    // The Content-Type without parameters, lower-cased ("" when absent).
    QByteArray mimeType() const;
};

struct Response : ResponseHead {
    QByteArray body;
    // True when the body grew past the caller's cap: reading stopped there and
    // `body` holds only what came before.
    bool bodyOverCap = false;
};

// The body of an answer, read in arrival order.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    virtual const ResponseHead &head() const = 0;
    // The next bytes that arrived (waiting for some if none are buffered); an
    // empty array at the end of the body. A broken connection or a time-out
    // throws HttpClientError; a cancellation throws CancellationError.
    virtual QCoro::Task<QByteArray> read(CancellationToken token) = 0;
};

struct SessionSettings {
    // Longest silence between data before a call fails with timedOut. Every call
    // of a session has these limits; a request carries none of its own.
    std::chrono::milliseconds requestTimeout;
    // Longest duration of a whole call, head and body.
    std::chrono::milliseconds resourceTimeout;
};

class Session {
public:
    virtual ~Session() = default;

    // Sends and waits for the whole answer. The body is read only up to
    // `bodyCap` bytes: past that the call stops reading and reports bodyOverCap.
    virtual QCoro::Task<Response> send(Request request, qint64 bodyCap, CancellationToken token) = 0;

    // Sends and waits for the answer's head; the body is then read from the stream.
    virtual QCoro::Task<std::unique_ptr<BodyStream>> open(Request request, CancellationToken token) = 0;

    // Closes the session now: every call still running fails with
    // CancellationError, and no new call may start.
    virtual void cancelAll() = 0;
    // Closes the session once what runs has finished: running calls go on to
    // their end, and no new call may start.
    virtual void finishAndClose() = 0;
};

// Makes sessions. The real one reads two operator settings from the environment:
// OMBRIX_CONNECT_TO=HOST:PORT (connect there instead, still verifying and naming
// the service host) and OMBRIX_CA_FILE=PATH (extra trusted CA certificates).
class Client {
public:
    virtual ~Client() = default;
    virtual std::unique_ptr<Session> makeSession(SessionSettings settings) = 0;
};

} // namespace ombrix::http
