// The presenter with the in-memory notification center and interaction store,
// and a ledger in a temporary folder.

#include "presentation/NotificationDeliveryPresenter.h"

#include "core/Errors.h"
#include "protocol/Json.h"
#include "presentation/FileWriter.h"
#include "support/Sync.h"
#include "support/doubles/InMemoryInteractionStore.h"
#include "support/doubles/InMemoryNotificationCenter.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <future>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ombrix;
using namespace std::chrono_literals;

namespace {

// The second receiver lets a test check that work for the first leaves the other's notifications,
// badge entry and interactions apart. Both use the same note numbers, so only the receiver tells
// their records apart.
const QString receiverA = QStringLiteral("receiver_AAAAAAAAAAAAAAAA");
const QString receiverB = QStringLiteral("receiver_BBBBBBBBBBBBBBBB");
const QString groupOne = QString(64, QLatin1Char('a'));
const QString groupTwo = QString(64, QLatin1Char('b'));
// A sender identifier in the accepted form: the prefix and 64 lowercase characters.
// FailedIntentStillPresentsAndRecordsWhatMayRemain shows that 64 uppercase "C" or only 63 "c" are
// refused before anything is donated.
const QString senderID = QStringLiteral("ombrix_sender_") + QString(64, QLatin1Char('c'));
const QString bundleID = QStringLiteral("com.quorvanta.ombrix.tests");

// Pads the number to four digits, so note(1) is "notification_0001_0000000000" and identifiers
// keep one length up to 9999.
QString note(int n) { return QStringLiteral("notification_%1_0000000000").arg(n, 4, 10, QLatin1Char('0')); }

// Revisions are passed as decimal text, as they are in the ledger. Two changes made with the
// default group share one request identifier, so the later one replaces the earlier on screen;
// pass groupTwo where both must stay visible.
NotificationDeliveryChange change(const QString &id, const QString &revision, const QString &group = groupOne,
                                  bool audible = true) {
    NotificationDeliveryChange made;
    made.notificationID = id;
    made.revision = revision;
    made.title = QStringLiteral("Hello");
    made.body = QStringLiteral("Body text");
    made.groupKey = group;
    made.audible = audible;
    made.target = {{QStringLiteral("kind"), QStringLiteral("communication")},
                   {QStringLiteral("communicationId"), QStringLiteral("communication_0000000001")},
                   {QStringLiteral("channelThreadId"), QStringLiteral("thread_00000000000001")}};
    return made;
}

// Sets only what a withdrawal needs. Title, body, group and target keep their defaults, because a
// withdrawal finds shown notifications by receiver and notification identifier, not by group.
NotificationDeliveryChange withdrawal(const QString &id, const QString &revision) {
    NotificationDeliveryChange made;
    made.notificationID = id;
    made.revision = revision;
    made.withdrawn = true;
    return made;
}

// Takes the change by value and returns the altered copy, so it can wrap change(...) inside a
// batch. Pass another canonical value to test the check on the sender identifier.
NotificationDeliveryChange fromSender(NotificationDeliveryChange made, std::optional<QString> name,
                                      const QString &canonical = senderID) {
    made.sender = NotificationDeliverySender{canonical, std::move(name)};
    return made;
}

// Builds a request as if it had been presented earlier, to seed the center through putShown. With
// no revision the entry is left out altogether, which a withdrawal treats differently from a newer
// revision.
NotificationRequest shownBy(const QString &identifier, const QString &receiver, const QString &id,
                            std::optional<QString> revision) {
    NotificationRequest request;
    request.identifier = identifier;
    request.content.userInfo = {{QStringLiteral("ombrixReceiverId"), receiver},
                                {QStringLiteral("ombrixNotificationId"), id}};
    if (revision)
        request.content.userInfo.insert(QStringLiteral("ombrixNotificationRevision"), *revision);
    return request;
}

// The exact entry expected after a presented change. The intent is "donated" while an interaction
// for the notification may still exist in the store, and "none" otherwise; later changes read it
// to know whether they must delete one first.
LedgerEntry available(const QString &revision, const QString &intent = QStringLiteral("none")) {
    return {{QStringLiteral("revision"), revision}, {QStringLiteral("state"), QStringLiteral("available")},
            {QStringLiteral("intent"), intent}};
}

// The entry that stays behind after a withdrawal. It is kept rather than removed, so that a late
// change at the same or an older revision is not presented again.
LedgerEntry withdrawn(const QString &revision) {
    return {{QStringLiteral("revision"), revision}, {QStringLiteral("state"), QStringLiteral("withdrawn")},
            {QStringLiteral("intent"), QStringLiteral("none")}};
}

// The mask keeps the permission bits together with set-user-ID, set-group-ID and sticky, so a
// comparison with 0600 also fails when one of those is set. A missing file gives -1, which equals
// no expected mode.
int modeOf(const QString &path) {
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    return status.st_mode & 07777;
}

// Collects what the presenter logs.
QStringList *logged = nullptr;
// Receives the messages of other categories. It is also what TearDown puts back.
QtMessageHandler previousHandler = nullptr;
// qInstallMessageHandler takes a plain function pointer, which cannot carry the fixture, so the
// target list is reached through the file-level pointer. The category is compared by content, not
// by address. Messages of other categories go on to the earlier handler and stay visible in the
// test output.
void collect(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    if (logged && context.category && QByteArray(context.category) == "com.quorvanta.ombrix.notification-intent")
        logged->append(message);
    else if (previousHandler)
        previousHandler(type, context, message);
}

// Gives each test a presenter over in-memory doubles and a ledger in its own temporary folder, and
// captures what the presenter logs. Tests seed the center or the ledger file, run apply,
// applyBadge or clear to completion, then compare the center, the interaction store and the ledger
// read back from disk. The presenter is built on first use, so identity and remote must be set
// before the first call that reaches presenter(). TearDown checks the captured log after every
// test.
class Presenter : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(data.isValid());
        identity.applicationID = bundleID;
        // Without a shared folder the ledger goes into a folder named after the application
        // identifier, which is what folder() assumes. A test that sets this value cannot use
        // ledgerPath() to find the file.
        identity.sharedDataFolder.reset();
        // Set before the handler is installed, so the first message of the category is already
        // captured.
        logged = &log;
        previousHandler = qInstallMessageHandler(collect);
        // Lets the category's info messages through to the handler, whatever level the category
        // was declared with.
        QLoggingCategory::setFilterRules(QStringLiteral("com.quorvanta.ombrix.notification-intent.info=true"));
    }
    void TearDown() override {
        // The handler goes first, then the pointer: the log is a member of the fixture and is
        // destroyed soon after, so nothing may still append to it.
        qInstallMessageHandler(previousHandler);
        logged = nullptr;
        // Nothing the presenter logs names a receiver, a notification or a text.
        for (const auto &line : std::as_const(log)) {
            EXPECT_FALSE(line.contains(QStringLiteral("receiver_")));
            EXPECT_FALSE(line.contains(QStringLiteral("notification_")));
            EXPECT_FALSE(line.contains(QStringLiteral("Hello")));
        }
    }

    // Builds the presenter once and reuses it, so state it keeps between calls is part of what a
    // test exercises. Setting remote afterwards has no effect on the existing presenter; call
    // made.reset() to have a new one built.
    NotificationDeliveryPresenter &presenter() {
        if (!made)
            made = std::make_unique<NotificationDeliveryPresenter>(center, interactions, identity, data.path(),
                                                                   remote);
        return *made;
    }

    // Waits for the apply to finish and returns its outcome. Tests that need to act while an apply
    // is suspended call presenter().apply directly and keep the pending result.
    Outcome<void> apply(QList<NotificationDeliveryChange> changes, const QString &receiver = receiverA,
                        CancellationToken token = {}) {
        return test::run(presenter().apply(receiver, std::move(changes), token));
    }

    QString folder() const { return data.path() + QLatin1Char('/') + bundleID; }
    QString ledgerPath() const { return folder() + QStringLiteral("/notification-revisions.v2.json"); }
    // The lock is taken on this separate file, not on the ledger. Tests that hold or probe the
    // lock must use the same path.
    QString lockPath() const { return ledgerPath() + QStringLiteral(".lock"); }

    // Reads the file anew on each call, so it shows what was saved and not what the presenter
    // remembers. The qualified ledger::load still finds the namespace, since name lookup before
    // "::" ignores functions.
    Ledger ledger() const { return ledger::load(ledgerPath()); }
    // Gives an empty array for a missing file as well as for an empty one. Comparing it before and
    // after an action shows that nothing was rewritten, even with equal content in another form.
    QByteArray ledgerBytes() const {
        QFile file(ledgerPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // The folder may not exist yet, since a test can seed the ledger before a presenter has run.
    void writeLedger(const Ledger &entries) {
        QDir().mkpath(folder());
        ledger::save(entries, ledgerPath());
    }
    // Bypasses the encoder, so a test can store content that ledger::save would not produce.
    void writeLedgerBytes(const QByteArray &bytes) {
        QDir().mkpath(folder());
        QFile file(ledgerPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // Uses the presenter's own key function, so tests do not depend on how a key is composed.
    QString key(const QString &id, const QString &receiver = receiverA) const {
        return NotificationDeliveryPresenter::ledgerKey(receiver, id);
    }
    // Also taken from the presenter; the literal form is checked once, in
    // SameGroupReplacesTheShownNotification.
    QString requestFor(const QString &group, const QString &receiver = receiverA) const {
        return NotificationDeliveryPresenter::requestIdentifier(receiver, group);
    }

    // Declared first and therefore destroyed last: the folder is removed after the presenter that
    // uses it is gone.
    QTemporaryDir data;
    AppIdentity identity;
    InMemoryNotificationCenter center;
    InMemoryInteractionStore interactions;
    // Null unless a test sets it, and then every notification goes to the center.
    std::shared_ptr<NotificationRemotePresentation> remote;
    // Declared after the center, the store, the identity and the folder. Members are destroyed in
    // reverse order, so the presenter goes before what it was built from.
    std::unique_ptr<NotificationDeliveryPresenter> made;
    QStringList log;
};

} // namespace

// --- The revision check ---

TEST_F(Presenter, RevisionDecidesWhetherAChangeIsApplied) {
    struct Case {
        const char *name;
        // No value means that no ledger file exists when the change arrives.
        std::optional<LedgerEntry> recorded;
        NotificationDeliveryChange incoming;
        // False means that the change is skipped, which still counts as success for the caller.
        bool applied;
        LedgerEntry after;
    };
    const QString id = note(1);
    // A higher revision is applied. At an equal revision only one case is: a withdrawal over an
    // available entry, so recorded "5" with a withdrawal at "5" ends as withdrawn, while a change
    // at "5" over a withdrawal is skipped. Revisions compare as numbers, not as text: "10" is
    // newer than "9" although it sorts before it. An entry without a revision blocks nothing.
    const Case cases[] = {
        {"new notification", std::nullopt, change(id, "5"), true, available("5")},
        {"same revision already shown", available("5"), change(id, "5"), false, available("5")},
        {"older revision", available("6"), change(id, "5"), false, available("6")},
        {"older than a withdrawal", withdrawn("6"), change(id, "5"), false, withdrawn("6")},
        {"same revision as a withdrawal", withdrawn("5"), change(id, "5"), false, withdrawn("5")},
        {"withdrawal at the shown revision", available("5"), withdrawal(id, "5"), true, withdrawn("5")},
        {"same withdrawal again", withdrawn("5"), withdrawal(id, "5"), false, withdrawn("5")},
        {"newer after a withdrawal", withdrawn("5"), change(id, "6"), true, available("6")},
        {"longer revision is newer", available("9"), change(id, "10"), true, available("10")},
        {"entry without revision", LedgerEntry{{"state", "available"}}, change(id, "3"), true, available("3")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The presenter is reused across the cases while the center and the file start empty, so
        // each decision has to come from the ledger just written.
        center.reset();
        QFile::remove(ledgerPath());
        if (c.recorded) {
            // The seeded notification uses the identifier the presenter would use for groupOne, so
            // that the center and the ledger agree about what is shown.
            center.putShown(shownBy(requestFor(groupOne), receiverA, id, c.recorded->value("revision")));
            writeLedger({{key(id), *c.recorded}});
        }
        const QByteArray before = ledgerBytes();

        ASSERT_TRUE(apply({c.incoming}).succeeded());

        EXPECT_EQ(ledger().value(key(id)), c.after);
        if (!c.applied) {
            // Skipped: no platform call and no write.
            EXPECT_EQ(center.listings(), 0);
            EXPECT_TRUE(center.posted().isEmpty());
            EXPECT_EQ(ledgerBytes(), before);
        } else if (c.incoming.withdrawn) {
            // The seeded notification carries a revision no newer than the withdrawal's, so it has
            // to disappear.
            EXPECT_TRUE(center.delivered().isEmpty());
        } else {
            ASSERT_EQ(center.posted().size(), 1);
            EXPECT_TRUE(center.posted()[0].content.defaultSound);
        }
    }
}

// Each change is checked against the ledger as the changes before it in the batch left it, not
// against the state at the start.
TEST_F(Presenter, ChangesOfOneBatchAreJudgedInOrder) {
    // Revision 6 is posted and recorded first, so 5 is already outdated when its turn comes and a
    // single post remains.
    ASSERT_TRUE(apply({change(note(1), "6"), change(note(1), "5")}).succeeded());
    ASSERT_EQ(center.posted().size(), 1);
    EXPECT_EQ(center.posted()[0].content.userInfo.value("ombrixNotificationRevision").toString(), "6");
    EXPECT_EQ(ledger().value(key(note(1))), available("6"));

    // In rising order both are posted: one post from before plus two makes three. The two share
    // groupTwo and so one identifier, which leaves one notification per group on screen.
    ASSERT_TRUE(apply({change(note(2), "5", groupTwo), change(note(2), "6", groupTwo)}).succeeded());
    EXPECT_EQ(center.posted().size(), 3);
    EXPECT_EQ(center.delivered().size(), 2); // one per group
    EXPECT_EQ(center.delivered().last().content.userInfo.value("ombrixNotificationRevision").toString(), "6");
}

// The request identifier is built from receiver and group, not from the notification, so the
// second post takes the place of the first. The ledger still keeps one entry per notification, and
// a repeat of the replaced one is recognised.
TEST_F(Presenter, SameGroupReplacesTheShownNotification) {
    ASSERT_TRUE(apply({change(note(1), "1"), change(note(2), "1")}).succeeded());
    ASSERT_EQ(center.posted().size(), 2);
    EXPECT_EQ(center.posted()[0].identifier, center.posted()[1].identifier);
    EXPECT_EQ(center.posted()[0].identifier, QStringLiteral("ombrix:v2:") + receiverA + ":" + groupOne);
    ASSERT_EQ(center.delivered().size(), 1);
    EXPECT_EQ(center.delivered()[0].content.userInfo.value("ombrixNotificationId").toString(), note(2));
    EXPECT_EQ(ledger().value(key(note(1))), available("1"));
    EXPECT_EQ(ledger().value(key(note(2))), available("1"));
}

// The ledger alone decides what is a repeat. The center still lists the first post here, yet the
// same revision is posted again once its entry is gone.
TEST_F(Presenter, AfterTheLedgerIsGoneARepeatIsPresentedAgainWithSound) {
    ASSERT_TRUE(apply({change(note(1), "4")}).succeeded());
    QFile::remove(ledgerPath());
    ASSERT_TRUE(apply({change(note(1), "4")}).succeeded());
    ASSERT_EQ(center.posted().size(), 2);
    EXPECT_TRUE(center.posted()[1].content.defaultSound);
}

// --- The content ---

TEST_F(Presenter, PostedContentCarriesExactlyTheFiveUserInfoEntries) {
    // An inaudible change must arrive without a sound. The ledger is empty, so no recorded badge
    // can appear on the content either.
    auto quiet = change(note(1), "12", groupOne, false);
    ASSERT_TRUE(apply({quiet}).succeeded());
    ASSERT_EQ(center.posted().size(), 1);
    const auto &content = center.posted()[0].content;
    EXPECT_EQ(content.title, QStringLiteral("Hello"));
    EXPECT_EQ(content.body, QStringLiteral("Body text"));
    EXPECT_FALSE(content.defaultSound);
    EXPECT_FALSE(content.badge);
    EXPECT_FALSE(content.sender);
    EXPECT_EQ(content.threadIdentifier, receiverA + ":" + groupOne);
    // The target is nested in the user info as a variant map, so the expected value is rebuilt in
    // that form from the change's own target.
    QVariantMap target;
    for (auto it = quiet.target.cbegin(); it != quiet.target.cend(); ++it)
        target.insert(it.key(), it.value());
    const QVariantMap expected{{"ombrixReceiverId", receiverA},
                               {"ombrixNotificationId", note(1)},
                               {"ombrixNotificationRevision", QStringLiteral("12")},
                               {"ombrixGroupKey", groupOne},
                               {"ombrixTarget", target}};
    // Comparing whole maps also catches an extra entry, which checks on single keys would miss.
    EXPECT_EQ(content.userInfo, expected);
}

// The function is static and needs neither a center nor a ledger, so this test runs without the
// fixture.
TEST(PresenterTitle, RawSenderIdentifiersAreNeverShownAsTitle) {
    struct Case {
        QString title;
        QString shown;
    };
    // The pattern covers the whole title and is case-sensitive: "sender_" with 16 characters is
    // replaced, with 15 it is shown, and a leading space, a trailing newline or a capital S keeps
    // it from matching. Format characters are dropped for the judgement only: without U+202E the
    // first disguised title has 8 + 1 + 3 + 4 = 16 characters and matches, while the harmless
    // "Dinner" title comes back with its U+200B intact. In the last case "!" prevents a match, and
    // the text is shortened to 7 + 112 + 1 = 120.
    const Case cases[] = {
        {"sender_" + QString(16, 'x'), "Ombrix"},
        {"sender_" + QString(15, 'x'), "sender_" + QString(15, 'x')},
        {"ombrix_sender_" + QString(20, '-'), "Ombrix"},
        {" sender_" + QString(16, 'x'), " sender_" + QString(16, 'x')},
        {"sender_" + QString(16, 'x') + "\n", "sender_" + QString(16, 'x') + "\n"},
        {"Sender_" + QString(16, 'x'), "Sender_" + QString(16, 'x')},
        {"Dinner at eight", "Dinner at eight"},
        // Invisible format characters and compatibility forms do not disguise one.
        {"sender_xxxxxxxxO\u202eiplxxxx", "Ombrix"},
        {"sender_\u200b" + QString(16, 'x'), "Ombrix"},
        {"\u2066sender_" + QString(16, 'x') + "\u2069", "Ombrix"},
        {"\ufeffombrix_sender_" + QString(20, 'a'), "Ombrix"},
        {"\uff53ender_" + QString(16, 'x'), "Ombrix"},
        {"Dinner\u200bat eight", "Dinner\u200bat eight"},
        // A title no pattern can read is not shown.
        {"Dinner" + QString(QChar(0xdc00)), "Ombrix"},
        // Nor is an empty one; both rules judge the whole title, before shortening.
        {"", "Ombrix"},
        {"sender_" + QString(200, 'x'), "Ombrix"},
        {"sender_" + QString(200, 'x') + "!", "sender_" + QString(112, 'x') + "\u2026"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(NotificationDeliveryPresenter::safeNotificationTitle(c.title), c.shown) << c.title.size();
}

// The limit counts code points and includes the ellipsis, so a shortened text has room for limit -
// 1 code points of its own. The cut falls between grapheme clusters, which keeps an accent with
// its letter and a joined emoji whole.
TEST(PresenterText, LongTextsAreShortenedBetweenWhatAPersonSeesAsCharacters) {
    const QString ellipsis(QChar(0x2026));
    // Four emoji and three zero-width joiners: seven code points that display as one character.
    const QString family = QString::fromUcs4(U"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466");
    // Two regional indicators that form one flag. A cut between them would leave half a pair.
    const QString flag = QString::fromUcs4(U"\U0001F1E9\U0001F1EA");
    const QString stem = QString::fromUcs4(U"\U0001D165"); // a combining mark outside the BMP
    // The decomposed form, two code points. The precomposed U+00E9 used next to it in the cases
    // counts as one.
    const QString eAcute = QStringLiteral("e\u0301");
    struct Case {
        const char *why;
        QString text;
        // Counted in code points, not in UTF-16 units: 120 emoji outside the BMP take 240 units
        // and are still within a limit of 120.
        qsizetype limit;
        QString shown;
    };
    // With a limit of 120 there is room for 119 code points before the ellipsis. Families: 1 + 16
    // × 7 = 113 fit, a seventeenth would make 120. Flags: 59 × 2 = 118 fit, a sixtieth would again
    // make 120. In the last case "a" is a complete cluster and "b" with its 200 accents does not
    // fit, so the text ends after "a" and the long cluster is not split.
    const Case cases[] = {
        {"at the limit", QString(120, 't'), 120, QString(120, 't')},
        {"one over", QString(121, 't'), 120, QString(119, 't') + ellipsis},
        {"a body one over", QString(321, 'b'), 320, QString(319, 'b') + ellipsis},
        {"astral letters, at the limit", QString::fromUcs4(U"\U0001F600").repeated(120), 120,
         QString::fromUcs4(U"\U0001F600").repeated(120)},
        // 91 letters, 31 of them with a combining accent: 122 code points. The 119th
        // is an "e" whose accent follows, so the cut comes before that letter.
        {"combining accents", QString(60, QChar(0x00e9)) + eAcute.repeated(31), 120,
         QString(60, QChar(0x00e9)) + eAcute.repeated(29) + ellipsis},
        {"family emoji", "x" + family.repeated(20), 120, "x" + family.repeated(16) + ellipsis},
        {"flags", flag.repeated(61), 120, flag.repeated(59) + ellipsis},
        // A first cluster that is longer than the limit by itself is cut between code points.
        {"one long cluster", "e" + QString(200, QChar(0x0301)), 120, "e" + QString(118, QChar(0x0301)) + ellipsis},
        {"one long cluster of pairs", "a" + stem.repeated(200), 120, "a" + stem.repeated(118) + ellipsis},
        {"a short cluster, then a long one", "ab" + QString(200, QChar(0x0301)), 120, "a" + ellipsis},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const QString shown = NotificationDeliveryPresenter::shortened(c.text, c.limit);
        EXPECT_EQ(shown, c.shown);
        // The result may be shorter than the limit, when the next cluster does not fit, but never
        // longer.
        EXPECT_LE(json::codePoints(shown), c.limit);
        // A cut inside a surrogate pair would leave an unpaired unit, which makes the text invalid
        // UTF-16.
        EXPECT_TRUE(shown.isValidUtf16());
    }
    // Titles are limited to 120 code points and bodies to 320, the ellipsis included.
    EXPECT_EQ(NotificationDeliveryPresenter::safeNotificationTitle(QString(121, 't')), QString(119, 't') + ellipsis);
    EXPECT_EQ(NotificationDeliveryPresenter::shownBody(QString(320, 'b')), QString(320, 'b'));
    EXPECT_EQ(NotificationDeliveryPresenter::shownBody(QString(100000, 'b')), QString(319, 'b') + ellipsis);
}

// A usable sender name comes first. The name with a phone number in it is passed over, and the
// change's own title "Hello" takes its place. That title goes through the safe-title check as
// well, so a raw sender identifier ends as "Ombrix".
TEST_F(Presenter, TitleIsTheSafeSenderNameOrTheChangeTitle) {
    auto titled = change(note(1), "1");
    titled.title = "sender_" + QString(16, 'q');
    ASSERT_TRUE(apply({fromSender(change(note(2), "1", groupTwo), QStringLiteral("Ada Lovelace")),
                       fromSender(change(note(3), "1", groupOne), QStringLiteral("call +1 555 123 4567")), titled})
                    .succeeded());
    ASSERT_EQ(center.posted().size(), 3);
    EXPECT_EQ(center.posted()[0].content.title, QStringLiteral("Ada Lovelace"));
    EXPECT_EQ(center.posted()[1].content.title, QStringLiteral("Hello"));
    EXPECT_EQ(center.posted()[2].content.title, QStringLiteral("Ombrix"));
}

// The badge shown on a notification comes from the ledger's badge entry, not from the change. It
// is used only if the entry names the receiver being served and its count reads as a signed 64-bit
// integer.
TEST_F(Presenter, BadgeOfTheSameReceiverGoesOnTheContent) {
    struct Case {
        const char *name;
        LedgerEntry badge;
        std::optional<qint64> expected;
    };
    // 9223372036854775808 is 2^63, one more than the largest signed 64-bit value. An unusable
    // entry leaves the badge unset and does not fail the apply.
    const Case cases[] = {
        {"this receiver", {{"receiver", receiverA}, {"revision", "1"}, {"count", "7"}}, 7},
        {"signed", {{"receiver", receiverA}, {"revision", "1"}, {"count", "+3"}}, 3},
        {"another receiver", {{"receiver", receiverB}, {"revision", "1"}, {"count", "7"}}, std::nullopt},
        {"not an integer", {{"receiver", receiverA}, {"revision", "1"}, {"count", "7.5"}}, std::nullopt},
        {"beyond 64 bits", {{"receiver", receiverA}, {"revision", "1"}, {"count", "9223372036854775808"}},
         std::nullopt},
        {"no receiver", {{"revision", "1"}, {"count", "7"}}, std::nullopt},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the whole file, so the badge entry of the case is the only entry the presenter
        // finds.
        writeLedger({{ledger::badgeKey, c.badge}});
        ASSERT_TRUE(apply({change(note(++n), "1")}).succeeded());
        EXPECT_EQ(center.posted().last().content.badge, c.expected);
    }
}

// --- Withdrawals ---

TEST_F(Presenter, WithdrawalRemovesOnlyWhatItCovers) {
    const QString id = note(1);
    // The withdrawal at revision 6 covers "matching" at 5 and the one without a revision. It
    // leaves revision 7, the same notification of another receiver, and another notification of
    // this receiver. The identifiers seeded here follow no pattern, because the match is made on
    // the user info.
    center.putShown(shownBy("matching", receiverA, id, QStringLiteral("5")));
    center.putShown(shownBy("no-revision", receiverA, id, std::nullopt));
    center.putShown(shownBy("newer", receiverA, id, QStringLiteral("7")));
    center.putShown(shownBy("foreign", receiverB, id, QStringLiteral("5")));
    center.putShown(shownBy("other-notification", receiverA, note(2), QStringLiteral("1")));

    ASSERT_TRUE(apply({withdrawal(id, "6")}).succeeded());

    QStringList left;
    for (const auto &request : center.delivered())
        left.append(request.identifier);
    // The kept notifications stay in their original order.
    EXPECT_EQ(left, (QStringList{"newer", "foreign", "other-notification"}));
    const QStringList closed{"matching", "no-revision"};
    // Both identifiers are closed in a single call.
    EXPECT_EQ(center.closings(), QList<QStringList>{closed});
    EXPECT_EQ(ledger().value(key(id)), withdrawn("6"));
}

// A withdrawal can arrive before the change it refers to. It is recorded although nothing is
// shown, so the change at revision 3 that follows is skipped and only revision 4 is posted.
TEST_F(Presenter, WithdrawalOfAnUnseenNotificationIsRemembered) {
    ASSERT_TRUE(apply({withdrawal(note(1), "3")}).succeeded());
    // The center is still asked to close, with an empty list of identifiers.
    EXPECT_EQ(center.closings(), QList<QStringList>{QStringList()});
    ASSERT_TRUE(apply({change(note(1), "3")}).succeeded());
    EXPECT_TRUE(center.posted().isEmpty());
    ASSERT_TRUE(apply({change(note(1), "4")}).succeeded());
    EXPECT_EQ(center.posted().size(), 1);
}

// --- Sender identity ---

TEST_F(Presenter, SenderIdentityIsAttachedThroughADonatedInteraction) {
    ASSERT_TRUE(apply({fromSender(change(note(1), "1"), QStringLiteral("Ada"))}).succeeded());
    ASSERT_EQ(interactions.interactions().size(), 1);
    const auto &donated = interactions.interactions()[0];
    // The identifier names one notification, so a later change can delete exactly its interaction.
    // The group identifier names only the receiver, which lets clear delete all of a receiver's
    // interactions at once.
    EXPECT_EQ(donated.identifier, "ombrix.notification-delivery." + receiverA + ":" + note(1));
    EXPECT_EQ(donated.groupIdentifier, "ombrix.notification-delivery." + receiverA);
    EXPECT_EQ(donated.conversationIdentifier, receiverA + ":" + groupOne);
    ASSERT_EQ(center.posted().size(), 1);
    ASSERT_TRUE(center.posted()[0].content.sender);
    EXPECT_EQ(center.posted()[0].content.sender->senderIdentifier, senderID);
    // "donated" records that an interaction exists and has to be deleted before this notification
    // moves on.
    EXPECT_EQ(ledger().value(key(note(1))), available("1", "donated"));
    EXPECT_EQ(log, QStringList{"communication_intent_applied"});
}

// The sender identity is an extra: when it cannot be attached, the notification is still posted,
// with the sender's name as its title. The recorded intent then depends on whether the cleanup
// succeeded.
TEST_F(Presenter, FailedIntentStillPresentsAndRecordsWhatMayRemain) {
    struct Case {
        const char *name;
        QString canonical;
        bool donationFails;
        bool cleanupFails;
        QString intent;
        QStringList logs;
    };
    // Code 77 is the one the store is told to fail with. Code 1003 appears without a failing
    // store, when the sender identifier itself is refused. If the cleanup fails too, the entry
    // says "donated", since an interaction may remain and a later change has to try the deletion
    // again.
    const Case cases[] = {
        {"refused donation, cleaned up", senderID, true, false, "none", {"communication_intent_failed code=77"}},
        {"refused donation, cleanup failed", senderID, true, true, "donated",
         {"communication_intent_failed code=77", "communication_intent_cleanup_failed"}},
        {"sender identifier not canonical", "ombrix_sender_" + QString(64, 'C'), false, false, "none",
         {"communication_intent_failed code=1003"}},
        {"sender identifier one digit short", "ombrix_sender_" + QString(63, 'c'), false, false, "none",
         {"communication_intent_failed code=1003"}},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // Passing no value switches the failure off, so a case does not inherit the setting of the
        // one before.
        interactions.failDonations(c.donationFails ? std::optional<long>(77) : std::nullopt);
        interactions.failDeletions(c.cleanupFails ? std::optional<long>(78) : std::nullopt);
        const QString id = note(++n);
        const int deletionsBefore = interactions.identifierDeletions().size();

        ASSERT_TRUE(apply({fromSender(change(id, "1"), QStringLiteral("Ada"), c.canonical)}).succeeded());

        ASSERT_FALSE(center.posted().isEmpty());
        EXPECT_FALSE(center.posted().last().content.sender);
        EXPECT_EQ(center.posted().last().content.title, QStringLiteral("Ada"));
        // The cleanup runs in each case, also when the identifier was refused and nothing was
        // donated. The store counts the attempt even if the deletion fails.
        EXPECT_EQ(interactions.identifierDeletions().size(), deletionsBefore + 1);
        EXPECT_EQ(interactions.identifierDeletions().last(),
                  QStringList{NotificationDeliveryPresenter::interactionIdentifier(receiverA, id)});
        EXPECT_EQ(ledger().value(key(id)), available("1", c.intent));
        EXPECT_EQ(log, c.logs);
    }
}

TEST_F(Presenter, DonatedInteractionIsDeletedBeforeItsNotificationMovesOn) {
    // A later revision without sender, and a withdrawal: each first deletes the
    // interaction; when that fails nothing else happens and the entry keeps "donated".
    struct Case {
        const char *name;
        NotificationDeliveryChange next;
    };
    const Case cases[] = {{"revision without sender", change(note(1), "2")},
                          {"withdrawal", withdrawal(note(1), "2")}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases use the same notification, so the ledger and the center must be emptied or
        // the setup at revision 1 would be skipped as outdated.
        QFile::remove(ledgerPath());
        center.reset();
        interactions.failDeletions(std::nullopt);
        ASSERT_TRUE(apply({fromSender(change(note(1), "1"), QStringLiteral("Ada"))}).succeeded());
        const QByteArray before = ledgerBytes();

        // The failed attempt must leave the entry at revision 1 with "donated". Only then is the
        // retry at revision 2 still newer, and only then does it know that there is an interaction
        // to delete.
        interactions.failDeletions(5);
        auto failed = apply({c.next});
        EXPECT_TRUE(test::failureAs<PlatformError>(failed));
        // The one post is from the setup; the failed step must not have added another.
        EXPECT_EQ(center.posted().size(), 1);
        EXPECT_EQ(ledgerBytes(), before);

        interactions.failDeletions(std::nullopt);
        ASSERT_TRUE(apply({c.next}).succeeded());
        EXPECT_EQ(interactions.identifierDeletions().last(),
                  QStringList{NotificationDeliveryPresenter::interactionIdentifier(receiverA, note(1))});
        EXPECT_EQ(ledger().value(key(note(1))).value("intent"), QStringLiteral("none"));
    }
}

// --- The ledger ---

TEST_F(Presenter, DamagedLedgerStopsEveryLedgerSessionAndIsNeverRewritten) {
    // A ledger must be an object of objects with text values. An empty file counts as damaged,
    // unlike a missing one, which is simply an empty ledger.
    const QByteArray damaged[] = {"[]", "{\"" + key(note(1)).toUtf8() + "\":{\"revision\":5}}", "not json",
                                  "{\"x\":\"y\"}", "",
                                  // Text that could not be written back equal.
                                  "{\"" + key(note(1)).toUtf8() + "\":{\"revision\":\"5\\udc00\"}}",
                                  "{\"\\ud800\":{}}", "{\"" + key(note(1)).toUtf8() + "\":{\"revision\":\"\xc3\"}}"};
    for (const auto &bytes : damaged) {
        SCOPED_TRACE(bytes.constData());
        // Rewritten for each case, so the comparison at the end of the loop proves that none of
        // the three calls touched the bytes.
        writeLedgerBytes(bytes);
        EXPECT_FALSE(apply({change(note(1), "9")}).succeeded());
        // Even an apply without changes reads the ledger, and therefore fails.
        EXPECT_FALSE(apply({}).succeeded());
        EXPECT_FALSE(test::run(presenter().applyBadge({receiverA, "1", 3}, {})).succeeded());
        EXPECT_TRUE(center.posted().isEmpty());
        EXPECT_FALSE(center.badge());
        EXPECT_EQ(ledgerBytes(), bytes);
    }
    // clear still removes it.
    ASSERT_TRUE(test::run(presenter().clear({})).succeeded());
    EXPECT_FALSE(QFile::exists(ledgerPath()));
}

// Covers what a reader or writer could alter unnoticed: U+FEFF at the start of a key and inside
// and at the end of a value, quotes and backslashes, control characters, and a character outside
// the BMP.
TEST(LedgerText, EveryTextReloadsEqual) {
    const Ledger ledger{{QStringLiteral("\ufeffkey"), {{"revision", "1"}, {"note", QStringLiteral("a\ufeffb\ufeff")}}},
                        {QStringLiteral("q\"\\"), {{QStringLiteral("\x01\n"), QStringLiteral("\u00e9\U0001F600")}}}};
    EXPECT_EQ(ledger::read(ledger::encode(ledger)), ledger);
}

// An update builds the entry anew, so the "extra" field of note 1 disappears. Entries that the
// change does not concern are written back as they were read, also under a key with no known
// meaning.
TEST_F(Presenter, EntriesAreReplacedWholeAndOthersCarriedOver) {
    writeLedger({{"unknown-member", {{"anything", "kept"}}},
                 {key(note(1)), {{"revision", "1"}, {"state", "available"}, {"intent", "none"}, {"extra", "x"}}}});
    ASSERT_TRUE(apply({change(note(1), "2")}).succeeded());
    EXPECT_EQ(ledger().value("unknown-member"), (LedgerEntry{{"anything", "kept"}}));
    EXPECT_EQ(ledger().value(key(note(1))), available("2"));
    // The ledger is written in compact form, on one line.
    EXPECT_FALSE(ledgerBytes().contains('\n'));
}

// The modes are compared exactly, so a file readable by group or others fails. Since modeOf gives
// -1 for a missing path, the test also proves that all three exist.
TEST_F(Presenter, FilesAreOwnerOnly) {
    ASSERT_TRUE(apply({change(note(1), "1")}).succeeded());
    EXPECT_EQ(modeOf(folder()), 0700);
    EXPECT_EQ(modeOf(ledgerPath()), 0600);
    EXPECT_EQ(modeOf(lockPath()), 0600);
}

TEST_F(Presenter, LedgerLocation) {
    struct Case {
        const char *name;
        QString bundle;
        // No value and an empty string are different: without a group the application identifier
        // names the folder, while an empty group is an error.
        std::optional<QString> group;
        bool makeGroupFolder;
        QString expectedFolder; // empty: fails with credential
    };
    // Only a missing application identifier has a fallback, "Ombrix". A group that is set but
    // unusable fails and is not replaced by the application's own folder.
    const Case cases[] = {
        {"application identifier", "com.example.app", std::nullopt, false, "com.example.app"},
        {"no application identifier", "", std::nullopt, false, "Ombrix"},
        {"group with a shared folder", "com.example.app", QStringLiteral("group.example"), true,
         "group.example/NotificationDelivery"},
        {"group without a shared folder", "com.example.app", QStringLiteral("group.missing"), false, ""},
        {"group that would leave the data folder", "com.example.app", QStringLiteral(".."), false, ""},
        {"empty group", "com.example.app", QStringLiteral(""), false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir base;
        // The group's shared folder must exist beforehand; the presenter creates only the
        // "NotificationDelivery" folder inside it.
        if (c.makeGroupFolder)
            QDir(base.path()).mkpath(*c.group);
        AppIdentity who;
        who.applicationID = c.bundle;
        who.sharedDataFolder = c.group;
        // A center of its own per case, so a post from an earlier case cannot hide that a failing
        // one posted nothing.
        InMemoryNotificationCenter quiet;
        NotificationDeliveryPresenter located(quiet, interactions, who, base.path());
        auto outcome = test::run(located.apply(receiverA, {change(note(1), "1")}, {}));
        if (c.expectedFolder.isEmpty()) {
            auto failure = test::failureAs<NotificationDeliveryFailure>(outcome);
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->kind(), NotificationDeliveryFailure::Kind::credential);
            EXPECT_TRUE(quiet.posted().isEmpty());
            // A refused location leaves nothing behind: the only entry that may exist is the group
            // folder made by the test itself.
            EXPECT_EQ(QDir(base.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(),
                      c.makeGroupFolder ? 1 : 0);
        } else {
            ASSERT_TRUE(outcome.succeeded());
            EXPECT_TRUE(QFile::exists(base.path() + "/" + c.expectedFolder + "/notification-revisions.v2.json"));
        }
    }
}

// Files of earlier runs are found by these names: a rename would orphan them.
TEST_F(Presenter, FilesBesideTheLedgerKeepTheirNames) {
    QTemporaryDir base;
    AppIdentity who;
    who.applicationID = QStringLiteral("com.example.app");
    const QString folder = base.path() + QStringLiteral("/com.example.app/");
    // Turns a missing path into empty text, so a failed comparison prints both paths as readable
    // strings.
    const auto path = [](std::optional<QString> found) { return found.value_or(QString()).toStdString(); };
    EXPECT_EQ(path(ledger::locate(who, base.path())), (folder + "notification-revisions.v2.json").toStdString());
    EXPECT_EQ(path(ledger::deliveredListPath(who, base.path())),
              (folder + "delivered-notifications.v1.json").toStdString());
    EXPECT_EQ(path(ledger::interactionsPath(who, base.path())),
              (folder + "communication-interactions.v1.json").toStdString());
    // No usable folder: no files, the lists are kept in memory only.
    who.sharedDataFolder = QStringLiteral("group.missing");
    EXPECT_FALSE(ledger::deliveredListPath(who, base.path()));
    EXPECT_FALSE(ledger::interactionsPath(who, base.path()));
}

// An flock belongs to an open file, so a second process shows that the lock works between programs
// and not just inside one presenter. Needs python3 on the search path.
TEST_F(Presenter, LockHeldByAnotherProcessRefusesAtOnce) {
    ASSERT_TRUE(apply({change(note(1), "1")}).succeeded());
    const QByteArray before = ledgerBytes();

    // Another process takes the lock and holds it.
    QProcess holder;
    // Opening with 'a' neither truncates the lock file nor needs it to be new. The flush matters
    // because output to a pipe is buffered and "locked" would otherwise not arrive until the
    // script ends. The sleep limits how long a forgotten holder can live.
    holder.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import fcntl, sys, time\n"
                                 "f = open(sys.argv[1], 'a')\n"
                                 "fcntl.flock(f, fcntl.LOCK_EX)\n"
                                 "print('locked', flush=True)\n"
                                 "time.sleep(10)\n"),
                  lockPath()});
    ASSERT_TRUE(holder.waitForStarted());
    // The line is printed after flock has returned, so from here on the lock is certainly held.
    ASSERT_TRUE(test::spinUntil([&] { return holder.canReadLine(); }));

    auto refused = apply({change(note(1), "2")});
    auto badge = test::run(presenter().applyBadge({receiverA, "1", 3}, {}));
    // The system drops the lock when the process ends. Waiting for that end is what allows the
    // last apply of this test to succeed.
    holder.kill();
    holder.waitForFinished();

    for (const auto *outcome : {&refused, &badge}) {
        auto failure = test::failureAs<NotificationDeliveryFailure>(*outcome);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), NotificationDeliveryFailure::Kind::response);
    }
    EXPECT_EQ(center.posted().size(), 1);
    EXPECT_FALSE(center.badge());
    EXPECT_EQ(ledgerBytes(), before);
    EXPECT_TRUE(apply({change(note(1), "2")}).succeeded());
}

// Sessions of one presenter are not queued: while the first is suspended inside its post, a second
// apply or a badge update is refused and the caller has to try again.
TEST_F(Presenter, SecondSessionWhileOneWaitsFailsWithResponse) {
    center.holdShows();
    // Kept pending on purpose. Waiting for it with test::run here would not end, since the center
    // holds the post until release.
    auto first = presenter().apply(receiverA, {change(note(1), "1")}, {});
    ASSERT_TRUE(test::spinUntil([&] { return center.heldShows() == 1; }));

    auto second = apply({change(note(2), "1", groupTwo)});
    auto badge = test::run(presenter().applyBadge({receiverA, "1", 3}, {}));
    for (const auto *outcome : {&second, &badge}) {
        auto failure = test::failureAs<NotificationDeliveryFailure>(*outcome);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), NotificationDeliveryFailure::Kind::response);
    }

    center.release();
    EXPECT_TRUE(test::run(std::move(first)).succeeded());
    EXPECT_EQ(center.posted().size(), 1);
    // The lock was released: the next session runs.
    EXPECT_TRUE(apply({change(note(2), "1", groupTwo)}).succeeded());
}

