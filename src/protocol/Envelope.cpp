#include "protocol/Envelope.h"

#include "protocol/DeliveryModel.h"
#include "protocol/Json.h"
#include "protocol/http/RetryAfter.h"

namespace ombrix::envelope {

namespace {

// The caller's log tells the reason, with the call it was refusing.
[[noreturn]] void refuse(FailureReason rule) {
    throw NotificationDeliveryFailure::response(rule);
}

bool statusAccepted(int status, AcceptedStatus accepted) {
    switch (accepted) {
    case AcceptedStatus::exactly200:
        return status == 200;
    case AcceptedStatus::any2xx:
        return status >= 200 && status <= 299;
    }
    return false;
}

bool withinCap(const http::Response &answer, qint64 bodyCap) {
    return !answer.bodyOverCap && answer.body.size() <= bodyCap;
}

} // namespace

Strictness worker(QString schema, qint64 bodyCap) {
    return Strictness{AcceptedStatus::exactly200, bodyCap, true, true, std::move(schema)};
}

Strictness renewal(QString schema, qint64 bodyCap) {
    return Strictness{AcceptedStatus::exactly200, bodyCap, true, false, std::move(schema)};
}

Strictness pairing(qint64 bodyCap) {
    return Strictness{AcceptedStatus::any2xx, bodyCap, false, false, QString()};
}

Strictness activation(QString schema, qint64 bodyCap) {
    return Strictness{AcceptedStatus::exactly200, bodyCap, false, false, std::move(schema)};
}

QJsonObject body(const http::Response &answer, qint64 bodyCap) {
    if (!withinCap(answer, bodyCap))
        refuse("answer body over its size cap");
    const auto document = json::read(answer.body, json::From::service);
    if (!document.isObject())
        refuse("answer body not a JSON object");
    return document.object();
}

Opened open(const http::Response &answer, const QJsonObject &top, const Strictness &rules) {
    if (!statusAccepted(answer.status, rules.status))
        refuse("envelope status not accepted");
    if (rules.requireNoStore && !forbidsCaching(answer))
        refuse("envelope allows caching (no no-store)");
    if (rules.exactMembers && !json::hasExactly(top, {"success", "meta", "data"}))
        refuse("envelope members not exactly success, meta, data");
    const auto success = top.value(QLatin1String("success"));
    if (!success.isBool() || !success.toBool())
        refuse("envelope success not true");
    Opened opened;
    if (!rules.schema.isEmpty()) {
        const auto meta = top.value(QLatin1String("meta"));
        if (!meta.isObject())
            refuse("envelope meta not an object");
        opened.meta = meta.toObject();
        const auto schema = opened.meta.value(QLatin1String("schema"));
        if (!schema.isString() || schema.toString() != rules.schema)
            refuse("envelope schema not the expected one");
    }
    const auto data = top.value(QLatin1String("data"));
    if (!data.isObject())
        refuse("envelope data not an object");
    opened.data = data.toObject();
    return opened;
}

Opened read(const http::Response &answer, const Strictness &rules) {
    if (!statusAccepted(answer.status, rules.status))
        refuse("envelope status not accepted");
    if (!withinCap(answer, rules.bodyCap))
        refuse("answer body over its size cap");
    if (rules.requireNoStore && !forbidsCaching(answer))
        refuse("envelope allows caching (no no-store)");
    return open(answer, body(answer, rules.bodyCap), rules);
}

void throwIfBusy(const http::ResponseHead &answer, double now, FailureReason rule) {
    if (answer.status == 429 || answer.status == 503)
        throw NotificationDeliveryFailure::transport(answer.status, rule).withRetryAfter(http::retryAfter(answer, now));
}

bool forbidsCaching(const http::ResponseHead &answer) {
    const auto cacheControl = answer.header("Cache-Control");
    return cacheControl && cacheControl->toLower().contains("no-store");
}

QString errorCode(const QJsonObject &top) {
    const auto error = top.value(QLatin1String("error"));
    if (!error.isObject())
        return {};
    const auto code = error.toObject().value(QLatin1String("code"));
    return code.isString() ? code.toString() : QString();
}

} // namespace ombrix::envelope
