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
