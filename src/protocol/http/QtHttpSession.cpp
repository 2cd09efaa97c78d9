#include "protocol/http/QtHttpSession.h"

#include "core/Errors.h"
#include "protocol/http/QtHttpExchange.h"

#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkRequest>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace ombrix::http::detail {

namespace {

// Hands out no cookie and keeps none.
class NoCookieJar final : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl &) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie> &, const QUrl &) override { return false; }
    bool insertCookie(const QNetworkCookie &) override { return false; }
    bool updateCookie(const QNetworkCookie &) override { return false; }
};

// Enough for a few TLS records; Qt stops reading the socket while this much waits.
constexpr qint64 readBufferSize = 64 * 1024;

// A request body that is read once and cannot be rewound.
//
// When a connection closes after a request went out and before any answer came
// (typically a kept-alive connection the server closed meanwhile, but any close
// while waiting), Qt's HTTP stack (Qt 6.4, QHttpNetworkConnectionChannel) sends
// the request again on a new connection, up to a few times, without telling the
// caller. To do so it rewinds the body, through the reply, from the HTTP thread:
// this body refuses, so the reply fails with ContentReSendError and the request
// reaches the server once. Qt reads the body directly (no copy it could rewind
// itself) only when buffering is turned off and the length is given in advance.
class OneShotBody final : public QIODevice {
public:
    OneShotBody(QByteArray data, QObject *parent) : QIODevice(parent), m_data(std::move(data)) {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }
    bool reset() override { return false; }
    bool seek(qint64) override { return false; }
    qint64 bytesAvailable() const override { return m_data.size() - m_offset; }
    bool atEnd() const override { return m_offset >= m_data.size(); }

protected:
    qint64 readData(char *data, qint64 max) override {
        if (m_offset >= m_data.size())
            return -1;
        const qint64 count = std::min(max, m_data.size() - m_offset);
        std::memcpy(data, m_data.constData() + m_offset, size_t(count));
        m_offset += count;
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
    qint64 m_offset = 0;
};

} // namespace

struct SessionCore {
    SessionSettings settings;
    QtHttpClient::Options options;
    QSslConfiguration tls;
    QNetworkAccessManager *manager = nullptr;
    bool closed = false;
    bool letRunningFinish = false;
    std::vector<std::weak_ptr<Exchange>> running;

    SessionCore(SessionSettings settings, QtHttpClient::Options options, QSslConfiguration tls)
        : settings(settings), options(std::move(options)), tls(std::move(tls)), manager(new QNetworkAccessManager) {
        manager->setCookieJar(new NoCookieJar(manager));
        manager->setCache(nullptr);
        manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        manager->setStrictTransportSecurityEnabled(false);
        manager->setAutoDeleteReplies(false);
        // authenticationRequired is left unanswered on purpose: no credential is ever sent.
    }

    ~SessionCore() {
        // Replies may still be finishing inside their own signals; delete from the loop.
        manager->deleteLater();
    }

    QNetworkRequest build(const Request &request) const {
        QUrl url = request.url;
        if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
            throw HttpClientError(HttpClientError::Kind::protocol, QStringLiteral("only https URLs are sent"));

        QNetworkRequest built;
        for (const auto &[name, value] : request.headers)
            built.setRawHeader(name, value);

        if (!options.connectHost.isEmpty()) {
            const QString host = url.host();
            QByteArray hostHeader = QUrl::toAce(host);
            if (url.port() != -1)
                hostHeader += ':' + QByteArray::number(url.port());
            built.setRawHeader("Host", hostHeader);
            built.setPeerVerifyName(host); // verified name and SNI
            // HTTP/2 would name the connected address in :authority; stay with HTTP/1.1.
            built.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
            url.setHost(options.connectHost);
            url.setPort(options.connectPort);
        }
        built.setUrl(url);

        built.setSslConfiguration(tls);
        built.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        built.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        built.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        built.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        built.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        built.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
        return built;
    }

    // Sends `request`; the call runs until its answer ends, fails or is aborted.
    static std::shared_ptr<Exchange> start(const std::shared_ptr<SessionCore> &core, const Request &request) {
        if (core->closed)
            throw CancellationError();
        QNetworkRequest built = core->build(request);
        // A POST without a body still says "Content-Length: 0"; servers may refuse
        // a POST that gives no length at all.
        const bool sendsBody = request.body || (request.method != "GET" && request.method != "HEAD");
        QNetworkReply *reply = nullptr;
        if (sendsBody) {
            // Never sent twice: see OneShotBody.
            const QByteArray content = request.body.value_or(QByteArray());
            built.setHeader(QNetworkRequest::ContentLengthHeader, content.size());
            built.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
            auto *body = new OneShotBody(content, nullptr);
            reply = core->manager->sendCustomRequest(built, request.method, body);
            body->setParent(reply);
        } else {
            // A bodiless GET or HEAD is safe to repeat; Qt may send it again after a
            // close before the answer, as any HTTP client may.
            reply = core->manager->sendCustomRequest(built, request.method);
        }
        reply->setReadBufferSize(readBufferSize);
        auto exchange = std::make_shared<Exchange>(reply, core, core->settings.requestTimeout,
                                                   core->settings.resourceTimeout);
        std::erase_if(core->running, [](const auto &weak) { return weak.expired(); });
        core->running.push_back(exchange);
        return exchange;
    }

