// The envelope every service answer is read through: the first byte picks the
// status and Cache-Control field, the rest is the body. Property: the data of an
// accepted answer is the "data" object of a 200 answer marked no-store whose
// envelope names the schema asked for.

#include "support/WorkerRig.h"

#include "protocol/Json.h"

using namespace ombrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::ensureApplication();
    const QByteArray input = fuzz::bytes(data, size);
    const http::Response answer = fuzz::answerFrom(input);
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

    const auto envelope = json::readObject(answer.body);
    if (answer.status != 200 || !envelope || envelope->value("data").toObject() != result
        || envelope->value("meta").toObject().value("schema").toString() != QLatin1String("notification_test.v1")
        || !answer.header("Cache-Control").value_or(QByteArray()).toLower().contains("no-store"))
        fuzz::propertyFailed("an answer that breaks the envelope was accepted", QString::fromUtf8(answer.body));
    return 0;
}
