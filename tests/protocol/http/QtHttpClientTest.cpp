#include "core/Clock.h"
#include "protocol/http/QtHttpClient.h"
#include "support/Sync.h"
#include "TestService.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

using namespace ombrix;
using namespace ombrix::http;
using namespace std::chrono_literals;
using testservice::Answer;
using testservice::StreamFeed;
using testservice::TestService;

namespace {

// Resident memory of this process, in KiB.
long residentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const auto &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

Request get(const QString &path) {
    Request request;
    request.url = TestService::url(path);
    return request;
}

std::optional<HttpClientError::Kind> clientErrorKind(const auto &outcome) {
    if (auto error = test::failureAs<HttpClientError>(outcome))
        return error->kind();
    return std::nullopt;
}

// Sends in the background; the outcome lands in `out` when the call ends.
QCoro::Task<void> sendInto(Session *session, Request request, std::optional<Outcome<Response>> *out) {
    auto task = session->send(std::move(request), 1 << 20, {});
    try {
        out->emplace(Outcome<Response>::success(co_await task));
    } catch (...) {
        out->emplace(Outcome<Response>::failure(std::current_exception()));
    }
}

// Everything the stream holds until its end; the failure if it breaks.
QCoro::Task<QByteArray> readToEnd(BodyStream *stream, CancellationToken token) {
    QByteArray all;
    for (;;) {
        auto chunk = stream->read(token);
        const QByteArray bytes = co_await chunk;
        if (bytes.isEmpty())
            co_return all;
        all += bytes;
    }
}

// Opens a stream (shared, so that a test outcome can hand it out).
QCoro::Task<std::shared_ptr<BodyStream>> openStream(Session *session, Request request, CancellationToken token) {
    auto opening = session->open(std::move(request), std::move(token));
    std::shared_ptr<BodyStream> stream = co_await opening;
    co_return stream;
}

QCoro::Task<void> cancelAfter(CancellationSource source, std::chrono::milliseconds delay) {
    TimerSleeper sleeper;
    co_await sleeper.sleep(delay, {});
    source.cancel();
}

class QtHttpClientTest : public ::testing::Test {
protected:
    std::unique_ptr<Session> makeSession(std::chrono::milliseconds idle = 12s,
                                         std::chrono::milliseconds resource = 20s) {
        return client->makeSession(SessionSettings{idle, resource});
    }

    TestService service;
    std::unique_ptr<QtHttpClient> client = service.makeClient();
    std::unique_ptr<Session> session = makeSession();
};

} // namespace

TEST_F(QtHttpClientTest, SendsHeadersAndBodyAndNamesTheServiceHost) {
    service.answer("POST", "/api/echo",
                   Answer::json(200, R"({"ok":true})").withHeader("Ombrix-Thing", "one"));
    Request request = get("/api/echo?limit=50");
    request.method = "POST";
    request.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer token"},
                       {"Content-Type", "application/json"}};
    request.body = R"({"a":"b"})";

    auto outcome = test::run(session->send(request, 1 << 20, {}));
    ASSERT_TRUE(outcome.succeeded());
    const Response response = outcome.get();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"ok":true})");
    EXPECT_FALSE(response.bodyOverCap);
    EXPECT_EQ(response.header("cache-control"), "no-store");
    EXPECT_EQ(response.header("OMBRIX-THING"), "one");
    EXPECT_EQ(response.mimeType(), "application/json");

    const auto seen = service.requests("POST", "/api/echo");
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].query, "limit=50");
    EXPECT_EQ(seen[0].header("Host"), "ombrix.test");
    EXPECT_EQ(seen[0].serverName, "ombrix.test");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer token");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].body, R"({"a":"b"})");
}

TEST_F(QtHttpClientTest, AnswersWithErrorStatusesAreAnswersNotFailures) {
    service.answer("GET", "/missing", Answer::json(404, R"({"error":{"code":"invalid_cursor"}})"));
    service.answer("GET", "/denied", Answer::json(401, R"({"error":{}})").withHeader("WWW-Authenticate", "Basic"));
    service.answer("GET", "/broken", Answer::json(502, "<html>bad gateway</html>"));
    service.answer("GET", "/bad", Answer::json(400, R"({"error":{"code":"invalid_request"}})"));
    service.answer("GET", "/conflict", Answer::json(409, R"({"error":{}})"));
    service.answer("GET", "/teapot", Answer::json(418, R"({"error":{}})"));
    service.answer("GET", "/unavailable", Answer::json(503, R"({"error":{}})"));
    for (const auto &[path, status] : {std::pair{"/missing", 404}, {"/denied", 401}, {"/broken", 502},
                                       {"/bad", 400}, {"/conflict", 409}, {"/teapot", 418}, {"/unavailable", 503}}) {
        SCOPED_TRACE(path);
        auto outcome = test::run(session->send(get(QString::fromLatin1(path)), 1 << 20, {}));
        ASSERT_TRUE(outcome.succeeded());
        EXPECT_EQ(outcome.get().status, status);
        EXPECT_FALSE(outcome.get().body.isEmpty());
    }
}