    void abortRunning() {
        auto running = std::exchange(this->running, {});
        for (const auto &weak : running) {
            if (auto exchange = weak.lock())
                exchange->abort(Exchange::Abort::cancelled);
        }
    }
};

namespace {

class QtBodyStream final : public BodyStream {
public:
    explicit QtBodyStream(std::shared_ptr<Exchange> exchange)
        : m_exchange(std::move(exchange)), m_head(m_exchange->head()) {}
    ~QtBodyStream() override { m_exchange->abort(Exchange::Abort::closed); }

    const ResponseHead &head() const override { return m_head; }

    QCoro::Task<QByteArray> read(CancellationToken token) override {
        auto exchange = m_exchange;
        const auto registration = abortOnCancel(token, exchange);
        for (;;) {
            token.throwIfCancelled();
            // Bytes that arrived come first, even when the connection broke after them.
            if (exchange->bytesAvailable() > 0) {
                auto data = exchange->take(readBufferSize);
                exchange->noteProgress();
                co_return data;
            }
            if (auto failure = exchange->failure())
                std::rethrow_exception(failure);
            if (exchange->isFinished())
                co_return QByteArray();
            auto event = exchange->nextEvent(token);
            co_await event;
        }
    }

private:
    std::shared_ptr<Exchange> m_exchange;
    ResponseHead m_head;
};

QCoro::Task<Response> sendOn(std::shared_ptr<SessionCore> core, Request request, qint64 bodyCap,
                             CancellationToken token) {
    token.throwIfCancelled();
    const auto exchange = SessionCore::start(core, request);
    const auto registration = abortOnCancel(token, exchange);
    const qint64 cap = std::clamp<qint64>(bodyCap, 0, std::numeric_limits<qint64>::max() - 1);
    QByteArray body;
    for (;;) {
        if (auto failure = exchange->failure())
            std::rethrow_exception(failure);
        // Take one byte past the cap at most: enough to know the cap was passed.
        while (exchange->bytesAvailable() > 0 && body.size() <= cap)
            body.append(exchange->take(cap + 1 - body.size()));
        if (body.size() > cap) {
            exchange->abort(Exchange::Abort::capReached);
            body.truncate(cap);
            Response response;
            static_cast<ResponseHead &>(response) = exchange->head();
            response.body = std::move(body);
            response.bodyOverCap = true;
            co_return response;
        }
        if (exchange->isFinished()) {
            Response response;
            static_cast<ResponseHead &>(response) = exchange->head();
            response.body = std::move(body);
            co_return response;
        }
        auto event = exchange->nextEvent(token);
        co_await event;
    }
}

QCoro::Task<std::unique_ptr<BodyStream>> openOn(std::shared_ptr<SessionCore> core, Request request,
                                                CancellationToken token) {
    token.throwIfCancelled();
    const auto exchange = SessionCore::start(core, request);
    const auto registration = abortOnCancel(token, exchange);
    for (;;) {
        if (auto failure = exchange->failure())
            std::rethrow_exception(failure);
        if (exchange->headKnown())
            co_return std::make_unique<QtBodyStream>(exchange);
        auto event = exchange->nextEvent(token);
        co_await event;
    }
}

} // namespace

QtSession::QtSession(SessionSettings settings, QtHttpClient::Options options, QSslConfiguration tls)
    : m_core(std::make_shared<SessionCore>(settings, std::move(options), std::move(tls))) {}

QtSession::~QtSession() {
    m_core->closed = true;
    if (!m_core->letRunningFinish)
        m_core->abortRunning();
}

QCoro::Task<Response> QtSession::send(Request request, qint64 bodyCap, CancellationToken token) {
    return sendOn(m_core, std::move(request), bodyCap, std::move(token));
}

QCoro::Task<std::unique_ptr<BodyStream>> QtSession::open(Request request, CancellationToken token) {
    return openOn(m_core, std::move(request), std::move(token));
}

void QtSession::cancelAll() {
    m_core->closed = true;
    m_core->abortRunning();
}

void QtSession::finishAndClose() {
    m_core->closed = true;
    m_core->letRunningFinish = true;
}

} // namespace ombrix::http::detail
