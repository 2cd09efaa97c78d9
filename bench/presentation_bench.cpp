// Cost of presenting: apply() of 1,000 new changes (one per notification, in
// pages of 50 as the change feed delivers them) into ledgers that already hold
// 0, 1,000 and 10,000 entries, with the in-memory notification center and the
// ledger saved on a writer thread as in the applet, set
// beside the cost of the work every applied change must do anyway: one atomic
// whole-file write of the ledger (0600), measured in the same run. Also the
// longest time the event loop goes without turning while pages of 50 are
// applied: the first page (which reads the ledger) and the later ones.
//
//   presentation_bench [--changes N] [LEDGER_SIZE ...]   (default 1000 changes; 0 1000 10000)

#include "core/Async.h"
#include "presentation/DeliveryLedger.h"
#include "presentation/FileWriter.h"
#include "presentation/NotificationDeliveryPresenter.h"
#include "presentation/PrivateFiles.h"
#include "support/doubles/InMemoryInteractionStore.h"
#include "support/doubles/InMemoryNotificationCenter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

using namespace ombrix;

namespace {

const QString receiver = QStringLiteral("receiver_BENCH000000000000");
int changesPerRun = 1000;
constexpr int pageSize = 50;

QCoro::Task<void> runPages(NotificationDeliveryPresenter *presenter, QList<QList<NotificationDeliveryChange>> pages,
                           bool *done) {
    for (auto &page : pages) {
        auto step = presenter->apply(receiver, page, {});
        co_await step;
    }
    *done = true;
}

void wait(QCoro::Task<void> task, const bool &done) {
    QEventLoop loop;
    while (!done)
        loop.processEvents(QEventLoop::WaitForMoreEvents);
    Q_UNUSED(task);
}

NotificationDeliveryChange newChange(int n) {
    NotificationDeliveryChange change;
    change.notificationID = QStringLiteral("bench_note_%1_xxxxxx").arg(n, 6, 10, QLatin1Char('0'));
    change.revision = QStringLiteral("1");
    change.title = QStringLiteral("Message %1").arg(n);
    change.body = QStringLiteral("A body of an ordinary length for a chat message, some forty words or so.");
    change.groupKey = QString::number(n % 20, 16).repeated(64).left(64);
    change.audible = true;
    change.target = {{QStringLiteral("kind"), QStringLiteral("communication")},
                     {QStringLiteral("communicationId"), QStringLiteral("communication_%1").arg(n, 8, 10, QLatin1Char('0'))},
                     {QStringLiteral("channelThreadId"), QStringLiteral("channel_thread_000001")}};
    return change;
}

Ledger existingLedger(int entries) {
    Ledger ledger;
    for (int i = 0; i < entries; ++i)
        ledger.insert(receiver + QStringLiteral(":old_note_%1_xxxxxxxx").arg(i, 6, 10, QLatin1Char('0')),
                      {{QStringLiteral("revision"), QString::number(1000 + i)},
                       {QStringLiteral("state"), QStringLiteral("available")},
                       {QStringLiteral("intent"), QStringLiteral("none")}});
    return ledger;
}

// Milliseconds per atomic owner-only write of the ledger with `entries` entries.
double mandatedWrite(const QString &folder, int entries, int repetitions) {
    const QByteArray bytes = ledger::encode(existingLedger(entries));
    const QString path = folder + QStringLiteral("/write-only.json");
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < repetitions; ++i)
        files::writeAtomically(path, bytes);
    return double(timer.nsecsElapsed()) / 1e6 / repetitions;
}

// Milliseconds per save of the ledger as apply grows it: `existing` entries, then
// one more per save, each save an atomic owner-only whole-file write.
double growingWrites(const QString &folder, int existing, int saves) {
    Ledger ledger = existingLedger(existing);
    ledger::Text text(ledger);
    const QString path = folder + QStringLiteral("/growing.json");
    QElapsedTimer timer;
    timer.start();
    for (int n = 0; n < saves; ++n) {
        text.update(receiver + QLatin1Char(':') + newChange(n).notificationID,
                    {{QStringLiteral("revision"), QStringLiteral("1")},
                     {QStringLiteral("state"), QStringLiteral("available")},
                     {QStringLiteral("intent"), QStringLiteral("none")}});
        ledger::save(text, path);
    }
    return double(timer.nsecsElapsed()) / 1e6 / saves;
}

