#pragma once

// A scriptable HTTPS service on 127.0.0.1 (random port, own threads) for tests.
//
//     testservice::TestService service;                    // certificate for "ombrix.test"
//     service.answer("POST", "/api/v2/x", Answer::json(200, R"({"success":true,...})"));
//     service.handle("GET", "/api/v2/y", [](const RecordedRequest &r) { return Answer::bodiless(204); });
//     auto client = service.makeClient();                  // QtHttpClient that reaches it
//     ... Request{ .url = service.url("/api/v2/x") } ...
//     service.requests("POST", "/api/v2/x")                // what arrived
//
// Paths match exactly (the query is recorded apart and not matched). A request
// nothing was scripted for gets 404 with a JSON error body. Answers are never
// compressed. Handlers run on the service's threads; everything here may be
// called from any thread.
//
// A streamed answer takes its body from a StreamFeed that the test feeds over time:
//     auto feed = std::make_shared<StreamFeed>();
//     service.answer("GET", "/stream", Answer::streamed(feed, "text/event-stream"));
//     feed->pushLine(R"(data: {"type":"ready"})");  ...  feed->close() / feed->drop();

#include "protocol/http/QtHttpClient.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace ombrix::testservice {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

struct RecordedRequest {
    QByteArray method;
    QByteArray path;   // without the query
    QByteArray query;  // after "?", as sent ("" when none)
    // As sent, names with their case. (The server library groups fields by name,
    // so fields of different names may not keep their relative order.)
    HeaderList headers;
    QByteArray body;
    QByteArray serverName; // the TLS SNI name
    int clientPort = 0;    // the client's end of the connection it came on
    std::chrono::steady_clock::time_point arrival;

    // Looked up without regard to case; several fields are joined with ", ".
    std::optional<QByteArray> header(const QByteArray &name) const;
};

// The body of a streamed answer, fed by the test while the client reads. One feed
// serves one request. Thread-safe.
class StreamFeed {
public:
    void push(const QByteArray &bytes);
    void pushLine(const QByteArray &line); // adds "\n"
    void close();                         // clean end of the body
    void drop();                          // the connection breaks off (no clean end)
    void fillEndlessly();                 // filler bytes without end, as fast as the client takes them

    bool isAttached() const;              // a request is being answered from this feed
    bool isFinished() const;              // the answer ended (closed, dropped, client gone)
    qint64 bytesSent() const;

private:
    friend class TestService;
    enum class State { open, closed, dropped, endless };

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<QByteArray> m_chunks;
    State m_state = State::open;
    std::atomic<bool> m_attached{false};
    std::atomic<bool> m_finished{false};
    std::atomic<qint64> m_bytesSent{0};
};

struct Answer {
    int status = 200;
    HeaderList headers;
    QByteArray body;
    QByteArray contentType = "application/json";
    std::chrono::milliseconds delay{0};  // waited before answering
    bool dropConnection = false;         // close the connection without any answer
    std::shared_ptr<StreamFeed> stream;  // when set, the body comes from this feed (chunked)

    // A JSON answer; a 200 also carries "Cache-Control: no-store".
    static Answer json(int status, const QByteArray &body);
    // An answer without a body.
    static Answer bodiless(int status);
    static Answer redirect(const QByteArray &location, int status = 302);
    static Answer dropped();
    static Answer streamed(std::shared_ptr<StreamFeed> feed, const QByteArray &contentType);

    Answer &withHeader(const QByteArray &name, const QByteArray &value);
    Answer &after(std::chrono::milliseconds wait);
};

using Handler = std::function<Answer(const RecordedRequest &request)>;

class TestService {
public:
    // The host the service stands for (its certificate names it).
    static constexpr const char *host = "ombrix.test";

    struct Options {
        // The host its certificate is made for; another value makes a service
        // whose certificate does not match the host clients ask for.
        QByteArray certificateHost = host;
    };

    TestService();
    explicit TestService(Options options);
    ~TestService();
    TestService(const TestService &) = delete;
    TestService &operator=(const TestService &) = delete;

    quint16 port() const { return m_port; }
    // The PEM file of the CA that signed its certificate.
    QString caFile() const;
    // "https://ombrix.test" and an address on it.
    static QString origin();
    static QUrl url(const QString &pathAndQuery);

    // The same answer every time the method and path are asked for (replaces an earlier script).
    void answer(const QByteArray &method, const QByteArray &path, Answer answer);
    // Answers in turn; the last one repeats.
    void answerInTurn(const QByteArray &method, const QByteArray &path, QList<Answer> answers);
    void handle(const QByteArray &method, const QByteArray &path, Handler handler);
    // For requests no script matches.
    void handleOthers(Handler handler);
    void clearScripts();

    QList<RecordedRequest> requests() const;
    QList<RecordedRequest> requests(const QByteArray &method, const QByteArray &path) const;
    int requestCount(const QByteArray &method, const QByteArray &path) const;
    void clearRequests();

    // OMBRIX_CONNECT_TO and OMBRIX_CA_FILE for a client of this service.
    QMap<QByteArray, QByteArray> clientEnvironment() const;
    // A client that reaches this service while naming and verifying "ombrix.test".
    std::unique_ptr<http::QtHttpClient> makeClient() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
    quint16 m_port = 0;
};

// Sets the client environment of a service for its lifetime; restores what was there.
class ClientEnvironmentGuard {
public:
    explicit ClientEnvironmentGuard(const TestService &service);
    ~ClientEnvironmentGuard();
    ClientEnvironmentGuard(const ClientEnvironmentGuard &) = delete;
    ClientEnvironmentGuard &operator=(const ClientEnvironmentGuard &) = delete;

private:
    QMap<QByteArray, std::optional<QByteArray>> m_saved;
};

} // namespace ombrix::testservice