TEST_F(QtHttpClientTest, PostWithoutABodyGivesItsLength) {
    service.answer("POST", "/empty", Answer::json(200, "{}"));
    auto outcome = test::run(session->send(Request{TestService::url("/empty"), "POST"}, 1 << 20, {}));
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_EQ(outcome.get().status, 200);
    const auto seen = service.requests("POST", "/empty");
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].header("Content-Length"), "0");
}

TEST_F(QtHttpClientTest, CancelledWaitEndsAtOnceWithCancellation) {
    service.answer("GET", "/slow", Answer::json(200, "{}").after(5s));
    CancellationSource source;
    auto canceller = cancelAfter(source, 50ms);
    QElapsedTimer elapsed;
    elapsed.start();
    auto outcome = test::run(session->send(get("/slow"), 1 << 20, source.token()));
    EXPECT_TRUE(test::failureAs<CancellationError>(outcome));
    RecordProperty("elapsedMs", int(elapsed.elapsed()));
    EXPECT_LT(elapsed.elapsed(), 50 + 100);
}

TEST(QtHttpClientTls, CertificateForAnotherHostIsRefused) {
    TestService impostor(TestService::Options{"other.test"});
    impostor.answer("GET", "/", Answer::json(200, "{}"));
    auto session = impostor.makeClient()->makeSession({12s, 20s});
    auto outcome = test::run(session->send(get("/"), 1 << 20, {}));
    EXPECT_EQ(clientErrorKind(outcome), HttpClientError::Kind::tls);
    EXPECT_EQ(impostor.requests().size(), 0);
}

TEST(QtHttpClientTls, CertificateFromAnUntrustedAuthorityIsRefused) {
    TestService service;
    service.answer("GET", "/", Answer::json(200, "{}"));
    // The connection goes to the service, but its CA is not trusted.
    auto client = std::make_unique<QtHttpClient>(
        QtHttpClient::parseOptions("127.0.0.1:" + QByteArray::number(service.port()), {}));
    auto outcome = test::run(client->makeSession({12s, 20s})->send(get("/"), 1 << 20, {}));
    EXPECT_EQ(clientErrorKind(outcome), HttpClientError::Kind::tls);
}

TEST_F(QtHttpClientTest, RedirectIsTheFinalAnswerAndItsTargetIsNeverContacted) {
    service.answer("GET", "/target", Answer::json(200, "{}"));
    for (const QByteArray &location : {QByteArray("/target"), QByteArray("https://ombrix.test/target")}) {
        for (const int status : {301, 302, 303, 307, 308}) {
            SCOPED_TRACE(location.toStdString() + " " + std::to_string(status));
            service.answer("GET", "/from", Answer::redirect(location, status));
            auto outcome = test::run(session->send(get("/from"), 1 << 20, {}));
            ASSERT_TRUE(outcome.succeeded());
            EXPECT_EQ(outcome.get().status, status);
            EXPECT_EQ(outcome.get().header("Location"), location);
        }
    }
    EXPECT_EQ(service.requestCount("GET", "/target"), 0);
}

