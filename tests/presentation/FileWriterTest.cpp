// The writer thread: jobs in order and off the calling thread, failures handed
// back, lazily kept files written once with their newest bytes; and the ledger's
// text, which finds and rewrites members in place.

#include "presentation/DeliveryLedger.h"
#include "presentation/FileWriter.h"

#include "core/Errors.h"
#include "support/Sync.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <numeric>
#include <thread>

#include <sys/stat.h>

using namespace ombrix;
using namespace std::chrono_literals;

namespace {

QByteArray contents(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QCoro::Task<void> await(Pending<void> pending) {
    co_await pending.wait({});
}

} // namespace

TEST(FileWriter, JobsRunInOrderOffTheCallingThread) {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("file.json"));
    FileWriter writer;
    std::vector<int> order;
    std::atomic<bool> elsewhere = true;
    const auto caller = std::this_thread::get_id();
    Pending<void> last;
    for (int i = 0; i < 20; ++i) {
        writer.write(path, QByteArray::number(i));
        last = writer.run([&, i] {
            order.push_back(i);
            elsewhere = elsewhere && std::this_thread::get_id() != caller;
        });
    }
    ASSERT_TRUE(test::run(await(last)).succeeded());
    std::vector<int> expected(20);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(elsewhere);
    EXPECT_EQ(contents(path), "19");
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(FileWriter, AFailedWriteIsTheCallersPlatformError) {
    QTemporaryDir folder;
    FileWriter writer;
    const auto outcome = test::run(await(writer.write(folder.filePath("missing/file.json"), "x")));
    EXPECT_TRUE(test::failureAs<PlatformError>(outcome));
    // The writer goes on.
    EXPECT_TRUE(test::run(await(writer.write(folder.filePath("file.json"), "x"))).succeeded());
}

TEST(FileWriter, LazilyKeptFileGetsItsNewestBytesOnce) {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("list.json"));
    int encodes = 0;
    int state = 0;
    {
        FileWriter writer(50ms, 2s);
        for (state = 1; state <= 100; ++state)
            writer.writeLater(path, [&, value = state] { ++encodes; return QByteArray::number(value); });
        EXPECT_TRUE(test::spinUntil([&] { return contents(path) == "100"; }, 5s));
        EXPECT_EQ(encodes, 1);

        // Pending changes are written when the writer ends.
        writer.writeLater(path, [] { return QByteArray("last"); });
    }
    EXPECT_EQ(contents(path), "last");
}

TEST(FileWriter, SettleWritesAtOnceAndForgetsTheEncoder) {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("list.json"));
    FileWriter writer(10s, 10s);
    writer.writeLater(path, [] { return QByteArray("settled"); });
    writer.settle(path);
    EXPECT_TRUE(test::spinUntil([&] { return contents(path) == "settled"; }, 5s));
    writer.settle(path); // nothing left to write
}

// A kept file's folder may be gone (the account forgotten meanwhile): the write
// makes it again, owner-only, on the writer's thread.
TEST(FileWriter, LazilyKeptFileMakesItsFolder) {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("gone/again/list.json"));
    FileWriter writer(10s, 10s);
    writer.writeLater(path, [] { return QByteArray("kept"); });
    writer.settle(path);
    EXPECT_TRUE(test::spinUntil([&] { return contents(path) == "kept"; }, 5s));
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(folder.filePath(QStringLiteral("gone/again"))).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
}

TEST(LedgerText, FindsAndRewritesMembersAsEncodeWould) {
    // Random keys (escapes, U+FEFF and non-ASCII among them), inserted, replaced and
    // looked up: the text stays what encode() makes of the same map.
    Ledger ledger;
    ledger::Text text;
    auto *random = QRandomGenerator::global();
    const QStringList alphabet{"a", "B", "0", ":", "\"", "\\", "\u00e9", "\U0001F600", "\n", "$", "_", "\ufeff"};
    for (int round = 0; round < 400; ++round) {
        QString key;
        for (int i = int(random->bounded(1, 6)); i > 0; --i)
            key += alphabet.at(int(random->bounded(alphabet.size())));
        LedgerEntry entry{{"revision", QString::number(round)}, {"state", round % 3 ? "available" : "withd\"rawn"}};
        if (round % 5 == 0)
            entry.insert("intent", "donated");
        ledger.insert(key, entry);
        text.update(key, entry);
        ASSERT_EQ(text.bytes(), ledger::encode(ledger)) << round;
        ASSERT_EQ(text.find(key), entry);
    }
    for (auto it = ledger.cbegin(); it != ledger.cend(); ++it)
        EXPECT_EQ(text.find(it.key()), it.value());
    EXPECT_EQ(text.find(QStringLiteral("not there")), std::nullopt);
    EXPECT_EQ(text.count(), ledger.size());
    EXPECT_EQ(ledger::Text(ledger).bytes(), text.bytes());
    EXPECT_EQ(ledger::Text().bytes(), "{}");
}