// The withdrawal is complete and saved before the change starts to wait in the center. Cancelling
// then ends only the waiting change: the first entry stays and the second is never written.
TEST_F(Presenter, CancellationKeepsEarlierChangesAndReleasesTheLock) {
    CancellationSource source;
    center.holdShows();
    auto running = presenter().apply(receiverA, {withdrawal(note(1), "1"), change(note(2), "1", groupTwo)},
                                     source.token());
    ASSERT_TRUE(test::spinUntil([&] { return center.heldShows() == 1; }));
    source.cancel();
    EXPECT_TRUE(test::failureAs<CancellationError>(test::run(std::move(running))));
    // The cancelled post has also left the center's queue, so the release below cannot present it
    // late.
    EXPECT_EQ(center.heldShows(), 0);
    EXPECT_EQ(ledger().value(key(note(1))), withdrawn("1"));
    EXPECT_FALSE(ledger().contains(key(note(2))));

    center.release();
    // With a token that is cancelled before the start, the apply fails without posting anything.
    CancellationSource already;
    already.cancel();
    EXPECT_TRUE(test::failureAs<CancellationError>(apply({change(note(3), "1")}, receiverA, already.token())));
    EXPECT_TRUE(center.posted().isEmpty());
    // Succeeds only if both cancelled sessions gave up the lock.
    EXPECT_TRUE(apply({}).succeeded());
}

