// The envelope every service answer is read through, under each caller's
// strictness, and through the worker's own calls. The first byte picks the status
// and Cache-Control field, the second the strictness, the rest is the body.
// Properties: an accepted answer has a status the strictness allows, forbids
// caching where it must, names the schema asked for, and yields the body's own
// "data" object.

#include "support/WorkerRig.h"

#include "core/Errors.h"
#include "protocol/Envelope.h"
#include "protocol/Json.h"

using namespace ombrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::ensureApplication();
    if (size < 2)
        return 0;
    const QByteArray input = fuzz::bytes(data, size);
    const http::Response answer = fuzz::answerFrom(input.left(1) + input.mid(2));
    const QString schema = QStringLiteral("notification_test.v1");
    const envelope::Strictness settings[] = {
        envelope::worker(schema, 1'048'576), envelope::renewal(schema, 16'384), envelope::pairing(65'536),
        envelope::activation(schema, 65'536)};
    const envelope::Strictness &rules = settings[uchar(input.at(1)) % 4];

    try {
        const auto opened = envelope::read(answer, rules);
        const auto top = json::readObject(answer.body, json::From::service);
        const bool statusAllowed = rules.status == envelope::AcceptedStatus::exactly200
            ? answer.status == 200
            : answer.status >= 200 && answer.status <= 299;
        if (!top || !statusAllowed || (rules.requireNoStore && !envelope::forbidsCaching(answer))
            || top->value("data").toObject() != opened.data || !top->value("data").isObject()
            || (!rules.schema.isEmpty() && top->value("meta").toObject().value("schema").toString() != rules.schema)
            || answer.body.size() > rules.bodyCap)
            fuzz::propertyFailed("an answer that breaks the envelope was accepted", QString::fromUtf8(answer.body));
    } catch (const NotificationDeliveryFailure &) {
    } catch (const JsonReadError &) {
    }

    // The same answer to one of the worker's calls.
    fuzz::WorkerRig rig;
    rig.answer = [&](const http::Request &) { return answer; };
    auto worker = rig.makeWorker();
    QJsonObject result;
    auto capture = [](NotificationDeliveryWorker *w, QJsonObject *out) -> QCoro::Task<void> {
        *out = co_await w->request(QStringLiteral("/api/v2/call"), "GET", {}, std::nullopt,
                                   QStringLiteral("notification_test.v1"), {});
    };
    if (fuzz::outcome(capture(worker.get(), &result)))
        return 0;
    const auto top = json::readObject(answer.body, json::From::service);
    if (answer.status != 200 || !top || top->value("data").toObject() != result || !envelope::forbidsCaching(answer))
        fuzz::propertyFailed("the worker accepted an answer that breaks the envelope", QString::fromUtf8(answer.body));
    return 0;
}
