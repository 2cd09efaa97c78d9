// What people wrote, as a service that writes raw UTF-8 sends it (a U+FEFF raw,
// half a surrogate pair as its escape, every script and emoji raw), through the
// real worker over TLS and the real presenter: the page is applied and
// acknowledged, and each notification is shown as the rules say.

#include "WorkerHarness.h"

#include "presentation/FileInteractionStore.h"
#include "presentation/NotificationDeliveryPresenter.h"
#include "support/doubles/InMemoryNotificationCenter.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace ombrix;
using namespace ombrix::workertest;

namespace {

const QByteArray mark("\xef\xbb\xbf"); // U+FEFF in UTF-8

QString notificationID(int n) { return QStringLiteral("notification_%1").arg(n, 6, 10, QLatin1Char('0')); }

// One conversation per change, so that each is shown apart.
QByteArray groupKey(int n) { return QByteArray(63, 'a') + QByteArray::number(n, 16); }

// `title` and `body` are JSON string contents exactly as sent; `name` the sender's
// display name the same way (empty: no sender).
QByteArray rawChange(int n, const QByteArray &title, const QByteArray &body, const QByteArray &name = {}) {
    QByteArray sender;
    if (!name.isEmpty()) {
        sender = R"(,"sender":{"schema":"notification_sender.v1","canonicalId":"ombrix_sender_)" + QByteArray(63, 'c')
            + QByteArray::number(n, 16) + R"(","displayName":")" + name + "\"}";
    }
    return R"({"notificationId":")" + notificationID(n).toUtf8() + R"(","notificationRevision":"1",)"
        R"("state":"available","presentation":{"title":")" + title + R"(","body":")" + body
        + R"(","target":{"kind":"communication","communicationId":"communication_0001",)"
          R"("channelThreadId":"channel_thread_01"},"attention":{"policyVersion":"notification-attention.v1",)"
          R"("groupKey":")" + groupKey(n) + R"(","audible":true})" + sender + "}}";
}

QByteArray rawPage(int batch, const QList<QByteArray> &changes, const QByteArray &nextCursor = "null") {
    return R"({"success":true,"meta":{"schema":"notification_delivery_changes.v2"},"data":{"batchId":")"
        + batchID(batch).toUtf8() + R"(","receiptProof":")" + receiptProof.toUtf8() + R"(","changes":[)"
        + changes.join(',') + R"(],"nextCursor":)" + nextCursor + R"(,"expiresAt":")" + later.toUtf8() + "\"}}";
}

QCoro::Task<NotificationWorkerCredential> credentialOf(const Harness *h) {
    co_return NotificationWorkerCredential(h->credential);
}

struct Shown {
    QString title, body;
};

// The real worker over TLS handing its pages to the real presenter, which shows
// them on an in-memory center and keeps its files in a folder of its own.
class ServiceText : public ::testing::Test {
protected:
    // Each notification shown once, as `expected` (by notification id) says.
    void expectShown(const QMap<QString, Shown> &expected) {
        ASSERT_EQ(center.delivered().size(), expected.size());
        for (const auto &request : center.delivered()) {
            const QString id = request.content.userInfo.value(QStringLiteral("ombrixNotificationId")).toString();
            SCOPED_TRACE(id.toStdString());
            ASSERT_TRUE(expected.contains(id));
            EXPECT_EQ(request.content.title, expected[id].title);
            EXPECT_EQ(request.content.body, expected[id].body);
        }
    }
    // The senders' names, as the interaction file holds them.
    QStringList senderNames() const {
        QStringList names;
        for (const auto &interaction : interactions.interactions())
            names << interaction.senderDisplayName;
        return names;
    }

    Harness h;
    QTemporaryDir folder;
    InMemoryNotificationCenter center;
    FileInteractionStore interactions{folder.filePath(QStringLiteral("interactions.json"))};
    NotificationDeliveryPresenter presenter{center, interactions, AppIdentity{}, folder.path()};
    NotificationDeliveryWorker worker{*h.client, h.clock, QUrl(TestService::origin()),
                              [this](CancellationToken) { return credentialOf(&h); },
                              [this](QString receiver, QList<NotificationDeliveryChange> batch,
                                     CancellationToken token) {
                                  return presenter.apply(std::move(receiver), std::move(batch), std::move(token));
                              }};
};

