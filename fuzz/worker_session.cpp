// The worker-session answer, in both variants: the catch-up pass (strict) when
// the first byte is even, the live stream (lenient) when it is odd; the rest is
// the answer as in the envelope target. Property: whatever was accepted, every
// later call carries "Bearer " and a 43-character token, nothing else.

#include "support/WorkerRig.h"

#include "protocol/ValueRules.h"

using namespace ombrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::ensureApplication();
    if (size == 0)
        return 0;
    const bool stream = data[0] % 2 == 1;
    const http::Response answer = fuzz::answerFrom(fuzz::bytes(data + 1, size - 1));
    fuzz::WorkerRig rig;
    rig.answer = [&](const http::Request &request) -> std::optional<http::Response> {
        if (request.url.path().endsWith(QLatin1String("/worker-sessions")))
            return answer;
        const auto authorization = request.header("Authorization");
        const bool bearer = authorization && authorization->startsWith("Bearer ") && authorization->size() == 50
            && rules::proof(QString::fromLatin1(authorization->mid(7)));
        if (!bearer)
            fuzz::propertyFailed("a call went out without a checked access token",
                                 QString::fromUtf8(authorization.value_or(QByteArray())));
        return std::nullopt;
    };
    auto worker = rig.makeWorker(true);
    if (stream) {
        rig.streamChunks = {QByteArray("data: {\"version\":\"linux-notification-stream.v1\",\"type\":\"closed\"}\n")};
        fuzz::outcome(worker->synchronizeDirect([]() -> QCoro::Task<void> { co_return; }, {}));
    } else {
        fuzz::outcome(worker->synchronize());
    }
    return 0;
}