// The entry is written only after the center has accepted the post. Without an entry, the same
// revision can be delivered again later.
TEST_F(Presenter, RefusedPostFailsAndRecordsNothing) {
    center.failShow(QStringLiteral("not allowed"));
    ASSERT_TRUE(apply({change(note(1), "1")}).succeeded() == false);
    EXPECT_TRUE(ledger().isEmpty());
}

// --- Hand-off to a remote presentation ---

TEST_F(Presenter, RemotePresentationTakesItsGroupOnce) {
    QList<NotificationContent> handed;
    // Has to be set before the first apply, because the presenter receives it when it is built.
    remote = std::make_shared<NotificationRemotePresentation>(
        groupOne, NotificationContent{}, [&](NotificationContent content) { handed.append(content); });
    writeLedger({{key(note(1)), available("5")}});

    // Note 1 at revision 5 is already recorded and would normally be skipped. It belongs to the
    // remote's group, so its content is handed over all the same, while the notification in
    // groupTwo takes the usual way through the center.
    ASSERT_TRUE(apply({change(note(1), "5"), change(note(2), "1", groupTwo)}).succeeded());
    ASSERT_EQ(handed.size(), 1);
    EXPECT_FALSE(handed[0].defaultSound); // already presented: silent
    EXPECT_EQ(handed[0].userInfo.value("ombrixNotificationId").toString(), note(1));
    ASSERT_EQ(center.posted().size(), 1);
    EXPECT_EQ(center.posted()[0].content.userInfo.value("ombrixGroupKey").toString(), groupTwo);

    // The handler is taken: the next content of that group is refused, after its entry was saved.
    auto refused = apply({change(note(1), "6")});
    auto failure = test::failureAs<NotificationDeliveryFailure>(refused);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), NotificationDeliveryFailure::Kind::response);
    EXPECT_EQ(handed.size(), 1);
    // Unlike after a refused post to the center, revision 6 is recorded here, because the entry is
    // saved before the hand-off.
    EXPECT_EQ(ledger().value(key(note(1))), available("6"));
}

