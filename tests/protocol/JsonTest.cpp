#include "core/Errors.h"
#include "protocol/Json.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>

using namespace ombrix;

namespace {

constexpr auto service = json::From::service;
constexpr auto storage = json::From::storage;

// The UTF-8 form of U+FEFF, as a service that writes raw UTF-8 sends it.
const QByteArray mark("\xef\xbb\xbf");

QString units(std::initializer_list<char16_t> list) {
    QString text;
    for (const char16_t unit : list)
        text.append(QChar(unit));
    return text;
}

} // namespace

TEST(Json, OnlyObjectsAndArraysAtTopLevel) {
    for (const auto from : {service, storage}) {
        for (const char *text : {"\"x\"", "1", "null", "true", "", " ", "{} x", "{\"a\":\"\xff\"}"})
            EXPECT_THROW(json::read(text, from), JsonReadError) << text;
        EXPECT_TRUE(json::read("{}", from).isObject());
        EXPECT_TRUE(json::read(" [1] ", from).isArray());
        EXPECT_FALSE(json::readObject("[]", from));
    }
}

TEST(Json, BytesThatAreNotUtf8AreRefusedNeverReplaced) {
    const char *refused[] = {
        "{\"a\":\"\xff\"}",             // never a UTF-8 byte
        "{\"a\":\"\x80\"}",             // a lone continuation byte
        "{\"a\":\"\xc3\"}",             // a sequence cut short
        "{\"a\":\"\xc0\xaf\"}",         // an overlong form
        "{\"a\":\"\xed\xa0\x80\"}",     // a surrogate encoded in UTF-8
        "{\"a\":\"\xf4\x90\x80\x80\"}", // beyond U+10FFFF
        "{\"a\":\"\xef\xbb\"}",         // U+FEFF cut short
        "{\"a\":\"\xe0\xef\xbb\xbf\"}", // a sequence cut short by a U+FEFF
    };
    for (const auto from : {service, storage}) {
        for (const char *text : refused)
            EXPECT_THROW(json::read(text, from), JsonReadError) << text;
    }
}

TEST(Json, RawByteOrderMarkIsReadAsWrittenInStringsOnly) {
    struct Case {
        const char *why;
        QByteArray text;
        std::optional<QJsonObject> read; // nullopt: refused
    };
    const QString feff = units({0xfeff});
    const Case cases[] = {
        {"at a value's start", "{\"a\":\"" + mark + "Pasted from a document\"}",
         QJsonObject{{"a", feff + "Pasted from a document"}}},
        {"in a value's middle and at its end", "{\"a\":\"x" + mark + "y" + mark + "\"}",
         QJsonObject{{"a", "x" + feff + "y" + feff}}},
        {"the whole value", "{\"a\":\"" + mark + "\"}", QJsonObject{{"a", feff}}},
        {"two at a value's start", "{\"a\":\"" + mark + mark + "\"}", QJsonObject{{"a", feff + feff}}},
        {"at a member name's start", "{\"" + mark + "a\":1}", QJsonObject{{feff + "a", 1}}},
        {"in a member name's middle and at its end", "{\"a" + mark + "b" + mark + "\":1}",
         QJsonObject{{"a" + feff + "b" + feff, 1}}},
        {"deep inside", "{\"a\":[{\"b\":[\"" + mark + "\"]}]}",
         QJsonObject{{"a", QJsonArray{QJsonObject{{"b", QJsonArray{feff}}}}}}},
        {"after escapes", "{\"a\":\"\\\"\\\\" + mark + "\"}", QJsonObject{{"a", "\"\\" + feff}}},
        {"beside its escape", "{\"a\":\"\\ufeff" + mark + "\"}", QJsonObject{{"a", feff + feff}}},
        {"before the document", mark + "{\"a\":\"x\"}", QJsonObject{{"a", "x"}}},
        // A rewrite of the bytes must not make these valid.
        {"after a backslash", "{\"a\":\"\\" + mark + "\"}", std::nullopt},
        {"before the document, twice", mark + mark + "{}", std::nullopt},
        {"after white space before the document", " " + mark + "{}", std::nullopt},
        {"between members", "{\"a\":1," + mark + "\"b\":2}", std::nullopt},
        {"before a value", "{\"a\":" + mark + "\"x\"}", std::nullopt},
        {"after the document", "{}" + mark, std::nullopt},
        {"in an unterminated string", "{\"a\":\"" + mark, std::nullopt},
    };
    for (const auto from : {service, storage}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.why);
            if (!c.read) {
                EXPECT_THROW(json::read(c.text, from), JsonReadError);
                continue;
            }
            const auto object = json::readObject(c.text, from);
            EXPECT_EQ(object, c.read);
            // Written escaped, it reads back the same.
            if (object) {
                EXPECT_EQ(json::readObject(json::write(*object), from), object);
            }
        }
    }
}

