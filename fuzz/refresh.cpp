// The refresh answer that renews the receiver's credential. Input: the first
// byte picks status and Cache-Control (as in the envelope target), then the
// refresh-proof header's value up to the first line break, then the body.
// Properties: a renewal that succeeds has stored a record that reads back (with
// every member it had, the pending renewal gone) and hands out that record's
// credential, whose proof is the header's.

#include "support/FuzzSupport.h"

#include "core/AppIdentity.h"
#include "credentials/AppletReceiverCredentials.h"
#include "credentials/ReceiverRecord.h"
#include "protocol/Json.h"

using namespace ombrix;

namespace {

constexpr double now = 1767225600.0; // 2026-01-01T00:00:00Z

QByteArray startingRecord() {
    return receiver::storedForm({{"receiverId", "rcv_0123456789ABCDEF"},
                                 {"refreshProof", QString(43, QLatin1Char('r'))},
                                 {"authorizationRevision", "7"},
                                 {"organizationId", "org_1"},
                                 {"expiresAt", "2026-01-10T00:00:00Z"},
                                 {"renewalId", "applet_refresh_0123456789abcdef"},
                                 {"deviceName", "desk"}});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::ensureApplication();
    const QByteArray input = fuzz::bytes(data, size);
    if (input.isEmpty())
        return 0;
    static const int statuses[] = {200, 200, 200, 401, 403, 404, 410, 500, 302, 0};
    const uchar pick = uchar(input.at(0));
    const qsizetype lineEnd = input.indexOf('\n', 1);
    http::Response answer;
    answer.status = statuses[pick % 10];
    answer.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    if ((pick / 10) % 2 == 0)
        answer.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("no-store")));
    if (lineEnd >= 0)
        answer.headers.append(qMakePair(QByteArray("Ombrix-Receiver-Refresh"), QByteArray(input.mid(1, lineEnd - 1))));
    answer.body = lineEnd >= 0 ? input.mid(lineEnd + 1) : input.mid(1);

    QByteArray stored = startingRecord();
    AppletReceiverCredentials::Operations operations;
    operations.load = [&stored](CancellationToken) -> QCoro::Task<QByteArray> {
        co_return QByteArray(stored); // a copy: clang 14 moves a captured name out of co_return
    };
    operations.save = [&stored](QByteArray bytes, CancellationToken) -> QCoro::Task<void> {
        stored = bytes;
        co_return;
    };
    operations.send = [&answer](http::Request request, CancellationToken) -> QCoro::Task<http::Response> {
        if (request.url.toString() != QLatin1String("https://ombrix.test/api/v2/notification-receivers/rcv_0123456789ABCDEF/refresh"))
            fuzz::propertyFailed("the refresh went elsewhere", request.url.toString());
        co_return http::Response(answer);
    };
    operations.now = [] { return now; };
    AppIdentity identity;
    identity.host = QStringLiteral("ombrix.test");
    AppletReceiverCredentials renewer(identity.serviceOrigin(), identity, {}, operations);

    NotificationWorkerCredential credential;
    auto capture = [](AppletReceiverCredentials *r, NotificationWorkerCredential *out) -> QCoro::Task<void> {
        *out = co_await r->ensureFresh({});
    };
    if (fuzz::outcome(capture(&renewer, &credential))) {
        if (stored != startingRecord())
            fuzz::propertyFailed("a failed renewal changed the stored record", QString::fromUtf8(stored));
        return 0;
    }
    ReceiverRecord renewed;
    try {
        renewed = receiver::record(stored);
    } catch (const std::exception &) {
        fuzz::propertyFailed("a renewal stored a record that does not read back", QString::fromUtf8(stored));
    }
    if (receiver::credential(renewed) != credential || credential.refreshProof != QString::fromLatin1(*answer.header("Ombrix-Receiver-Refresh"))
        || renewed.contains(QStringLiteral("renewalId")) || renewed.value(QStringLiteral("deviceName")) != QLatin1String("desk")
        || renewed.value(QStringLiteral("organizationId")) != QLatin1String("org_1") || !(credential.expiresAt > now))
        fuzz::propertyFailed("a renewal stored something other than its answer", QString::fromUtf8(stored));
    return 0;
}
