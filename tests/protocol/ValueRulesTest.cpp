#include "protocol/ValueRules.h"

#include "protocol/Json.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>

using namespace ombrix;

namespace {

QString repeat(QChar c, int count) { return QString(count, c); }

// An unpaired surrogate, as Qt's JSON reader makes it from "\ud800".
const QString loneSurrogate = QString(QChar(0xd800));

const QString groupKey = repeat(u'a', 64);
const QString canonicalSender = QStringLiteral("ombrix_sender_") + repeat(u'0', 63) + u'f';
const QString someID = QStringLiteral("abcdefghijklmnop"); // 16 characters

QJsonObject senderObject(const QJsonValue &displayName) {
    return QJsonObject{{"schema", "notification_sender.v1"},
                       {"canonicalId", canonicalSender},
                       {"displayName", displayName}};
}

QJsonObject communicationTarget() {
    return QJsonObject{{"kind", "communication"},
                       {"communicationId", someID},
                       {"channelThreadId", QStringLiteral("thread_0123456789")}};
}

QJsonObject availableChange() {
    QJsonObject attention{{"policyVersion", "notification-attention.v1"}, {"groupKey", groupKey}, {"audible", true}};
    QJsonObject presentation{{"title", "Hello"}, {"body", "Body text"}, {"target", communicationTarget()},
                             {"attention", attention}};
    return QJsonObject{{"notificationId", QStringLiteral("notification_00001")},
                       {"notificationRevision", "12"},
                       {"state", "available"},
                       {"presentation", presentation}};
}

// Replaces the member at a path of object members ("presentation/attention/groupKey");
// an undefined value removes it.
QJsonObject with(QJsonObject object, const QStringList &path, const QJsonValue &value) {
    if (path.size() == 1) {
        if (value.isUndefined())
            object.remove(path.first());
        else
            object.insert(path.first(), value);
        return object;
    }
    object.insert(path.first(), with(object.value(path.first()).toObject(), path.mid(1), value));
    return object;
}

bool refused(const std::function<void()> &parse) {
    try {
        parse();
    } catch (const NotificationDeliveryFailure &failure) {
        return failure.kind() == NotificationDeliveryFailure::Kind::response;
    }
    return false;
}

} // namespace

TEST(ValueRules, IdentifierAndProof) {
    struct Case { QString value; bool identifier; bool proof; };
    const Case cases[] = {
        {repeat(u'a', 15), false, false},
        {repeat(u'a', 16), true, false},
        {repeat(u'Z', 128), true, false},
        {repeat(u'a', 129), false, false},
        {QStringLiteral("abc-DEF_0123456789"), true, false},
        {QStringLiteral("abcdefghijklmnop.q"), false, false},
        {QStringLiteral("abcdefghijklmnop q"), false, false},
        {QStringLiteral("abcdefghijklmnopé"), false, false},
        {QStringLiteral("abcdefghijklmnop\n"), false, false},
        {repeat(u'a', 42), true, false},
        {repeat(u'-', 43), true, true},
        {repeat(u'a', 44), true, false},
        {repeat(u'a', 42) + u'=', false, false},
        {repeat(u'a', 42) + u'\n', false, false},
        {QString(), false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(rules::identifier(c.value), c.identifier) << "length " << c.value.size();
        EXPECT_EQ(rules::proof(c.value), c.proof) << "length " << c.value.size();
    }
}

TEST(ValueRules, AuthorizationRevisionAndNewer) {
    struct Case { const char *candidate; const char *current; bool accepted; };
    const Case cases[] = {
        {"10", "9", true},
        {"9", "10", false},
        {"7", "7", true},
        {"0", "0", true},
        {"07", "5", false},
        {"8", "05", false},
        {"123456789012345678901", "1", false}, // 21 digits
        {"99999999999999999999", "18446744073709551616", true}, // 20 digits, beyond 64 bits
        {"18446744073709551616", "99999999999999999999", false},
        {"", "0", false},
        {"1 ", "0", false},
        {"-1", "0", false},
        {"١", "0", false}, // a non-ASCII digit
    };
    for (const auto &c : cases) {
        EXPECT_EQ(rules::acceptsAuthorizationRevision(QString::fromUtf8(c.candidate), QString::fromUtf8(c.current)),
                  c.accepted)
            << c.candidate << " after " << c.current;
    }

    EXPECT_TRUE(rules::newer("10", "9"));
    EXPECT_FALSE(rules::newer("9", "9"));
    EXPECT_FALSE(rules::newer("123", "124"));
    EXPECT_TRUE(rules::newer("124", "123"));
    EXPECT_FALSE(rules::newer("99", "100"));
}

TEST(ValueRules, InternetDateTime) {
    struct Case { const char *text; std::optional<double> seconds; };
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0.0},
        {"2026-03-01T12:30:45Z", 1772368245.0},
        {"2026-03-01T12:30:45.250Z", 1772368245.25},
        {"2026-03-01T12:30:45.5+01:00", 1772368245.5 - 3600},
        {"2026-03-01T12:30:45-02:30", 1772368245.0 + 9000},
        {"2024-02-29T00:00:00Z", 1709164800.0},
        {"2026-03-01", std::nullopt},
        {"2026-03-01T12:30:45", std::nullopt},
        {"2026-03-01T12:30Z", std::nullopt},
        {"2026-03-01 12:30:45Z", std::nullopt},
        {"2026-03-01T12:30:45.Z", std::nullopt},
        {"2026-03-01T12:30:45Z\n", std::nullopt},
        {" 2026-03-01T12:30:45Z", std::nullopt},
        {"2025-02-29T00:00:00Z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-04-31T00:00:00Z", std::nullopt},
        {"2026-03-01T24:00:00Z", std::nullopt},
        {"2026-03-01T23:60:00Z", std::nullopt},
        {"2026-03-01T23:59:60Z", std::nullopt},
        {"2026-03-01T23:59:00+24:00", std::nullopt},
        {"2026-03-01T23:59:00+0100", std::nullopt},
        {"2026-03-01T23:59:00z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) {
        const auto result = rules::date(QString::fromUtf8(c.text));
        ASSERT_EQ(result.has_value(), c.seconds.has_value()) << c.text;
        if (c.seconds) {
            EXPECT_DOUBLE_EQ(*result, *c.seconds) << c.text;
        }
    }
}

