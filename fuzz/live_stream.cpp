// The live stream's framing and events. The first byte says how many of the next
// bytes are piece sizes; the rest is the stream's body, delivered in pieces of
// those sizes (in turn, repeated). Property: the worker does exactly the same
// (the same calls, the same readiness, the same end) as when the whole body
// arrives at once, so no line is split, merged or lost between pieces.

#include "support/WorkerRig.h"

using namespace ombrix;

namespace {

struct Run {
    QStringList calls;
    int readies = 0;
    QString end;
};

Run runStream(const QList<QByteArray> &chunks) {
    fuzz::WorkerRig rig;
    rig.streamChunks = chunks;
    auto worker = rig.makeWorker();
    const auto error = fuzz::outcome(worker->synchronizeDirect(
        [&rig]() -> QCoro::Task<void> {
            ++rig.readies;
            co_return;
        },
        {}));
    if (!error)
        fuzz::propertyFailed("the live stream ended without a failure");
    return {rig.calls, rig.readies, fuzz::describe(error)};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::ensureApplication();
    if (size == 0)
        return 0;
    const size_t sizeCount = std::min<size_t>(data[0] % 16, size - 1);
    const uint8_t *sizes = data + 1;
    const QByteArray body = fuzz::bytes(data + 1 + sizeCount, size - 1 - sizeCount);

    QList<QByteArray> pieces;
    for (qsizetype at = 0, turn = 0; at < body.size(); ++turn) {
        const qsizetype length = sizeCount == 0 ? 1 : qsizetype(sizes[turn % sizeCount]) + 1;
        pieces.append(body.mid(at, length));
        at += length;
    }
    const Run chunked = runStream(pieces);
    const Run whole = runStream(body.isEmpty() ? QList<QByteArray>{} : QList<QByteArray>{body});
    if (chunked.calls != whole.calls || chunked.readies != whole.readies || chunked.end != whole.end)
        fuzz::propertyFailed("the stream is read differently when it arrives in pieces",
                             chunked.end + u'/' + whole.end);
    if (chunked.readies > 1)
        fuzz::propertyFailed("ready was told more than once");
    return 0;
}
