// The badge answer (as in the envelope target). Properties: an applied badge is
// this receiver's, its revision 1-40 digits without a leading zero, its count a
// whole number from 0 to 2^53 - 1.

#include "support/WorkerRig.h"

using namespace ombrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::ensureApplication();
    const http::Response answer = fuzz::answerFrom(fuzz::bytes(data, size));
    fuzz::WorkerRig rig;
    rig.answer = [&](const http::Request &request) -> std::optional<http::Response> {
        if (request.url.path().endsWith(QLatin1String("/badge")))
            return answer;
        return std::nullopt;
    };
    auto worker = rig.makeWorker(true);
    fuzz::outcome(worker->synchronize());

    for (const auto &badge : rig.badges) {
        const QString &revision = badge.revision;
        bool digits = !revision.isEmpty() && revision.size() <= 40 && revision.at(0) != u'0';
        for (const QChar c : revision)
            digits = digits && c >= u'0' && c <= u'9';
        if (badge.receiverID != fuzz::rigReceiver || !digits || badge.unreadCount < 0
            || badge.unreadCount > (qint64(1) << 53) - 1)
            fuzz::propertyFailed("a badge that breaks the rules was applied", revision);
    }
    return 0;
}