double applyPerChange(const QString &dataFolder, int existing) {
    AppIdentity identity;
    identity.applicationID = QStringLiteral("com.quorvanta.ombrix.bench");
    identity.sharedDataFolder.reset();
    ledger::save(existingLedger(existing), ledger::locate(identity, dataFolder));

    InMemoryNotificationCenter center;
    InMemoryInteractionStore interactions;
    FileWriter writer; // as the applet saves: on the writer thread, awaited
    NotificationDeliveryPresenter presenter(center, interactions, identity, dataFolder, nullptr, &writer);
    QList<QList<NotificationDeliveryChange>> pages;
    for (int n = 0; n < changesPerRun; ++n) {
        if (n % pageSize == 0)
            pages.append(QList<NotificationDeliveryChange>());
        pages.last().append(newChange(n));
    }

    bool done = false;
    QElapsedTimer timer;
    timer.start();
    wait(runPages(&presenter, pages, &done), done);
    const double elapsed = double(timer.nsecsElapsed()) / 1e6;
    if (center.posted().size() != changesPerRun)
        throw std::runtime_error("not every change was presented");
    return elapsed / changesPerRun;
}

struct Stalls {
    double firstPage = 0;
    double laterPages = 0;
};

// The longest gaps between turns of the event loop (a 1 ms timer) while pages of
// 50 are applied to a ledger of `existing` entries.
Stalls longestStalls(const QString &dataFolder, int existing, int pages) {
    AppIdentity identity;
    identity.applicationID = QStringLiteral("com.quorvanta.ombrix.stall");
    identity.sharedDataFolder.reset();
    ledger::save(existingLedger(existing), ledger::locate(identity, dataFolder));
    InMemoryNotificationCenter center;
    InMemoryInteractionStore interactions;
    FileWriter writer;
    NotificationDeliveryPresenter presenter(center, interactions, identity, dataFolder, nullptr, &writer);

    Stalls stalls;
    for (int page = 0; page < pages; ++page) {
        QList<NotificationDeliveryChange> changes;
        for (int n = 0; n < pageSize; ++n)
            changes.append(newChange(1000000 + page * pageSize + n));
        QElapsedTimer sinceTurn;
        double longest = 0;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longest = std::max(longest, double(sinceTurn.nsecsElapsed()) / 1e6);
            sinceTurn.restart();
        });
        bool done = false;
        sinceTurn.start();
        ticker.start();
        QList<QList<NotificationDeliveryChange>> one;
        one.append(changes);
        wait(runPages(&presenter, one, &done), done);
        longest = std::max(longest, double(sinceTurn.nsecsElapsed()) / 1e6);
        (page == 0 ? stalls.firstPage : stalls.laterPages) =
            std::max(page == 0 ? stalls.firstPage : stalls.laterPages, longest);
    }
    return stalls;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // Ledger sizes to measure; the arguments may name others.
    QList<int> sizes;
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--changes" && i + 1 < argc)
            changesPerRun = std::max(pageSize, QByteArray(argv[++i]).toInt());
        else
            sizes.append(QByteArray(argv[i]).toInt());
    }
    if (sizes.isEmpty())
        sizes = {0, 1000, 10000};
    std::printf("apply: %d new changes in pages of %d, in-memory notification center\n", changesPerRun, pageSize);
    std::printf("%8s  %15s  %18s  %10s  %14s  %20s  %24s\n", "ledger", "apply ms/change", "mandated write ms",
                "ratio", "overhead/write", "growing-ledger saves", "stall ms: 1st / later pg");
    for (const int existing : std::as_const(sizes)) {
        QTemporaryDir folder;
        // The ledger grows from `existing` to existing + 1000 during the run: its
        // write is measured at the midpoint size, as many times as apply writes,
        // half before and half after the run (the disk's speed drifts).
        const double writeBefore = mandatedWrite(folder.path(), existing + changesPerRun / 2, changesPerRun / 2);
        const double apply = applyPerChange(folder.path(), existing);
        const double write =
            (writeBefore + mandatedWrite(folder.path(), existing + changesPerRun / 2, changesPerRun / 2)) / 2;
        // The same saves apply makes, without the rest of apply.
        const double saves = growingWrites(folder.path(), existing, changesPerRun);
        const Stalls stalls = longestStalls(folder.path(), existing, 4);
        std::printf("%8d  %15.3f  %18.3f  %9.2fx  %13.2fx  %17.3f ms  %11.1f / %10.1f\n", existing, apply, write,
                    apply / write, (apply - write) / write, saves, stalls.firstPage, stalls.laterPages);
    }
    return 0;
}
