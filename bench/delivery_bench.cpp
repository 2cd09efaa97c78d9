// Delivery worker figures against the local test service (TLS on loopback, in
// this process): drain throughput, hint-to-apply latency on the live stream, and
// peak resident memory during the drain. The apply callback only counts.
//
//     cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//     cmake --build build/bench --target delivery_bench && build/bench/bench/delivery_bench

#include "TestService.h"
#include "core/Async.h"
#include "core/Clock.h"
#include "delivery/NotificationDeliveryWorker.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

using namespace ombrix;
using namespace ombrix::testservice;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int totalChanges = 10'000;
constexpr int changesPerPage = 50;
constexpr int hints = 1'000;

const QString receiverID = QStringLiteral("rcv_0123456789ABCDEF");
const QByteArray receiverPath = "/api/v2/notification-receivers/rcv_0123456789ABCDEF";
const QString accessToken = QString(43, QLatin1Char('t'));

QByteArray compact(const QJsonObject &object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray envelope(const QString &schema, const QJsonObject &data) {
    return compact({{"success", true}, {"meta", QJsonObject{{"schema", schema}}}, {"data", data}});
}

QString cursorText(int n) { return QStringLiteral("cursor_%1").arg(n, 36, 10, QLatin1Char('0')); }

QJsonObject change(int n) {
    return {{"notificationId", QStringLiteral("notification_%1").arg(n, 8, 10, QLatin1Char('0'))},
            {"notificationRevision", "1"},
            {"state", "available"},
            {"presentation",
             QJsonObject{{"title", QStringLiteral("Message %1").arg(n)},
                         {"body", "A short body of an ordinary message."},
                         {"target", QJsonObject{{"kind", "communication"},
                                                {"communicationId", "communication_0001"},
                                                {"channelThreadId", "channel_thread_01"}}},
                         {"attention", QJsonObject{{"policyVersion", "notification-attention.v1"},
                                                   {"groupKey", QString(64, QLatin1Char('a'))},
                                                   {"audible", false}}}}}};
}

QByteArray page(int number, QJsonArray changes, QJsonValue nextCursor) {
    return envelope("notification_delivery_changes.v2",
                    {{"batchId", QStringLiteral("batch_%1").arg(number, 12, 10, QLatin1Char('0'))},
                     {"receiptProof", QString(43, QLatin1Char('p'))},
                     {"changes", changes},
                     {"nextCursor", nextCursor},
                     {"expiresAt", "2099-01-01T00:00:00Z"}});
}

void scriptSessionsAndAcknowledgments(TestService &service, std::atomic<int> *acknowledged) {
    service.answer("POST", receiverPath + "/worker-sessions",
                   Answer::json(200, envelope("notification_worker_session.v2",
                                              {{"workerSession", QJsonObject{{"receiverId", receiverID},
                                                                             {"accessToken", accessToken},
                                                                             {"expiresAt", "2099-01-01T00:00:00Z"},
                                                                             {"authorizationRevision", "1"}}}})));
    service.handle("POST", receiverPath + "/delivery-acknowledgments", [acknowledged](const RecordedRequest &r) {
        const auto body = QJsonDocument::fromJson(r.body).object();
        ++*acknowledged;
        return Answer::json(200, envelope("notification_delivery_acknowledged.v2",
                                          {{"acknowledgment", QJsonObject{{"receiverId", receiverID},
                                                                          {"batchId", body.value("batchId")}}}}));
    });
}

qint64 peakResidentKiB() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const auto &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Runs a task on the application's loop until it ends; true when it succeeded.
template<typename Make>
bool runToEnd(Make make, QString *failure = nullptr) {
    bool done = false;
    bool ok = false;
    auto body = [&]() -> QCoro::Task<void> {
        try {
            auto task = make();
            co_await task;
            ok = true;
        } catch (const std::exception &error) {
            if (failure)
                *failure = QString::fromUtf8(error.what());
        }
        done = true;
        QCoreApplication::quit();
    };
    auto task = body();
    if (!done)
        QCoreApplication::exec();
    return ok;
}

struct Counter {
    int changes = 0;
    std::vector<SteadyClock::time_point> appliedAt;
};

QCoro::Task<NotificationWorkerCredential> credential() {
    co_return NotificationWorkerCredential{receiverID, QString(43, QLatin1Char('r')), "1", 4102444800.0};
}

QCoro::Task<void> count(Counter *counter, QList<NotificationDeliveryChange> changes) {
    counter->changes += static_cast<int>(changes.size());
    if (!changes.isEmpty())
        counter->appliedAt.push_back(SteadyClock::now());
    co_return;
}

QCoro::Task<void> ready() { co_return; }

// (a) 10,000 changes in pages of 50, one catch-up pass; (c) the peak memory meanwhile.
void drainThroughput() {
    TestService service;
    auto client = service.makeClient();
    SystemClock clock;
    std::atomic<int> acknowledged{0};
    scriptSessionsAndAcknowledgments(service, &acknowledged);

    // Pages ready-made, so that the figure is the worker's and not the page builder's.
    const int pages = totalChanges / changesPerPage;
    auto bodies = std::make_shared<std::vector<QByteArray>>();
    for (int p = 0; p < pages; ++p) {
        QJsonArray changes;
        for (int i = 0; i < changesPerPage; ++i)
            changes.append(change(p * changesPerPage + i));
        bodies->push_back(page(p, changes, p + 1 < pages ? QJsonValue(cursorText(p + 1)) : QJsonValue()));
    }
    service.handle("GET", receiverPath + "/delivery-changes", [bodies](const RecordedRequest &r) {
        const auto cursorAt = r.query.indexOf("&cursor=cursor_");
        const int p = cursorAt < 0 ? 0 : r.query.mid(cursorAt + 15).toInt();
        return Answer::json(200, bodies->at(p));
    });

    Counter counter;
    NotificationDeliveryWorker worker(
        *client, clock, QUrl(TestService::origin()), [](CancellationToken) { return credential(); },
        [&counter](QString, QList<NotificationDeliveryChange> changes, CancellationToken) {
            return count(&counter, changes);
        });

    const qint64 peakBefore = peakResidentKiB();
    const auto start = SteadyClock::now();
    QString failure;
    const bool ok = runToEnd([&] { return worker.synchronize(); }, &failure);
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    const qint64 peakAfter = peakResidentKiB();

    if (!ok || counter.changes != totalChanges || acknowledged != pages) {
        std::printf("drain failed: %s (applied %d, acknowledged %d)\n", qPrintable(failure), counter.changes,
                    acknowledged.load());
        return;
    }
    std::printf("(a) drain: %d changes in %d pages, applied and acknowledged in %.3f s = %.0f changes/s\n",
                totalChanges, pages, seconds, totalChanges / seconds);
    std::printf("(c) peak resident memory (VmHWM, whole process incl. the in-process test service): "
                "%lld KiB before the drain, %lld KiB after it\n",
                static_cast<long long>(peakBefore), static_cast<long long>(peakAfter));
}

// (b) From the service writing a "delivery_hint" line to the apply callback holding its change.
void hintLatency() {
    TestService service;
    auto client = service.makeClient();
    SystemClock clock;
    std::atomic<int> acknowledged{0};
    scriptSessionsAndAcknowledgments(service, &acknowledged);

    // Page 0 answers the drain after "ready" (empty); page n the n-th hint (one change).
    std::atomic<int> pagesServed{0};
    service.handle("GET", receiverPath + "/delivery-changes", [&pagesServed](const RecordedRequest &) {
        const int n = pagesServed++;
        return Answer::json(200, page(n, n == 0 ? QJsonArray() : QJsonArray{change(n)}, QJsonValue()));
    });
    auto feed = std::make_shared<StreamFeed>();
    service.answer("GET", receiverPath + "/stream",
                   Answer::streamed(feed, "text/event-stream").withHeader("Cache-Control", "no-store"));

    Counter counter;
    counter.appliedAt.reserve(hints);
    NotificationDeliveryWorker worker(
        *client, clock, QUrl(TestService::origin()), [](CancellationToken) { return credential(); },
        [&counter](QString, QList<NotificationDeliveryChange> changes, CancellationToken) {
            return count(&counter, changes);
        });

    const auto event = [](const char *type) {
        QJsonObject members{{"version", "linux-notification-stream.v1"}, {"type", type}, {"generation", "1"}};
        if (QByteArray(type) == "ready") {
            members.insert("receiverId", receiverID);
            members.insert("connectionId", "connection_000001");
        }
        return "data: " + compact(members);
    };

    // The service side: each hint is written once the previous one has been
    // applied and acknowledged, so the worker is idle on the stream when it comes.
    std::vector<SteadyClock::time_point> writtenAt(hints);
    std::thread writer([&] {
        feed->pushLine(event("ready"));
        for (int i = 0; i < hints; ++i) {
            while (acknowledged.load() < i + 1)
                std::this_thread::sleep_for(50us);
            std::this_thread::sleep_for(1ms);
            writtenAt[i] = SteadyClock::now();
            feed->pushLine(event("delivery_hint"));
        }
        while (acknowledged.load() < hints + 1)
            std::this_thread::sleep_for(50us);
        feed->pushLine(event("closed"));
    });

    QString failure;
    runToEnd([&] { return worker.synchronizeDirect([] { return ready(); }, {}); }, &failure);
    writer.join();

    if (counter.appliedAt.size() != static_cast<size_t>(hints)) {
        std::printf("stream failed early: %s (%zu hints applied)\n", qPrintable(failure), counter.appliedAt.size());
        return;
    }
    std::vector<double> latencies;
    for (int i = 0; i < hints; ++i)
        latencies.push_back(std::chrono::duration<double, std::milli>(counter.appliedAt[i] - writtenAt[i]).count());
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) { return latencies[std::min<size_t>(latencies.size() - 1, q * latencies.size())]; };
    std::printf("(b) hint to apply over %d hints: median %.3f ms, p99 %.3f ms, max %.3f ms (stream ended: %s)\n",
                hints, at(0.5), at(0.99), latencies.back(), qPrintable(failure));
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    drainThroughput();
    hintLatency();
    return 0;
}