// --- Badge ---

TEST_F(Presenter, BadgeIsSetAndRecordedUnlessANewerOneIsRecorded) {
    auto badge = [&](const QString &receiver, const QString &revision, qint64 count) {
        return test::run(presenter().applyBadge({receiver, revision, count}, {}));
    };
    // Revision 9 after 10 is ignored but succeeds. The same revision again is applied, unlike with
    // notifications, so the count becomes 4. Revisions compare only within one receiver: receiver
    // B replaces the entry with revision 1 although 10 was recorded for A.
    ASSERT_TRUE(badge(receiverA, "10", 3).succeeded());
    EXPECT_EQ(center.badge(), 3);
    EXPECT_EQ(ledger(), (Ledger{{"$badge", {{"receiver", receiverA}, {"revision", "10"}, {"count", "3"}}}}));

    ASSERT_TRUE(badge(receiverA, "9", 5).succeeded());
    EXPECT_EQ(center.badge(), 3);
    ASSERT_TRUE(badge(receiverA, "10", 4).succeeded());
    EXPECT_EQ(center.badge(), 4);
    ASSERT_TRUE(badge(receiverB, "1", 0).succeeded());
    EXPECT_EQ(center.badge(), 0);
    EXPECT_EQ(ledger().value("$badge"), (LedgerEntry{{"receiver", receiverB}, {"revision", "1"}, {"count", "0"}}));
    ASSERT_TRUE(badge(receiverB, "2", -2).succeeded());
    EXPECT_EQ(ledger().value("$badge").value("count"), QStringLiteral("-2"));

    // The badge is recorded only after the center has accepted it, so a refusal leaves revision 2
    // in the ledger and the update can be repeated.
    center.failBadge(QStringLiteral("refused"));
    EXPECT_TRUE(test::failureAs<PlatformError>(badge(receiverB, "3", 9)));
    EXPECT_EQ(ledger().value("$badge").value("revision"), QStringLiteral("2"));

    center.failBadge({});
    // The recorded badge now belongs to receiver A again, so A's next notification carries its
    // count.
    ASSERT_TRUE(badge(receiverA, "11", 7).succeeded());
    ASSERT_TRUE(apply({change(note(1), "1")}).succeeded());
    EXPECT_EQ(center.posted().last().content.badge, 7);

    // The callback shape the worker takes.
    auto callback = presenter().badgeCallback();
    ASSERT_TRUE(test::run(callback(NotificationBadge{receiverA, "12", 8}, CancellationToken())).succeeded());
    EXPECT_EQ(center.badge(), 8);
}