TEST_F(QtHttpClientTest, BodyIsCutOffAtItsCap) {
    const qint64 cap = 1024;
    struct Case {
        qint64 size;
        bool overCap;
    };
    for (const auto [size, overCap] :
         {Case{cap - 1, false}, Case{cap, false}, Case{cap + 1, true}, Case{200'000, true}}) {
        SCOPED_TRACE(size);
        service.answer("GET", "/sized", Answer::json(200, QByteArray(size, 'a')));
        auto outcome = test::run(session->send(get("/sized"), cap, {}));
        ASSERT_TRUE(outcome.succeeded());
        EXPECT_EQ(outcome.get().bodyOverCap, overCap);
        EXPECT_EQ(outcome.get().body.size(), std::min(size, cap));
        EXPECT_EQ(outcome.get().status, 200);
    }
}

TEST_F(QtHttpClientTest, EndlessAnswerStopsFastAtTheCapWithoutGrowingMemory) {
    auto feed = std::make_shared<StreamFeed>();
    feed->fillEndlessly();
    service.answer("GET", "/endless", Answer::streamed(feed, "application/octet-stream"));
    const long before = residentKiB();
    QElapsedTimer elapsed;
    elapsed.start();
    auto outcome = test::run(session->send(get("/endless"), 1 << 20, {}));
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_TRUE(outcome.get().bodyOverCap);
    EXPECT_EQ(outcome.get().body.size(), 1 << 20);
    EXPECT_EQ(outcome.get().mimeType(), "application/octet-stream");
    EXPECT_LT(elapsed.elapsed(), 3000);
    const long grownKiB = residentKiB() - before;
    RecordProperty("elapsedMs", int(elapsed.elapsed()));
    RecordProperty("residentGrowthKiB", int(grownKiB));
    EXPECT_LT(grownKiB, 48 * 1024);
    EXPECT_TRUE(test::spinUntil([&] { return feed->isFinished(); }, 5s)); // the connection was dropped
}

TEST_F(QtHttpClientTest, TimeOutsFireAndAreToldApartFromCancellation) {
    // Silent for 2 s: the session's idle time-out fires.
    service.answer("GET", "/silent", Answer::json(200, "{}").after(2s));
    // A byte every 100 ms never lets the idle time-out fire; the resource one does.
    auto trickle = std::make_shared<StreamFeed>();
    service.answer("GET", "/trickle", Answer::streamed(trickle, "text/plain"));
    QTimer pusher;
    QObject::connect(&pusher, &QTimer::timeout, [&] { trickle->push("x"); });
    pusher.start(100);

    struct Case {
        const char *path;
        std::chrono::milliseconds sessionIdle, resource;
        qint64 expectedMs;
    };
    for (const auto &c : {Case{"/silent", 300ms, 20s, 300}, Case{"/trickle", 300ms, 800ms, 800}}) {
        SCOPED_TRACE(c.path);
        auto timed = client->makeSession({c.sessionIdle, c.resource});
        const Request request = get(QString::fromLatin1(c.path));
        QElapsedTimer elapsed;
        elapsed.start();
        auto outcome = test::run(timed->send(request, 1 << 20, {}));
        EXPECT_EQ(clientErrorKind(outcome), HttpClientError::Kind::timedOut);
        EXPECT_FALSE(test::failureAs<CancellationError>(outcome));
        EXPECT_GE(elapsed.elapsed(), c.expectedMs);
        EXPECT_LT(elapsed.elapsed(), c.expectedMs + 1500);
    }
}

TEST_F(QtHttpClientTest, StreamTimesOutWhileBeingRead) {
    auto feed = std::make_shared<StreamFeed>();
    service.answer("GET", "/stream", Answer::streamed(feed, "text/event-stream"));
    auto timed = makeSession(300ms, 20s);
    auto opened = test::run(openStream(timed.get(), get("/stream"), {}));
    ASSERT_TRUE(opened.succeeded());
    auto stream = opened.get();
    feed->pushLine("data: {}");
    auto outcome = test::run(readToEnd(stream.get(), {}));
    EXPECT_EQ(clientErrorKind(outcome), HttpClientError::Kind::timedOut);
}

TEST_F(QtHttpClientTest, StreamDeliversBytesInOrderThenItsEnd) {
    auto feed = std::make_shared<StreamFeed>();
    service.answer("GET", "/stream",
                   Answer::streamed(feed, "text/event-stream").withHeader("Cache-Control", "no-store"));
    auto opened = test::run(openStream(session.get(), get("/stream"), {}));
    ASSERT_TRUE(opened.succeeded());
    auto stream = opened.get();
    EXPECT_EQ(stream->head().status, 200);
    EXPECT_EQ(stream->head().mimeType(), "text/event-stream");
    EXPECT_EQ(stream->head().header("cache-control"), "no-store");

    QByteArray expected;
    for (int i = 0; i < 20; ++i) {
        const QByteArray line = "data: {\"n\":" + QByteArray::number(i) + "}";
        feed->pushLine(line);
        expected += line + '\n';
        if (i % 5 == 0)
            test::spin(10ms);
    }
    feed->close();
    auto outcome = test::run(readToEnd(stream.get(), {}));
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_EQ(outcome.get(), expected);
}

TEST_F(QtHttpClientTest, StreamReaderSeesADroppedConnectionAsAnError) {
    auto feed = std::make_shared<StreamFeed>();
    service.answer("GET", "/stream", Answer::streamed(feed, "text/event-stream"));
    auto opened = test::run(openStream(session.get(), get("/stream"), {}));
    ASSERT_TRUE(opened.succeeded());
    auto stream = opened.get();
    feed->pushLine("data: {}");
    auto first = test::run(stream->read({}));
    ASSERT_TRUE(first.succeeded());
    EXPECT_EQ(first.get(), "data: {}\n");
    feed->drop();
    auto outcome = test::run(readToEnd(stream.get(), {}));
    EXPECT_EQ(clientErrorKind(outcome), HttpClientError::Kind::connection);
}

TEST_F(QtHttpClientTest, DroppedConnectionWithoutAnswerIsAConnectionError) {
    service.answer("GET", "/drop", Answer::dropped());
    auto outcome = test::run(session->send(get("/drop"), 1 << 20, {}));
    EXPECT_EQ(clientErrorKind(outcome), HttpClientError::Kind::connection);
}

// The service reads a request on a connection kept alive from the call before, then
// closes that connection without answering. Qt would send the request again on a
// new connection; it must arrive once, and the caller sees a connection failure.
TEST_F(QtHttpClientTest, RequestOnAClosedKeptAliveConnectionIsSentOnce) {
    service.answer("GET", "/warm", Answer::json(200, "{}"));
    service.answer("POST", "/claim", Answer::dropped());
    const struct {
        const char *why;
        std::optional<QByteArray> body;
    } cases[] = {{"JSON body", QByteArray(R"({"a":"b"})")}, {"no body", std::nullopt}};
    for (const auto &c : cases) {
        service.clearRequests();
        auto warm = test::run(session->send(get("/warm"), 1 << 20, {}));
        ASSERT_TRUE(warm.succeeded()) << c.why;
        Request post = get("/claim");
        post.method = "POST";
        post.body = c.body;
        if (c.body)
            post.setHeader("Content-Type", "application/json");
        auto outcome = test::run(session->send(post, 1 << 20, {}));
        EXPECT_EQ(clientErrorKind(outcome), HttpClientError::Kind::connection) << c.why;
        test::spin(300ms); // time for a copy sent late
        const auto claims = service.requests("POST", "/claim");
        ASSERT_EQ(claims.size(), 1) << c.why;
        EXPECT_EQ(claims[0].body, c.body.value_or(QByteArray())) << c.why;
        EXPECT_EQ(claims[0].header("Content-Length"), QByteArray::number(c.body.value_or(QByteArray()).size()))
            << c.why;
        // The same connection as the call before: it was kept alive.
        EXPECT_EQ(claims[0].clientPort, service.requests("GET", "/warm").value(0).clientPort) << c.why;
    }
}

TEST_F(QtHttpClientTest, CancelledStreamReadEndsWithCancellation) {
    auto feed = std::make_shared<StreamFeed>();
    service.answer("GET", "/stream", Answer::streamed(feed, "text/event-stream"));
    auto opened = test::run(openStream(session.get(), get("/stream"), {}));
    ASSERT_TRUE(opened.succeeded());
    auto stream = opened.get();
    CancellationSource source;
    auto canceller = cancelAfter(source, 50ms);
    QElapsedTimer elapsed;
    elapsed.start();
    auto outcome = test::run(stream->read(source.token()));
    EXPECT_TRUE(test::failureAs<CancellationError>(outcome));
    EXPECT_LT(elapsed.elapsed(), 50 + 100);
}

TEST_F(QtHttpClientTest, UnreadStreamHoldsBackTheSender) {
    auto feed = std::make_shared<StreamFeed>();
    feed->fillEndlessly();
    service.answer("GET", "/endless", Answer::streamed(feed, "application/octet-stream"));
    const long before = residentKiB();
    auto opened = test::run(openStream(session.get(), get("/endless"), {}));
    ASSERT_TRUE(opened.succeeded());
    auto stream = opened.get();
    test::spin(400ms);
    // Only socket buffers and our small read buffer fill up.
    const long grownKiB = residentKiB() - before;
    RecordProperty("bytesSentWhileUnread", int(feed->bytesSent()));
    RecordProperty("residentGrowthKiB", int(grownKiB));
    EXPECT_LT(feed->bytesSent(), 24 << 20);
    EXPECT_LT(grownKiB, 48 * 1024);
    auto chunk = test::run(stream->read({}));
    ASSERT_TRUE(chunk.succeeded());
    EXPECT_GT(chunk.get().size(), 0);
    EXPECT_LE(chunk.get().size(), 64 * 1024);
}

TEST_F(QtHttpClientTest, CookiesAreNeverSentBack) {
    service.answer("GET", "/cookie", Answer::json(200, "{}").withHeader("Set-Cookie", "session=abc; Path=/"));
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(test::run(session->send(get("/cookie"), 1 << 20, {})).succeeded());
    const auto seen = service.requests("GET", "/cookie");
    ASSERT_EQ(seen.size(), 2);
    for (const auto &request : seen)
        EXPECT_FALSE(request.header("Cookie"));
}

TEST_F(QtHttpClientTest, CancelAllEndsRunningCallsAndRefusesNewOnes) {
    service.answer("GET", "/slow", Answer::json(200, "{}").after(3s));
    std::optional<Outcome<Response>> running;
    auto runner = sendInto(session.get(), get("/slow"), &running);
    ASSERT_TRUE(test::spinUntil([&] { return service.requestCount("GET", "/slow") == 1; }));
    session->cancelAll();
    ASSERT_TRUE(test::spinUntil([&] { return running.has_value(); }, 200ms));
    EXPECT_TRUE(test::failureAs<CancellationError>(*running));
    EXPECT_TRUE(test::failureAs<CancellationError>(test::run(session->send(get("/slow"), 1 << 20, {}))));
}

TEST_F(QtHttpClientTest, FinishAndCloseLetsRunningCallsFinish) {
    service.answer("GET", "/slow", Answer::json(200, "{}").after(200ms));
    std::optional<Outcome<Response>> running;
    auto runner = sendInto(session.get(), get("/slow"), &running);
    session->finishAndClose();
    EXPECT_TRUE(test::failureAs<CancellationError>(test::run(session->send(get("/slow"), 1 << 20, {}))));
    session.reset(); // the owner may drop it; the running call still finishes
    ASSERT_TRUE(test::spinUntil([&] { return running.has_value(); }));
    ASSERT_TRUE(running->succeeded());
    EXPECT_EQ(running->get().status, 200);
}

TEST(QtHttpClientSettings, MalformedSettingsAreRefused) {
    QTemporaryDir folder;
    const QByteArray notPem = (folder.path() + "/not.pem").toLocal8Bit();
    QFile file(QString::fromLocal8Bit(notPem));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("hello");
    file.close();
    const TestService service;
    const QByteArray goodCa = service.caFile().toLocal8Bit();

    struct Case {
        QByteArray connectTo, caFile;
        bool accepted;
    };
    for (const auto &c : {Case{"127.0.0.1:8443", goodCa, true}, Case{"[::1]:443", {}, true},
                          Case{"localhost:1", {}, true}, Case{"localhost", {}, false}, Case{"host:", {}, false},
                          Case{":443", {}, false}, Case{"host:0", {}, false}, Case{"host:65536", {}, false},
                          Case{"host:+80", {}, false}, Case{"ho st:80", {}, false},
                          Case{"host/x:80", {}, false}, Case{{}, notPem, false},
                          Case{{}, folder.path().toLocal8Bit() + "/absent.pem", false}}) {
        SCOPED_TRACE(c.connectTo.toStdString() + " " + c.caFile.toStdString());
        bool accepted = true;
        try {
            QtHttpClient::parseOptions(c.connectTo, c.caFile);
        } catch (const std::invalid_argument &) {
            accepted = false;
        }
        EXPECT_EQ(accepted, c.accepted);
    }
}

TEST(QtHttpClientSettings, EnvironmentReachesTheService) {
    TestService service;
    service.answer("GET", "/", Answer::json(200, "{}"));
    std::unique_ptr<QtHttpClient> client;
    {
        testservice::ClientEnvironmentGuard environment(service);
        client = QtHttpClient::fromEnvironment();
    }
    auto outcome = test::run(client->makeSession({12s, 20s})->send(get("/"), 1 << 20, {}));
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_EQ(outcome.get().status, 200);
}

TEST(QtHttpClientSettings, OnlyHttpsIsSent) {
    TestService service;
    auto session = service.makeClient()->makeSession({12s, 20s});
    Request request;
    request.url = QUrl(QStringLiteral("http://ombrix.test/"));
    EXPECT_EQ(clientErrorKind(test::run(session->send(request, 1 << 20, {}))), HttpClientError::Kind::protocol);
    EXPECT_EQ(service.requests().size(), 0);
}
