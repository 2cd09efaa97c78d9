// The answer envelope under each caller's strictness, as one table.

#include "protocol/Envelope.h"

#include "core/Errors.h"
#include "protocol/DeliveryModel.h"

#include <gtest/gtest.h>

using namespace ombrix;

namespace {

const QString schema = QStringLiteral("notification_test.v1");
constexpr qint64 cap = 128;

enum class Outcome { accepted, refused, notJson };

http::Response answer(int status, QByteArray body, const char *cacheControl = "no-store") {
    http::Response made;
    made.status = status;
    made.body = std::move(body);
    if (cacheControl)
        made.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray(cacheControl)));
    return made;
}

// How an answer fares: read whole (`bodyFirst` false), or as the delivery worker
// reads it, the body first (it holds the error envelope whatever the status).
Outcome outcomeOf(const http::Response &response, const envelope::Strictness &rules, QJsonObject *data,
                  bool bodyFirst = false) {
    try {
        *data = bodyFirst ? envelope::open(response, envelope::body(response, rules.bodyCap), rules).data
                          : envelope::read(response, rules).data;
        return Outcome::accepted;
    } catch (const NotificationDeliveryFailure &failure) {
        EXPECT_EQ(failure.kind(), NotificationDeliveryFailure::Kind::response);
        return Outcome::refused;
    } catch (const JsonReadError &) {
        return Outcome::notJson;
    }
}

} // namespace

TEST(Envelope, EachCallerGetsItsOwnStrictness) {
    const QByteArray good = R"({"success":true,"meta":{"schema":"notification_test.v1"},"data":{"a":1}})";
    const QByteArray extra = R"({"success":true,"meta":{"schema":"notification_test.v1"},"data":{"a":1},"x":0})";
    constexpr auto A = Outcome::accepted, R = Outcome::refused, J = Outcome::notJson;
    struct Case {
        const char *name;
        http::Response response;
        Outcome worker, renewal, pairing;
    };
    const Case cases[] = {
        {"the full envelope", answer(200, good), A, A, A},
        {"no-store among other directives", answer(200, good, "private, No-Store"), A, A, A},
        {"201", answer(201, good), R, R, A},
        {"299", answer(299, good), R, R, A},
        {"302 with an envelope", answer(302, good), R, R, R},
        {"no Cache-Control", answer(200, good, nullptr), R, R, A},
        {"no-cache only", answer(200, good, "no-cache"), R, R, A},
        {"an extra top-level member", answer(200, extra), R, A, A},
        {"an extra member of meta", answer(200, R"({"success":true,"meta":{"schema":"notification_test.v1","y":1},"data":{}})"), A, A, A},
        {"another schema", answer(200, R"({"success":true,"meta":{"schema":"other.v1"},"data":{}})"), R, R, A},
        // Read from a service answer: the schema rule refuses half a surrogate pair, and a
        // raw U+FEFF before the document is a byte order mark.
        {"a schema with half a pair", answer(200, R"({"success":true,"meta":{"schema":"notification_test.v1\ud800"},"data":{}})"), R, R, A},
        {"a byte order mark before it", answer(200, "\xef\xbb\xbf" + good), A, A, A},
        {"a raw U+FEFF before the schema", answer(200, R"({"success":true,"meta":{"schema":")" "\xef\xbb\xbf" R"(notification_test.v1"},"data":{}})"), R, R, A},
        {"no meta", answer(200, R"({"success":true,"data":{}})"), R, R, A},
        {"meta not an object", answer(200, R"({"success":true,"meta":"m","data":{}})"), R, R, A},
        {"success false", answer(200, R"({"success":false,"meta":{"schema":"notification_test.v1"},"data":{}})"), R, R, R},
        {"success 1", answer(200, R"({"success":1,"meta":{"schema":"notification_test.v1"},"data":{}})"), R, R, R},
        {"data an array", answer(200, R"({"success":true,"meta":{"schema":"notification_test.v1"},"data":[1]})"), R, R, R},
        {"no data", answer(200, R"({"success":true,"meta":{"schema":"notification_test.v1"}})"), R, R, R},
        {"top level an array", answer(200, "[1]"), R, R, R},
        {"empty body", answer(200, ""), J, J, J},
        {"not JSON", answer(200, "<html>"), J, J, J},
        // The renewal refuses a cacheable answer before reading its body; the worker reads the body first.
        {"cacheable and not JSON", answer(200, "<html>", nullptr), J, R, J},
        {"body exactly at the cap", answer(200, good + QByteArray(cap - good.size(), ' ')), A, A, A},
        {"body one byte over the cap", answer(200, good + QByteArray(cap - good.size() + 1, ' ')), R, R, R},
    };
    ASSERT_LE(good.size(), cap);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject data;
        EXPECT_EQ(outcomeOf(c.response, envelope::worker(schema, cap), &data, true), c.worker);
        EXPECT_EQ(outcomeOf(c.response, envelope::renewal(schema, cap), &data), c.renewal);
        EXPECT_EQ(outcomeOf(c.response, envelope::pairing(cap), &data), c.pairing);
    }

    QJsonObject data;
    ASSERT_EQ(outcomeOf(answer(200, good), envelope::renewal(schema, cap), &data), A);
    EXPECT_EQ(data, (QJsonObject{{"a", 1}}));
    const auto opened = envelope::read(answer(200, good), envelope::activation(schema, cap));
    EXPECT_EQ(opened.meta.value(QLatin1String("schema")).toString(), schema);
    // The activation call reads the schema but, like pairing, no cache rule.
    EXPECT_NO_THROW(envelope::read(answer(200, extra, nullptr), envelope::activation(schema, cap)));
    EXPECT_THROW(envelope::read(answer(201, good, nullptr), envelope::activation(schema, cap)),
                 NotificationDeliveryFailure);
}

TEST(Envelope, ErrorCodeIsReadOnlyFromAnErrorObjectWithATextCode) {
    EXPECT_EQ(envelope::errorCode(QJsonObject{{"error", QJsonObject{{"code", "invalid_cursor"}}}}),
              QStringLiteral("invalid_cursor"));
    EXPECT_EQ(envelope::errorCode(QJsonObject{{"error", QJsonObject{{"code", 1}}}}), QString());
    EXPECT_EQ(envelope::errorCode(QJsonObject{{"error", "invalid_cursor"}}), QString());
    EXPECT_EQ(envelope::errorCode(QJsonObject{{"code", "invalid_cursor"}}), QString());
}