TEST(ValueRules, SafeSenderName) {
    struct Case { QString name; bool kept; };
    const Case cases[] = {
        {QStringLiteral("Ada Lovelace"), true},
        {QStringLiteral(" Ada "), true},
        {QStringLiteral("Ada (work)"), true},
        {QStringLiteral("Team 42"), true},
        {QStringLiteral("Zoë Ångström"), true},
        {QStringLiteral("Room 1234"), true}, // four digits are not a telephone run
        {repeat(u'x', 90), true},
        {repeat(QChar(0x00e9), 90), true},
        {QStringLiteral("   "), false},
        {QStringLiteral("\u3000\u2003"), false}, // Unicode spaces only
        {QString(), false},
        {repeat(u'x', 91), false},
        {QStringLiteral("ada@example.com"), false},
        {QStringLiteral("Call 555-1234 now"), false},
        {QStringLiteral("+1 (555) 123"), false},
        {QStringLiteral("12"), false},
        {QStringLiteral("+"), true}, // a plus sign alone is no number
        {QStringLiteral("TEL:5551234"), false},
        {QStringLiteral("see HTTPS://x"), false},
        {QStringLiteral("Sms: hello"), false},
        {QStringLiteral("mailto:ada"), false},
        {QStringLiteral("Ada \u0665\u0665\u0665\u0665\u0665"), false}, // Arabic-Indic digits
        {QStringLiteral("Ada 12\u00a034\u00a05"), false},                  // no-break spaces inside
        {QStringLiteral("Ada\u202eevil"), false},
        {QStringLiteral("Ada\u2066x"), false},
        {QStringLiteral("Ada\tLovelace"), false},
        {QStringLiteral("Ada\u0085"), false},
        {QStringLiteral("Ada\x7f"), false},
        {QStringLiteral("Ada\n"), false},
        // Text the pattern cannot read is refused, never passed.
        {QStringLiteral("ada@example.com ") + loneSurrogate, false},
        {QStringLiteral("tel:5551234") + loneSurrogate, false},
        {QStringLiteral("Ada ") + loneSurrogate, false},
        {loneSurrogate + QStringLiteral("Ada"), false},
        // Invisible format characters and compatibility forms hide nothing.
        {QStringLiteral("ada\u200b@example.com"), false},
        {QStringLiteral("tel\u200b:5551234"), false},
        {QStringLiteral("Call 555\u200b1234"), false},
        {QStringLiteral("Call 5\u00ad5\u00ad5\u00ad1\u00ad2"), false},
        {QStringLiteral("ada\uff20example.com"), false},              // fullwidth at-sign
        {QStringLiteral("\uff54\uff45\uff4c:5551234"), false},       // fullwidth "tel"
        {QStringLiteral("Call \uff15\uff15\uff15\uff11\uff12"), false}, // fullwidth digits
        {QStringLiteral("\u200b\u2060"), false},                     // blank behind format characters
        // Direction marks reorder nothing: ordinary in Hebrew, Arabic and Persian names.
        {QStringLiteral("Ada\u200fx"), true},
        {QStringLiteral("\u05d3\u05e0\u05d4 \u05db\u05d4\u05df\u200f"), true},
        {QStringLiteral("\u200eAda"), true},
        {QStringLiteral("\u0645\u0631\u064a\u0645\u061c"), true},
        {QStringLiteral("\u200f\u200e\u061c"), false},                  // blank behind the marks
        {QStringLiteral("ada\u200f@example.com"), false},              // nor do they hide contact details
        {QStringLiteral("Call 555\u200e1234"), false},
        {QStringLiteral("\U0001F469\u200d\U0001F4BB Team"), true},  // a joiner in an emoji stays
    };
    for (const auto &c : cases) {
        const auto result = rules::safeSenderName(c.name);
        EXPECT_EQ(result.has_value(), c.kept) << "case of length " << c.name.size();
        if (result) {
            EXPECT_EQ(*result, c.name);
        }
    }
    EXPECT_FALSE(rules::safeSenderName(std::nullopt));

    // 90 code points that are 180 UTF-16 units are still within the limit.
    QString astral;
    for (int i = 0; i < 90; ++i)
        astral += QString::fromUcs4(U"\U0001F600");
    EXPECT_TRUE(rules::safeSenderName(astral));
    EXPECT_FALSE(rules::safeSenderName(astral + u'x'));
}