TEST(LedgerText, StaysAWholeEncodeAcrossManyPieces) {
    // Enough entries that the text is split into pieces many times over, with keys
    // that need escapes (U+FEFF before backslashes, quotes, control and non-BMP
    // characters) and inserts before, between and after every piece: the pieces
    // put together are always what encode() makes of the same map, and the file
    // written from them is too.
    Ledger ledger;
    ledger::Text text;
    QRandomGenerator random(12);
    using namespace Qt::StringLiterals;
    const QStringList alphabet{u"a"_s, u"z"_s, u"0"_s, u":"_s, u"\""_s, u"\\"_s, u"\\\\\\"_s, u"\ufeff"_s,
                               u"\u00e9"_s, u"\U0001F600"_s, u"\x01"_s, u"\t"_s, u"receiver_x:"_s};
    for (int round = 0; round < 6000; ++round) {
        QString key;
        for (int i = int(random.bounded(1, 9)); i > 0; --i)
            key += alphabet.at(int(random.bounded(alphabet.size())));
        if (round % 7 == 0 && !ledger.isEmpty())
            key = std::next(ledger.cbegin(), int(random.bounded(ledger.size()))).key(); // a replacement
        LedgerEntry entry{{"revision", QString::number(round)},
                          {"state", round % 3 ? "available" : "withdrawn"},
                          {"note", QString(int(random.bounded(40)), QLatin1Char('n')) + u"\ufeff\\"_s}};
        ledger.insert(key, entry);
        text.update(key, entry);
        ASSERT_EQ(text.find(key), entry) << round;
        if (round % 500 == 499) {
            const QByteArray whole = ledger::encode(ledger);
            ASSERT_EQ(text.bytes(), whole) << round;
            ASSERT_EQ(text.size(), whole.size());
            ASSERT_EQ(ledger::read(whole), ledger);
        }
    }
    EXPECT_GT(text.pieces().size(), 9); // split several times
    EXPECT_EQ(text.count(), ledger.size());
    for (auto it = ledger.cbegin(); it != ledger.cend(); ++it)
        ASSERT_EQ(text.find(it.key()), it.value()) << it.key().toStdString();
    EXPECT_EQ(text.find(QStringLiteral("not there")), std::nullopt);
    EXPECT_EQ(text.find(QString()), std::nullopt);
    EXPECT_EQ(ledger::Text(ledger).bytes(), text.bytes());

    QTemporaryDir folder;
    const QString path = folder.filePath("ledger.json");
    ledger::save(text, path);
    EXPECT_EQ(contents(path), ledger::encode(ledger));
    EXPECT_TRUE(ledger::holdsExactly(path, text.pieces()));
    text.update(ledger.firstKey(), {{"revision", "changed"}});
    EXPECT_FALSE(ledger::holdsExactly(path, text.pieces()));
}

TEST(LedgerText, EscapedKeysAndValuesAreFoundAndRewrittenInPlace) {
    // Texts the writer escapes, U+FEFF first among them: each kept member is
    // found again, and rewriting it in place gives what encode() makes.
    const QString feff = QStringLiteral("\ufeff");
    const QString backslashes(22, QLatin1Char('\\'));
    const QStringList texts{feff,
                            feff + "b",
                            feff + "b" + backslashes + "8" + QString(7, QLatin1Char('\\')) + "_01",
                            "a" + feff,
                            "\\" + feff + "\"",
                            feff + feff + "\x01",
                            QStringLiteral("\x1f\u00e9\U0001F600")};
    for (const QString &text : texts) {
        SCOPED_TRACE(text.toUtf8().toPercentEncoding().constData());
        Ledger ledger{{"a", {{"revision", "1"}}}, {text, {{"revision", "", }, {"sta:1", "2"}}}, {"\uffff", {}}};
        ledger.insert(QStringLiteral("value"), {{"note", text}, {text, text}});
        ledger::Text kept(ledger);
        for (auto it = ledger.cbegin(); it != ledger.cend(); ++it)
            EXPECT_EQ(kept.find(it.key()), it.value());
        for (const QString &key : {text, QStringLiteral("value")}) {
            LedgerEntry entry = ledger.value(key);
            entry.insert(QStringLiteral("revision"), QStringLiteral("1"));
            ledger.insert(key, entry);
            kept.update(key, entry);
            EXPECT_EQ(kept.bytes(), ledger::encode(ledger));
            EXPECT_EQ(kept.count(), ledger.size());
        }
    }
}
