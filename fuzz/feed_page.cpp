// A page of the change feed (the answer as in the envelope target; later pages
// are empty). Properties: at most 50 changes are applied from one page, each
// reads back equal when written the way the service writes it, and a kept sender
// name passes the sender-name rule.

#include "support/WorkerRig.h"

#include "protocol/Json.h"
#include "protocol/ValueRules.h"

using namespace ombrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::ensureApplication();
    const http::Response answer = fuzz::answerFrom(fuzz::bytes(data, size));
    fuzz::WorkerRig rig;
    bool first = true;
    rig.answer = [&](const http::Request &request) -> std::optional<http::Response> {
        if (!request.url.path().endsWith(QLatin1String("/delivery-changes")) || !first)
            return std::nullopt;
        first = false;
        return answer;
    };
    auto worker = rig.makeWorker();
    fuzz::outcome(worker->synchronize());

    if (rig.applied.size() > 50)
        fuzz::propertyFailed("more than 50 changes applied from one page");
    for (const auto &change : rig.applied) {
        const QByteArray written = json::write(fuzz::changeObject(change));
        try {
            if (rules::change(json::readObject(written, json::From::service).value()) != change)
                fuzz::propertyFailed("an applied change reads back different", QString::fromUtf8(written));
        } catch (const std::exception &) {
            fuzz::propertyFailed("an applied change written back is refused", QString::fromUtf8(written));
        }
        if (change.sender && change.sender->displayName
            && rules::safeSenderName(change.sender->displayName) != change.sender->displayName)
            fuzz::propertyFailed("an applied sender name fails the sender-name rule", *change.sender->displayName);
    }
    return 0;
}