TEST(ValueRules, Sender) {
    EXPECT_FALSE(rules::sender(QJsonValue(QJsonValue::Undefined)));
    EXPECT_FALSE(rules::sender(QJsonValue(QJsonValue::Null)));

    const auto named = rules::sender(senderObject("Ada"));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->canonicalID, canonicalSender);
    EXPECT_EQ(named->displayName, QStringLiteral("Ada"));

    const auto unnamed = rules::sender(senderObject(QJsonValue::Null));
    ASSERT_TRUE(unnamed);
    EXPECT_FALSE(unnamed->displayName);

    // An unsafe name is dropped, not refused.
    const auto telephone = rules::sender(senderObject("+1 555 123 4567"));
    ASSERT_TRUE(telephone);
    EXPECT_FALSE(telephone->displayName);
    EXPECT_FALSE(rules::sender(senderObject("   "))->displayName);
    EXPECT_EQ(rules::sender(senderObject(repeat(u'x', 90)))->displayName, repeat(u'x', 90));
    EXPECT_FALSE(rules::sender(senderObject(repeat(u'x', 91)))->displayName);
    // So is one that is not whole text (an unpaired surrogate).
    const auto unpaired = rules::sender(senderObject(QStringLiteral("Ada") + loneSurrogate));
    ASSERT_TRUE(unpaired);
    EXPECT_FALSE(unpaired->displayName);

    struct Case { const char *why; QJsonValue value; };
    const Case refusals[] = {
        {"not an object", QJsonValue("Ada")},
        {"an array", QJsonArray{}},
        {"missing name", with(senderObject("Ada"), {"displayName"}, QJsonValue::Undefined)},
        {"extra member", with(senderObject("Ada"), {"avatar"}, "x")},
        {"wrong schema", with(senderObject("Ada"), {"schema"}, "notification_sender.v2")},
        {"schema not text", with(senderObject("Ada"), {"schema"}, 1)},
        {"upper-case id", with(senderObject("Ada"), {"canonicalId"}, canonicalSender.toUpper())},
        {"short id", with(senderObject("Ada"), {"canonicalId"}, canonicalSender.chopped(1))},
        {"id without prefix", with(senderObject("Ada"), {"canonicalId"}, repeat(u'a', 64))},
        {"name not text", senderObject(42)},
    };
    for (const auto &c : refusals)
        EXPECT_TRUE(refused([&] { rules::sender(c.value); })) << c.why;
}