TEST(Json, LoneSurrogateEscapesAreReadFromTheServiceAndRefusedFromStorage) {
    struct Case {
        const char *text;
        QJsonValue read; // from the service
    };
    const Case cases[] = {
        {"{\"a\":\"\\ud800\"}", QJsonObject{{"a", units({0xd800})}}},             // an unpaired high surrogate
        {"{\"a\":\"x\\udc00\"}", QJsonObject{{"a", units({'x', 0xdc00})}}},        // an unpaired low surrogate
        {"{\"a\":\"\\udc00\\ud800\"}", QJsonObject{{"a", units({0xdc00, 0xd800})}}}, // a pair in the wrong order
        {"{\"\\ud800\":\"x\"}", QJsonObject{{units({0xd800}), "x"}}},              // in a member name
        {"[[{\"a\":[\"\\ud800\"]}]]", QJsonArray{QJsonArray{QJsonObject{{"a", QJsonArray{units({0xd800})}}}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_THROW(json::read(c.text, storage), JsonReadError);
        const auto document = json::read(c.text, service);
        EXPECT_EQ(document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array()), c.read);
    }

    // A whole pair is whole text from anywhere, and a round trip keeps it.
    for (const auto from : {service, storage}) {
        const auto pair = json::readObject(R"({"a":"\ud83d\ude00","b":"\u00e9"})", from);
        ASSERT_TRUE(pair);
        EXPECT_EQ(pair->value("a").toString(), QString::fromUcs4(U"\U0001F600"));
        EXPECT_EQ(json::readObject(json::write(*pair), from), pair);
    }

    // U+FEFF is read from its escape and written escaped, so it survives a round trip.
    const auto escaped = json::readObject(R"({"a":"\ufeffAda"})", storage);
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->value("a").toString(), QStringLiteral("\ufeffAda"));
    EXPECT_EQ(json::write(*escaped), QByteArray(R"({"a":"\ufeffAda"})"));
}

TEST(Json, RepeatedMemberNameKeepsTheLastValue) {
    // Qt's reader folds a repeated name into one member; the exact member-name checks
    // therefore see one member, holding the last value written.
    const auto object = json::readObject(R"({"a":"first","a":"last"})", json::From::service);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->size(), 1);
    EXPECT_EQ(object->value("a").toString(), QStringLiteral("last"));
}

TEST(Json, CodePointsCountSurrogatePairsOnce) {
    EXPECT_EQ(json::codePoints(QString()), 0);
    EXPECT_EQ(json::codePoints(QStringLiteral("é")), 1);
    EXPECT_EQ(json::codePoints(QString::fromUcs4(U"a\U0001F600b")), 3);
}

TEST(Json, HasExactlyWantsTheSameNamesNotJustAsMany) {
    const QJsonObject two{{"a", 1}, {"b", QJsonValue::Null}};
    EXPECT_TRUE(json::hasExactly(two, {"a", "b"}));
    EXPECT_TRUE(json::hasExactly(two, {"b", "a"}));
    EXPECT_FALSE(json::hasExactly(two, {"a", "c"})); // as many members, another name
    EXPECT_FALSE(json::hasExactly(two, {"a"}));
    EXPECT_FALSE(json::hasExactly(two, {"a", "b", "c"}));
    EXPECT_TRUE(json::hasExactly(QJsonObject(), {}));
}