// --- Clearing ---

TEST_F(Presenter, ClearRemovesOursDeletesEveryReceiversInteractionsAndTheLedger) {
    center.putShown(shownBy("a", receiverA, note(1), QStringLiteral("1")));
    center.putShown(shownBy("b", receiverB, note(2), QStringLiteral("1")));
    // It has no receiver in its user info, which is how clear tells it from delivered
    // notifications.
    NotificationRequest preview;
    preview.identifier = QStringLiteral("ombrix.notifications.local-preview");
    center.putShown(preview);
    NotificationRequest numbered;
    numbered.identifier = QStringLiteral("numbered");
    // The receiver is a number here, not text. The notification is removed all the same, but no
    // interaction group can be derived from it, so it adds nothing to the expected deletions.
    numbered.content.userInfo = {{"ombrixReceiverId", 12345678901234567.0}};
    center.putShown(numbered);
    // Appears in no shown notification. Its interactions can only be found through the ledger key.
    const QString ledgerOnly = QStringLiteral("receiver_CCCCCCCCCCCCCCCC");
    // "short:x" has no usable receiver in front and must not lead to a deletion. The badge entry
    // names receiver A, which the shown notifications supply as well.
    writeLedger({{key(note(4), ledgerOnly), available("1")},
                 {QStringLiteral("short:x"), available("1")},
                 {"$badge", {{"receiver", receiverA}, {"revision", "1"}, {"count", "2"}}}});
    // A badge that is not zero beforehand, so the zero checked below must come from clear.
    ASSERT_TRUE(test::run(center.setBadgeCount(2, {})).succeeded());

    // Clear still succeeds when interactions cannot be deleted. It keeps the ledger then, because
    // its keys are needed to find the receivers on the next attempt.
    interactions.failDeletions(9);
    ASSERT_TRUE(test::run(presenter().clear({})).succeeded());
    ASSERT_EQ(center.delivered().size(), 1);
    EXPECT_EQ(center.delivered()[0].identifier, preview.identifier);
    EXPECT_EQ(center.badge(), 0);
    QStringList groups = interactions.groupDeletions();
    // The order in which the receivers are visited is not part of what is tested.
    groups.sort();
    const QStringList expected{"ombrix.notification-delivery." + receiverA,
                               "ombrix.notification-delivery." + receiverB,
                               "ombrix.notification-delivery." + ledgerOnly};
    EXPECT_EQ(groups, expected);
    EXPECT_TRUE(QFile::exists(ledgerPath())); // a deletion failed: keep the ledger
    EXPECT_EQ(log.count("communication_intent_cleanup_failed"), 3);

    // Once the deletions go through, a second clear removes the ledger too.
    interactions.failDeletions(std::nullopt);
    ASSERT_TRUE(test::run(presenter().clear({})).succeeded());
    EXPECT_FALSE(QFile::exists(ledgerPath()));
}