TEST(ValueRules, AvailableChange) {
    const auto change = rules::change(availableChange());
    EXPECT_EQ(change.notificationID, QStringLiteral("notification_00001"));
    EXPECT_EQ(change.revision, QStringLiteral("12"));
    EXPECT_FALSE(change.withdrawn);
    EXPECT_EQ(change.title, QStringLiteral("Hello"));
    EXPECT_EQ(change.body, QStringLiteral("Body text"));
    EXPECT_EQ(change.groupKey, groupKey);
    EXPECT_TRUE(change.audible);
    EXPECT_EQ(change.target, (QMap<QString, QString>{{"kind", "communication"},
                                                     {"communicationId", someID},
                                                     {"channelThreadId", "thread_0123456789"}}));
    EXPECT_FALSE(change.sender);

    const auto withSender = rules::change(with(availableChange(), {"presentation", "sender"}, senderObject("Ada")));
    ASSERT_TRUE(withSender.sender);
    EXPECT_EQ(withSender.sender->displayName, QStringLiteral("Ada"));
    EXPECT_FALSE(rules::change(with(availableChange(), {"presentation", "sender"}, QJsonValue::Null)).sender);
}

TEST(ValueRules, WithdrawnChange) {
    auto object = with(availableChange(), {"state"}, "withdrawn");
    object = with(object, {"presentation"}, QJsonValue::Null);
    const auto change = rules::change(object);
    NotificationDeliveryChange expected;
    expected.notificationID = QStringLiteral("notification_00001");
    expected.revision = QStringLiteral("12");
    expected.withdrawn = true;
    EXPECT_EQ(change, expected);
}

TEST(ValueRules, ChangesThatAreAccepted) {
    struct Case { const char *why; QJsonObject object; };
    const Case cases[] = {
        {"empty body", with(availableChange(), {"presentation", "body"}, "")},
        {"body of 320", with(availableChange(), {"presentation", "body"}, repeat(u'b', 320))},
        {"title of 120", with(availableChange(), {"presentation", "title"}, repeat(u't', 120))},
        {"title of spaces", with(availableChange(), {"presentation", "title"}, " ")},
        {"revision of 40", with(availableChange(), {"notificationRevision"}, "1" + repeat(u'0', 39))},
        {"internal chat target",
         with(availableChange(), {"presentation", "target"},
              QJsonObject{{"kind", "internal_chat"}, {"internalChatThreadId", someID},
                          {"internalChatMessageId", someID}})},
        {"channel thread target",
         with(availableChange(), {"presentation", "target"},
              QJsonObject{{"kind", "channel_thread"}, {"channelThreadId", someID},
                          {"contactConversationId", someID}})},
        {"sender with unsafe name", with(availableChange(), {"presentation", "sender"}, senderObject("a@b"))},
    };
    for (const auto &c : cases)
        EXPECT_NO_THROW(rules::change(c.object)) << c.why;
}