TEST_F(ServiceText, RawUtf8TextsAreShownAsTheRulesSayAndThePageIsAcknowledged) {
    ASSERT_TRUE(folder.isValid());

    const QList<QByteArray> changes = {
        // U+FEFF at the start of a title, and at the start, middle and end of a body.
        rawChange(1, mark + "Minutes", mark + "Pasted from" + mark + " a document" + mark),
        rawChange(2, "مرحبا", "كيف حالك اليوم؟"),
        rawChange(3, "会议", "明天上午十点开会。"),
        rawChange(4, "🎉 Party", "See you there 🥳👍🏽"),
        // Names: a zero-width joiner emoji, a zero-width non-joiner, a closing
        // right-to-left mark, and half a surrogate pair (dropped: the title falls back).
        rawChange(5, "New message", "Lunch?", "👩‍💻 Ada"),
        rawChange(6, "New message", "سلام", "علی‌رضا"),
        rawChange(7, "New message", "שלום", "דנה כהן\u200f"),
        rawChange(8, "Lunch?", R"(Half a pair: \ud83d)", R"(Ada\ud800)"),
    };
    h.service.answerInTurn("GET", changesPath,
                           {Answer::json(200, rawPage(1, changes)),
                            Answer::json(200, rawPage(2, {R"({"notificationId":")" + notificationID(5).toUtf8()
                                                          + R"(","notificationRevision":"2","state":"withdrawn",)"
                                                            R"("presentation":null})"}))});
    h.service.answer("POST", sessionsPath, sessionAnswer());
    h.service.handle("POST", acknowledgmentsPath, acknowledgeEverything());

    const auto first = test::run(worker.synchronize());
    ASSERT_TRUE(first.succeeded()) << failureText(first);

    ASSERT_EQ(h.service.requestCount("POST", acknowledgmentsPath), 1);
    EXPECT_EQ(QJsonDocument::fromJson(h.service.requests("POST", acknowledgmentsPath)[0].body)
                  .object().value("batchId").toString(),
              batchID(1));
    const QString feff(QChar(0xfeff));
    const QMap<QString, Shown> expected{
        {notificationID(1), {feff + "Minutes", feff + "Pasted from" + feff + " a document" + feff}},
        {notificationID(2), {"مرحبا", "كيف حالك اليوم؟"}},
        {notificationID(3), {"会议", "明天上午十点开会。"}},
        {notificationID(4), {"🎉 Party", "See you there 🥳👍🏽"}},
        {notificationID(5), {"👩‍💻 Ada", "Lunch?"}},
        {notificationID(6), {"علی‌رضا", "سلام"}},
        {notificationID(7), {"דנה כהן\u200f", "שלום"}},
        {notificationID(8), {"Lunch?", "Half a pair: " + QString(QChar::ReplacementCharacter)}},
    };
    ASSERT_NO_FATAL_FAILURE(expectShown(expected));

    // The names went into the interaction file, which reads back (strictly) as written.
    EXPECT_EQ(senderNames(), (QStringList{"👩‍💻 Ada", "علی‌رضا", "דנה כהן\u200f", "Ombrix"}));

    // A later page reads the ledger and that file again: a withdrawal deletes its interaction.
    const auto second = test::run(worker.synchronize());
    ASSERT_TRUE(second.succeeded()) << failureText(second);
    EXPECT_EQ(h.service.requestCount("POST", acknowledgmentsPath), 2);
    EXPECT_EQ(center.delivered().size(), expected.size() - 1);
    EXPECT_EQ(FileInteractionStore(interactions.path()).interactions().size(), 3);
}

// A text's length never stops delivery: what counts length by what a person sees
// may send more code points than a notification shows.
TEST_F(ServiceText, TextsOfAnyLengthAreShownShortenedAndTheNextPageArrives) {
    ASSERT_TRUE(folder.isValid());

    const QString ellipsis(QChar(0x2026));
    const QString family = QString::fromUcs4(U"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466");
    // 91 letters, 31 of them written with a combining accent: 122 code points.
    const QString accented = QString(60, QChar(0x00e9)) + QStringLiteral("e\u0301").repeated(31);
    const QString longBody = family.repeated(52); // 364 code points
    const QString longName = family.repeated(13); // 91 code points, 13 characters to a person
    const QList<QByteArray> changes = {
        rawChange(1, "", "Are you there?"),
        rawChange(2, accented.toUtf8(), "Body"),
        rawChange(3, "Family photos", longBody.toUtf8()),
        rawChange(4, "New message", "Lunch?", longName.toUtf8()),
        rawChange(5, "Dinner", "At eight", "Ada"),
    };
    const QByteArray cursor = cursorText(1).toUtf8();
    h.service.answerInTurn("GET", changesPath,
                           {Answer::json(200, rawPage(1, changes, '"' + cursor + '"')),
                            Answer::json(200, rawPage(2, {rawChange(6, "Later", "The next page")}))});
    h.service.answer("POST", sessionsPath, sessionAnswer());
    h.service.handle("POST", acknowledgmentsPath, acknowledgeEverything());

    const auto outcome = test::run(worker.synchronize());
    ASSERT_TRUE(outcome.succeeded()) << failureText(outcome);

    // Both pages acknowledged, the second fetched with the first one's cursor.
    const auto acknowledgments = h.service.requests("POST", acknowledgmentsPath);
    ASSERT_EQ(acknowledgments.size(), 2);
    EXPECT_EQ(QJsonDocument::fromJson(acknowledgments[0].body).object().value("batchId").toString(), batchID(1));
    EXPECT_EQ(QJsonDocument::fromJson(acknowledgments[1].body).object().value("batchId").toString(), batchID(2));
    ASSERT_EQ(h.service.requestCount("GET", changesPath), 2);
    EXPECT_EQ(h.service.requests("GET", changesPath)[1].query, "limit=50&cursor=" + cursor);

    const QMap<QString, Shown> expected{
        {notificationID(1), {"Ombrix", "Are you there?"}},
        // Cut before the "e" whose accent would be the 121st code point.
        {notificationID(2), {QString(60, QChar(0x00e9)) + QStringLiteral("e\u0301").repeated(29) + ellipsis, "Body"}},
        // 45 whole families are 315 code points; the 46th would not fit in 319.
        {notificationID(3), {"Family photos", family.repeated(45) + ellipsis}},
        {notificationID(4), {"New message", "Lunch?"}},
        {notificationID(5), {"Ada", "At eight"}},
        {notificationID(6), {"Later", "The next page"}},
    };
    ASSERT_NO_FATAL_FAILURE(expectShown(expected));

    // The sender whose name was too long is still known, under the service's name.
    EXPECT_EQ(senderNames(), (QStringList{"Ombrix", "Ada"}));
}

} // namespace
