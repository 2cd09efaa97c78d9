#include "WorkerHarness.h"

#include <gtest/gtest.h>

#include <variant>

using namespace ombrix;
using namespace ombrix::workertest;

namespace {

const QString schema = QStringLiteral("notification_test.v1");
const QByteArray callPath = "/api/v2/call";
const QJsonObject payload{{"value", "x"}};

struct JsonError {};
using Expected = std::variant<QJsonObject, NotificationDeliveryFailure, JsonError>;

Answer withBody(int status, const QByteArray &body, QList<QPair<QByteArray, QByteArray>> headers) {
    Answer answer;
    answer.status = status;
    answer.body = body;
    answer.headers = headers;
    return answer;
}

// A body of exactly `size` bytes that is a valid envelope.
QByteArray envelopeOfSize(qsizetype size) {
    const QByteArray shortest = envelope(schema, {{"pad", ""}});
    return envelope(schema, {{"pad", QString(size - shortest.size(), QLatin1Char('x'))}});
}

class ServiceRequest : public ::testing::Test {
protected:
    Outcome<QJsonObject> call(QString path = QString::fromUtf8(callPath), QByteArray method = "GET",
                              TextMap headers = {}, std::optional<TextMap> body = std::nullopt) {
        auto worker = h.makeWorker();
        return test::run(worker->request(path, method, headers, body, schema, {}));
    }