// Without a ledger location clear does what it can: it closes the shown notifications, ignores the
// refused badge and leaves the interaction store alone, even for the receiver it has just seen.
TEST_F(Presenter, ClearWithoutALedgerLocationStillRemovesNotifications) {
    identity.sharedDataFolder = QStringLiteral("group.missing");
    center.putShown(shownBy("a", receiverA, note(1), QStringLiteral("1")));
    ASSERT_TRUE(test::run(center.setBadgeCount(4, {})).succeeded());
    center.failBadge(QStringLiteral("ignored"));
    ASSERT_TRUE(test::run(presenter().clear({})).succeeded());
    EXPECT_TRUE(center.delivered().isEmpty());
    EXPECT_TRUE(interactions.groupDeletions().isEmpty());

    // Nothing shown, no ledger: still fine.
    identity.sharedDataFolder.reset();
    // The existing presenter was built with the unusable group; a new one is needed for the
    // changed identity.
    made.reset();
    center.failBadge({});
    ASSERT_TRUE(test::run(presenter().clear({})).succeeded());
    EXPECT_EQ(center.badge(), 0);
}

// --- Saves on the writer thread ---

TEST_F(Presenter, WithAWriterSavesLandInOrderAndAnotherProgramsLedgerIsRead) {
    // Declared before the presenter, so the presenter is destroyed first and never holds a pointer
    // to a writer that is gone.
    FileWriter writer;
    NotificationDeliveryPresenter threaded(center, interactions, identity, data.path(), nullptr, &writer);
    const auto applyThreaded = [&](QList<NotificationDeliveryChange> changes) {
        return test::run(threaded.apply(receiverA, std::move(changes), {})).succeeded();
    };
    // Note 1 is saved twice in this batch. If the saves landed out of order, the file would end
    // with revision 1.
    ASSERT_TRUE(applyThreaded({change(note(1), "1"), change(note(2), "1", groupTwo), change(note(1), "2")}));
    EXPECT_EQ(ledger(), (Ledger{{key(note(1)), available("2")}, {key(note(2)), available("1")}}));

    // Another program rewrites the ledger, to the same size: its entry counts.
    writeLedger({{key(note(1)), available("7")}, {key(note(2)), available("1")}});
    // Revision 5 is newer than the 2 this presenter wrote itself, but older than the 7 now in the
    // file. The number of posts staying at three proves that the file was read again, and the
    // equal size that a size check alone is not enough to notice the change.
    ASSERT_TRUE(applyThreaded({change(note(1), "5")}));
    EXPECT_EQ(center.posted().size(), 3);

    ASSERT_TRUE(applyThreaded({change(note(1), "8"), withdrawal(note(2), "1")}));
    ASSERT_TRUE(test::run(threaded.applyBadge({receiverA, "1", 4}, {})).succeeded());
    EXPECT_EQ(ledger(), (Ledger{{key(note(1)), available("8")},
                                {key(note(2)), withdrawn("1")},
                                {ledger::badgeKey, {{"receiver", receiverA}, {"revision", "1"}, {"count", "4"}}}}));
    EXPECT_EQ(modeOf(ledgerPath()), 0600);
}

