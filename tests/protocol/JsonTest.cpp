#include "core/Errors.h"
#include "protocol/Json.h"

#include <gtest/gtest.h>

using namespace ombrix;

TEST(Json, OnlyObjectsAndArraysAtTopLevel) {
    for (const char *text : {"\"x\"", "1", "null", "true", "", " ", "{} x", "{\"a\":\"\xff\"}"})
        EXPECT_THROW(json::read(text), JsonReadError) << text;
    EXPECT_TRUE(json::read("{}").isObject());
    EXPECT_TRUE(json::read(" [1] ").isArray());
    EXPECT_FALSE(json::readObject("[]"));
}

TEST(Json, TextMustBeWholeUnicode) {
    // Bytes that are not UTF-8 and escapes of unpaired surrogates are refused, never
    // replaced: everything read can be written back equal.
    const char *refused[] = {
        "{\"a\":\"\xff\"}",                 // never a UTF-8 byte
        "{\"a\":\"\x80\"}",                 // a lone continuation byte
        "{\"a\":\"\xc3\"}",                 // a sequence cut short
        "{\"a\":\"\xc0\xaf\"}",             // an overlong form
        "{\"a\":\"\xed\xa0\x80\"}",         // a surrogate encoded in UTF-8
        "{\"a\":\"\xf4\x90\x80\x80\"}",     // beyond U+10FFFF
        "{\"a\":\"\\ud800\"}",              // an unpaired high surrogate
        "{\"a\":\"x\\udc00\"}",             // an unpaired low surrogate
        "{\"a\":\"\\udc00\\ud800\"}",      // a pair in the wrong order
        "{\"\\ud800\":\"x\"}",              // in a member name
        "[[{\"a\":[\"\\ud800\"]}]]",        // deep inside
        "{\"a\":{\"ada@example.com \\ud800\":1}}",
        "{\"a\":\"\xef\xbb\xbf" "Ada\"}",       // a raw U+FEFF, which Qt drops at a string's start
        "\xef\xbb\xbf{}",
    };
    for (const char *text : refused)
        EXPECT_THROW(json::read(text), JsonReadError) << text;

    const auto pair = json::readObject(R"({"a":"\ud83d\ude00","b":"\u00e9"})");
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->value("a").toString(), QString::fromUcs4(U"\U0001F600"));
    EXPECT_EQ(json::readObject(json::write(*pair)), pair);

    // U+FEFF is read from its escape and written escaped, so it survives a round trip.
    const auto mark = json::readObject(R"({"a":"\ufeffAda"})");
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->value("a").toString(), QStringLiteral("\ufeffAda"));
    EXPECT_EQ(json::readObject(json::write(*mark)), mark);
}

TEST(Json, RepeatedMemberNameKeepsTheLastValue) {
    // Qt's reader folds a repeated name into one member; the exact member-name checks
    // therefore see one member, holding the last value written.
    const auto object = json::readObject(R"({"a":"first","a":"last"})");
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