TEST(ValueRules, TextsOfAnyLengthAreKeptWholeAndALongNameIsDropped) {
    // 13 family emoji: 13 characters to a person, 91 code points.
    const QString families = QString::fromUcs4(U"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466").repeated(13);
    ASSERT_EQ(json::codePoints(families), 91);
    // 91 accented letters, 31 of them written with a combining accent: 122 code points.
    const QString accented = QString(60, QChar(0x00e9)) + QStringLiteral("e\u0301").repeated(31);
    ASSERT_EQ(json::codePoints(accented), 122);
    struct Case {
        const char *why;
        QString title, body;
    };
    const Case cases[] = {
        {"empty title", "", "Body text"},
        {"title of 121", repeat(u't', 121), "Body text"},
        {"accented title of 122", accented, "Body text"},
        {"body of 321", "Hello", repeat(u'b', 321)},
        {"title and body of 100000", repeat(u't', 100000), repeat(u'b', 100000)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        auto object = with(availableChange(), {"presentation", "title"}, c.title);
        object = with(object, {"presentation", "body"}, c.body);
        const auto change = rules::change(object);
        EXPECT_EQ(change.title, c.title);
        EXPECT_EQ(change.body, c.body);
    }

    // A name over 90 code points is dropped as an unsafe one is; the change stands.
    for (const QString &name : {repeat(u'x', 91), families, repeat(u'x', 100000)}) {
        const auto change = rules::change(with(availableChange(), {"presentation", "sender"}, senderObject(name)));
        ASSERT_TRUE(change.sender);
        EXPECT_EQ(change.sender->canonicalID, canonicalSender);
        EXPECT_FALSE(change.sender->displayName) << name.size();
    }
}

TEST(ValueRules, ChangesThatAreRefused) {
    const auto change = availableChange();
    auto withdrawnWithPresentation = with(change, {"state"}, "withdrawn");
    struct Case { const char *why; QJsonObject object; };
    const Case cases[] = {
        {"extra member", with(change, {"extra"}, 1)},
        {"missing presentation", with(change, {"presentation"}, QJsonValue::Undefined)},
        {"short identifier", with(change, {"notificationId"}, repeat(u'a', 15))},
        {"identifier not text", with(change, {"notificationId"}, 12345678901234567.0)},
        {"revision zero", with(change, {"notificationRevision"}, "0")},
        {"revision with leading zero", with(change, {"notificationRevision"}, "012")},
        {"revision of 41", with(change, {"notificationRevision"}, "1" + repeat(u'0', 40))},
        {"revision as number", with(change, {"notificationRevision"}, 12)},
        {"unknown state", with(change, {"state"}, "deleted")},
        {"state not text", with(change, {"state"}, true)},
        {"withdrawn with presentation", withdrawnWithPresentation},
        {"available without presentation", with(change, {"presentation"}, QJsonValue::Null)},
        {"presentation not object", with(change, {"presentation"}, "x")},
        {"presentation extra member", with(change, {"presentation", "icon"}, "x")},
        {"presentation missing body", with(change, {"presentation", "body"}, QJsonValue::Undefined)},
        {"sender not object", with(change, {"presentation", "sender"}, "Ada")},
        {"title not text", with(change, {"presentation", "title"}, 1)},
        {"title null", with(change, {"presentation", "title"}, QJsonValue::Null)},
        {"body null", with(change, {"presentation", "body"}, QJsonValue::Null)},
        {"target not object", with(change, {"presentation", "target"}, "x")},
        {"target value not text", with(change, {"presentation", "target", "communicationId"}, 1)},
        {"target missing kind", with(change, {"presentation", "target", "kind"}, QJsonValue::Undefined)},
        {"target unknown kind", with(change, {"presentation", "target", "kind"}, "email")},
        {"target extra member", with(change, {"presentation", "target", "messageId"}, someID)},
        {"target member of other kind",
         with(change, {"presentation", "target"},
              QJsonObject{{"kind", "channel_thread"}, {"channelThreadId", someID}, {"communicationId", someID}})},
        {"target short identifier", with(change, {"presentation", "target", "communicationId"}, repeat(u'a', 15))},
        {"attention extra member", with(change, {"presentation", "attention", "badge"}, 1)},
        {"attention wrong policy", with(change, {"presentation", "attention", "policyVersion"}, "v2")},
        {"group key upper case", with(change, {"presentation", "attention", "groupKey"}, groupKey.toUpper())},
        {"group key short", with(change, {"presentation", "attention", "groupKey"}, repeat(u'a', 63))},
        {"audible as number", with(change, {"presentation", "attention", "audible"}, 1)},
    };
    for (const auto &c : cases)
        EXPECT_TRUE(refused([&] { rules::change(c.object); })) << c.why;
}

TEST(ValueRules, EscapedUnpairedSurrogatesInEachMemberKind) {
    // A change as a service that writes raw UTF-8 sends it, read as answers are;
    // each case rewrites one piece of it.
    const QByteArray base =
        R"({"notificationId":"notification_00001","notificationRevision":"12","state":"available",)"
        R"("presentation":{"title":"Hello","body":"Body text","target":{"kind":"communication",)"
        R"("communicationId":"abcdefghijklmnop","channelThreadId":"thread_0123456789"},)"
        R"("attention":{"policyVersion":"notification-attention.v1","groupKey":")"
        + groupKey.toUtf8() + R"(","audible":true},"sender":{"schema":"notification_sender.v1",)"
        R"("canonicalId":")" + canonicalSender.toUtf8() + R"(","displayName":"Ada"}}})";
    const QString replacement(QChar::ReplacementCharacter);
    struct Case {
        const char *why;
        QByteArray from, to;
        // What the change shows; nothing: the change is refused.
        std::optional<QString> title, body, name;
    };
    const QString hello = QStringLiteral("Hello"), body = QStringLiteral("Body text"), ada = QStringLiteral("Ada");
    const Case cases[] = {
        // People's texts: a title or body is mended, a name dropped.
        {"in a title", R"("Hello")", R"("Hel\ud800lo")", "Hel" + replacement + "lo", body, ada},
        {"a title of one", R"("Hello")", R"("\udc00")", replacement, body, ada},
        {"a title of 120 with one", R"("Hello")", "\"" + QByteArray(119, 't') + R"(\ud800")",
         repeat(u't', 119) + replacement, body, ada},
        {"in a body, at both ends", R"("Body text")", R"("\ud800Body text\udc00")", hello,
         replacement + body + replacement, ada},
        {"after a whole pair", R"("Body text")", R"("\ud83d\ude00\ud83d")", hello,
         QString::fromUcs4(U"\U0001F600") + replacement, ada},
        {"a body of 320", R"("Body text")", "\"" + QByteArray("\\udc00").repeated(320) + "\"", hello,
         QString(320, QChar::ReplacementCharacter), ada},
        {"in a display name", R"("Ada")", R"("Ada\ud800")", hello, body, std::nullopt},
        {"a display name of one", R"("Ada")", R"("\udfff")", hello, body, std::nullopt},
        // With a raw U+FEFF beside it, the mark is read as sent.
        {"a raw U+FEFF and one in a title", R"("Hello")", "\"\xef\xbb\xbf\\ud800Hello\"",
         QStringLiteral("\ufeff") + replacement + hello, body, ada},
        // At any length; a name over 90 code points is dropped.
        {"a title of 121 with one", R"("Hello")", "\"" + QByteArray(120, 't') + R"(\ud800")",
         repeat(u't', 120) + replacement, body, ada},
        {"a body of 321", R"("Body text")", "\"" + QByteArray("\\udc00").repeated(321) + "\"", hello,
         QString(321, QChar::ReplacementCharacter), ada},
        {"a display name of 91", R"("Ada")", "\"" + QByteArray(90, 'a') + R"(\ud800")", hello, body, std::nullopt},
        // Identifiers, revisions, schemas, fixed texts and member names are refused.
        {"in the identifier", "notification_00001", R"(notification_00001\ud800)", {}, {}, {}},
        {"in the revision", R"("12")", R"("12\ud800")", {}, {}, {}},
        {"in the state", R"("available")", R"("available\ud800")", {}, {}, {}},
        {"in the sender's schema", "notification_sender.v1", R"(notification_sender.v1\ud800)", {}, {}, {}},
        {"in the sender's identifier", canonicalSender.toUtf8(), canonicalSender.toUtf8() + R"(\ud800)", {}, {}, {}},
        {"in the target's kind", R"("communication")", R"("communication\ud800")", {}, {}, {}},
        {"in a target identifier", "thread_0123456789", R"(thread_0123456789\udc00)", {}, {}, {}},
        {"in the attention policy", "notification-attention.v1", R"(notification-attention.v1\ud800)", {}, {}, {}},
        {"in the group key", groupKey.toUtf8(), groupKey.toUtf8() + R"(\ud800)", {}, {}, {}},
        {"in a change's member name", R"("notificationId")", R"("notificationId\ud800")", {}, {}, {}},
        {"in the title's member name", R"("title")", R"("title\ud800")", {}, {}, {}},
        {"in a target member name", R"("communicationId")", R"("communicationId\ud800")", {}, {}, {}},
        {"in the display name's member name", R"("displayName")", R"("displayName\ud800")", {}, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        QByteArray text = base;
        const auto at = text.indexOf(c.from);
        ASSERT_GE(at, 0);
        text.replace(at, c.from.size(), c.to);
        const auto object = json::readObject(text, json::From::service);
        ASSERT_TRUE(object);
        if (!c.title) {
            EXPECT_TRUE(refused([&] { rules::change(*object); }));
            continue;
        }
        const auto change = rules::change(*object);
        EXPECT_EQ(change.title, *c.title);
        EXPECT_EQ(change.body, *c.body);
        ASSERT_TRUE(change.sender);
        EXPECT_EQ(change.sender->displayName, c.name);
        EXPECT_TRUE(change.title.isValidUtf16() && change.body.isValidUtf16());
    }
}