// Cancelling returns to the caller at once, but a queued save cannot be called back. If the lock
// were released before that save lands, another session could read the old ledger and have its own
// entries overwritten.
TEST_F(Presenter, CancelledApplyHoldsTheLockUntilItsSaveHasLanded) {
    FileWriter writer;
    NotificationDeliveryPresenter threaded(center, interactions, identity, data.path(), nullptr, &writer);
    CancellationSource source;
    center.holdShows();
    auto running = threaded.apply(receiverA, {change(note(1), "1"), change(note(2), "1")}, source.token());
    ASSERT_TRUE(test::spinUntil([&] { return center.heldShows() == 1; }));
    // The writer is busy until released: the first change's save waits behind it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Occupies the writer with a task that ends only when the promise is fulfilled. It has to be
    // queued before center.release(), or the save would run ahead of it.
    writer.run([released] { released.wait(); });
    center.release();
    ASSERT_TRUE(test::spinUntil([&] { return center.posted().size() == 1; }));
    // The post is visible before the save has been queued. This pause lets the apply get as far as
    // waiting for the writer, so that the cancellation meets it there.
    test::spin(50ms);
    source.cancel();
    // Must finish within two seconds while the writer is still blocked, so the cancelled apply
    // does not wait for its save.
    EXPECT_TRUE(test::failureAs<CancellationError>(test::run(std::move(running), 2s)));

    // The save is still queued: the lock is still held.
    const int descriptor = ::open(QFile::encodeName(lockPath()).constData(), O_RDWR);
    ASSERT_GE(descriptor, 0);
    // A lock taken through flock belongs to the open file description, so this separate open
    // conflicts with the presenter's lock even within one process.
    EXPECT_NE(::flock(descriptor, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(QFile::exists(ledgerPath()));

    release.set_value();
    // Succeeds once the save has landed and the lock is free. The test then holds the lock itself
    // and must close the descriptor before the next apply.
    ASSERT_TRUE(test::spinUntil([&] { return ::flock(descriptor, LOCK_EX | LOCK_NB) == 0; }));
    ::close(descriptor);
    EXPECT_EQ(ledger(), (Ledger{{key(note(1)), available("1")}}));
    // The next session waits for nothing and goes on from the saved ledger.
    ASSERT_TRUE(test::run(threaded.apply(receiverA, {change(note(1), "1"), change(note(2), "1")}, {})).succeeded());
    // Note 1 was posted and saved before the cancellation, so it is skipped now. Only note 2 is
    // added, which makes two posts in all.
    EXPECT_EQ(center.posted().size(), 2);
}