    Harness h;
};

TEST_F(ServiceRequest, AnswerIsCheckedInOrder) {
    const auto noStore = QPair<QByteArray, QByteArray>("Cache-Control", "no-store");
    const auto response = NotificationDeliveryFailure::response("expected");
    struct Case {
        const char *name;
        Answer answer;
        Expected expected;
    };
    const QList<Case> cases = {
        {"success", Answer::json(200, envelope(schema, payload)), payload},
        {"meta with more members",
         Answer::json(200, compact({{"success", true}, {"meta", QJsonObject{{"schema", schema}, {"v", 2}}},
                                    {"data", payload}})),
         payload},
        {"no-store among others, capitalised",
         withBody(200, envelope(schema, payload), {{"cache-control", "private, No-Store"}}), payload},
        {"only no-cache", withBody(200, envelope(schema, payload), {{"Cache-Control", "no-cache"}}), response},
        {"no Cache-Control", withBody(200, envelope(schema, payload), {}), response},
        {"fourth member",
         Answer::json(200, compact({{"success", true}, {"meta", QJsonObject{{"schema", schema}}}, {"data", payload},
                                    {"error", QJsonValue::Null}})),
         response},
        {"success false with invalid_cursor",
         Answer::json(200, compact({{"success", false}, {"meta", QJsonObject{{"schema", schema}}},
                                    {"data", QJsonObject{{"error", QJsonObject{{"code", "invalid_cursor"}}}}}})),
         response},
        {"success as 1",
         Answer::json(200, compact({{"success", 1}, {"meta", QJsonObject{{"schema", schema}}}, {"data", payload}})),
         response},
        {"schema in capitals", Answer::json(200, envelope(schema.toUpper(), payload)), response},
        {"meta without schema",
         Answer::json(200, compact({{"success", true}, {"meta", QJsonObject{}}, {"data", payload}})), response},
        {"data not an object",
         Answer::json(200, compact({{"success", true}, {"meta", QJsonObject{{"schema", schema}}}, {"data", "x"}})),
         response},
        {"top level array", Answer::json(200, "[1,2]"), response},
        {"invalid_cursor on 404", Answer::json(404, R"({"error":{"code":"invalid_cursor"}})"),
         NotificationDeliveryFailure::expiredCursor("expected")},
        {"other code on 404", Answer::json(404, R"({"error":{"code":"not_found"}})"),
         NotificationDeliveryFailure::transport(404, "expected")},
        {"code not a string", Answer::json(410, R"({"error":{"code":1}})"),
         NotificationDeliveryFailure::transport(410, "expected")},
        {"201 with a valid envelope", Answer::json(201, envelope(schema, payload)),
         NotificationDeliveryFailure::transport(201, "expected")},
        {"502 with HTML", withBody(502, "<html>bad gateway</html>", {}), JsonError{}},
        {"204 empty", withBody(204, "", {}), JsonError{}},
        {"200 empty", withBody(200, "", {noStore}), JsonError{}},
        {"refused redirect", Answer::redirect("/api/v2/elsewhere").withHeader("Content-Type", "application/json"),
         JsonError{}},
        {"body of 1 MiB", withBody(200, envelopeOfSize(1'048'576), {noStore}), QJsonObject()},
        {"body of 1 MiB and a byte", withBody(200, envelopeOfSize(1'048'577), {noStore}), response},
        {"error body over 1 MiB", withBody(500, QByteArray(1'048'577, ' ') + "{}", {}), response},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        h.service.answer("GET", callPath, c.answer);
        const auto outcome = call();
        if (const auto *data = std::get_if<QJsonObject>(&c.expected)) {
            ASSERT_TRUE(outcome.succeeded());
            if (!data->isEmpty()) {
                EXPECT_EQ(outcome.get(), *data);
            }
        } else if (const auto *failure = std::get_if<NotificationDeliveryFailure>(&c.expected)) {
            EXPECT_EQ(deliveryFailure(outcome), *failure);
        } else {
            EXPECT_TRUE(test::failureAs<JsonReadError>(outcome));
        }
    }
}

// A busy service, or a proxy before it, is told by the head: its status and the
// wait it asks for, whatever the body (HTML, empty, JSON).
TEST_F(ServiceRequest, BusyAnswerIsReadFromTheHeadWithItsRetryAfter) {
    const struct {
        const char *name;
        Answer answer;
        int status;
        std::optional<double> retryAfter;
    } cases[] = {
        {"503 with HTML, in seconds",
         withBody(503, "<html>over capacity</html>", {{"Content-Type", "text/html"}, {"Retry-After", "120"}}), 503, 120},
        {"429 empty, as a date", withBody(429, "", {{"Retry-After", "Thu, 01 Jan 2026 00:01:30 GMT"}}), 429, 90},
        {"503 with the error envelope", Answer::json(503, R"({"error":{"code":"invalid_cursor"}})"), 503,
         std::nullopt},
        {"503 with HTML, no Retry-After", withBody(503, "<html></html>", {}), 503, std::nullopt},
        {"503 with a Retry-After that is neither", withBody(503, "", {{"Retry-After", "later"}}), 503, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        h.service.answer("GET", callPath, c.answer);
        const auto failure = deliveryFailure(call());
        ASSERT_TRUE(failure);
        EXPECT_EQ(*failure, NotificationDeliveryFailure::transport(c.status, "expected"));
        EXPECT_EQ(failure->retryAfter(), c.retryAfter);
    }
}

TEST_F(ServiceRequest, RefusedRedirectIsTheAnswerAndItsTargetIsNeverAsked) {
    auto redirect = Answer::redirect("/api/v2/elsewhere");
    redirect.body = R"({"error":{"code":"moved"}})";
    redirect.contentType = "application/json";
    h.service.answer("GET", callPath, redirect);
    h.service.answer("GET", "/api/v2/elsewhere", Answer::json(200, envelope(schema, payload)));
    EXPECT_EQ(deliveryFailure(call()), NotificationDeliveryFailure::transport(302, "expected"));
    EXPECT_EQ(h.service.requestCount("GET", "/api/v2/elsewhere"), 0);
}

TEST_F(ServiceRequest, PathsOutsideTheOriginAreRefusedBeforeAnyTraffic) {
    h.service.handleOthers([](const testservice::RecordedRequest &) {
        return Answer::json(200, envelope(schema, payload));
    });
    for (const QString path : {"//elsewhere.test/api", "https://ombrix.test:443/api", "http://ombrix.test/api",
                               "https://ombrix.test.evil/api", "https://ombrix.test:8443/api", "http://[::1"}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(deliveryFailure(call(path)), NotificationDeliveryFailure::response("expected"));
    }
    EXPECT_TRUE(h.service.requests().isEmpty());

    // The same origin written out in full, and a relative path, stay inside it.
    for (const QString path : {"https://ombrix.test/api/v2/call", "api/v2/call"}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_TRUE(call(path).succeeded());
    }
}

TEST_F(ServiceRequest, CarriesAcceptCallerHeadersAndAJsonBody) {
    h.service.answer("POST", callPath, Answer::json(200, envelope(schema, payload)));
    h.service.answer("GET", callPath, Answer::json(200, envelope(schema, payload)));

    ASSERT_TRUE(call(QString::fromUtf8(callPath), "POST",
                     {{"Content-Type", "text/plain"}, {"Ombrix-Test", "one"}},
                     TextMap{{"b", "2"}, {"a", "1 \"quoted\""}})
                    .succeeded());
    ASSERT_TRUE(call(QString::fromUtf8(callPath), "GET", {{"Content-Type", "text/plain"}, {"Accept", "text/x"}})
                    .succeeded());

    const auto post = h.service.requests("POST", callPath).value(0);
    EXPECT_EQ(post.header("Accept"), QByteArray("application/json"));
    EXPECT_EQ(post.header("Content-Type"), QByteArray("application/json"));
    EXPECT_EQ(post.header("Ombrix-Test"), QByteArray("one"));
    EXPECT_EQ(QJsonDocument::fromJson(post.body).object(), (QJsonObject{{"a", "1 \"quoted\""}, {"b", "2"}}));
    EXPECT_FALSE(post.body.contains(": ")); // compact

    const auto get = h.service.requests("GET", callPath).value(0);
    EXPECT_EQ(get.header("Content-Type"), QByteArray("text/plain")); // no body: the caller's value stays
    EXPECT_EQ(get.header("Accept"), QByteArray("text/x"));          // a caller may replace Accept
    EXPECT_TRUE(get.body.isEmpty());
}

// Header order as handed to the HTTP client (the wire does not keep it).
class RecordingSession final : public http::Session {
public:
    QCoro::Task<http::Response> send(http::Request request, qint64, CancellationToken) override {
        requests.append(request);
        http::Response answer;
        answer.status = 200;
        answer.headers = {{"Cache-Control", "no-store"}};
        answer.body = envelope(schema, payload);
        co_return answer;
    }
    QCoro::Task<std::unique_ptr<http::BodyStream>> open(http::Request, CancellationToken) override {
        throw std::logic_error("not used");
        co_return std::unique_ptr<http::BodyStream>();
    }
    void cancelAll() override {}
    void finishAndClose() override {}

    QList<http::Request> requests;
};

TEST_F(ServiceRequest, HeadersGoInOrderWithContentTypeLast) {
    auto session = std::make_shared<RecordingSession>();
    NotificationDeliveryWorker worker(*h.client, h.clock, QUrl(TestService::origin()), {}, {}, {}, session);
    auto outcome = test::run(worker.request("/x", "POST", {{"Content-Type", "text/plain"}, {"Ombrix-Z", "z"}},
                                            TextMap{{"k", "v"}}, schema, {}));
    ASSERT_TRUE(outcome.succeeded());
    QList<QByteArray> names;
    for (const auto &header : session->requests.value(0).headers)
        names << header.first;
    EXPECT_EQ(names, (QList<QByteArray>{"Accept", "Ombrix-Z", "Content-Type"}));
    EXPECT_EQ(session->requests.value(0).url, QUrl("https://ombrix.test/x"));
}

TEST(DeliveryWorkerOrigin, OnlyABareHttpsOriginIsAccepted) {
    struct Case {
        const char *origin;
        bool accepted;
    };
    const Case cases[] = {
        {"https://ombrix.test", true},
        {"https://ombrix.test:8443", true},
        {"https://ombrix.test/base/", true},
        {"http://ombrix.test", false},
        {"https://ombrix.test?x=1", false},
        {"https://ombrix.test?", false},
        {"https://ombrix.test#top", false},
        {"https://user@ombrix.test", false},
        {"https://user:secret@ombrix.test", false},
        {"https:///path", false},
        {"ombrix.test", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(NotificationDeliveryWorker::acceptsOrigin(QUrl(QString::fromUtf8(c.origin))), c.accepted);
    }
    // The constructor refuses with `response` and makes nothing.
    Harness h;
    try {
        NotificationDeliveryWorker worker(*h.client, h.clock, QUrl("http://ombrix.test"), {}, {});
        ADD_FAILURE() << "constructed";
    } catch (const NotificationDeliveryFailure &failure) {
        EXPECT_EQ(failure, NotificationDeliveryFailure::response("expected"));
    }
}

} // namespace
