#include "ReceiverFixtures.h"

#include "core/Errors.h"
#include "credentials/ReceiverRecord.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>

using namespace ombrix;
using namespace ombrix::test;

namespace {

enum class Expect { accepted, credential, jsonError };

// What record() does with these bytes.
Expect outcomeOf(const QByteArray &bytes) {
    try {
        receiver::record(bytes);
        return Expect::accepted;
    } catch (const NotificationDeliveryFailure &failure) {
        return failure.kind() == NotificationDeliveryFailure::Kind::credential ? Expect::credential
                                                                              : Expect::accepted;
    } catch (const JsonReadError &) {
        return Expect::jsonError;
    }
}

QByteArray withMember(const QString &name, const QJsonValue &value) {
    QJsonObject object;
    const auto record = validRecord();
    for (auto it = record.cbegin(); it != record.cend(); ++it)
        object.insert(it.key(), it.value());
    if (value.isUndefined())
        object.remove(name);
    else
        object.insert(name, value);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Pads a valid record with an extra member so that it is exactly `size` bytes long.
QByteArray paddedTo(qsizetype size) {
    const auto base = withMember(QStringLiteral("padding"), QString());
    return withMember(QStringLiteral("padding"), QString(size - base.size(), QLatin1Char('x')));
}

} // namespace

TEST(ReceiverRecord, AppliesEachRuleInTurn) {
    const QJsonValue absent = QJsonValue(QJsonValue::Undefined);
    struct Case {
        const char *what;
        QByteArray bytes;
        Expect expected;
    };
    const Case cases[] = {
        {"a valid record", stored(validRecord()), Expect::accepted},
        {"exactly 16,384 bytes", paddedTo(16'384), Expect::accepted},
        {"16,385 bytes", paddedTo(16'385), Expect::credential},
        {"16,385 bytes that are not JSON", QByteArray(16'385, '{'), Expect::credential},
        {"empty data", QByteArray(), Expect::jsonError},
        {"not JSON", QByteArray("receiverId=x"), Expect::jsonError},
        {"a bare string", QByteArray("\"x\""), Expect::jsonError},
        {"an array", QByteArray("[]"), Expect::credential},
        {"a number member", withMember(QStringLiteral("authorizationRevision"), 7), Expect::credential},
        {"a null member", withMember(QStringLiteral("note"), QJsonValue::Null), Expect::credential},
        {"a boolean member", withMember(QStringLiteral("note"), true), Expect::credential},
        {"an object member", withMember(QStringLiteral("note"), QJsonObject()), Expect::credential},
        {"no receiverId", withMember(QStringLiteral("receiverId"), absent), Expect::credential},
        {"a 15-character receiverId", withMember(QStringLiteral("receiverId"), QString(15, 'r')),
         Expect::credential},
        {"a 42-character proof", withMember(QStringLiteral("refreshProof"), QString(42, 'p')), Expect::credential},
        {"no proof", withMember(QStringLiteral("refreshProof"), absent), Expect::credential},
        {"no revision", withMember(QStringLiteral("authorizationRevision"), absent), Expect::credential},
        {"a revision with a leading zero", withMember(QStringLiteral("authorizationRevision"), "07"),
         Expect::credential},
        {"revision 0", withMember(QStringLiteral("authorizationRevision"), "0"), Expect::accepted},
        {"an empty organizationId", withMember(QStringLiteral("organizationId"), ""), Expect::credential},
        {"no organizationId", withMember(QStringLiteral("organizationId"), absent), Expect::credential},
        {"a short organizationId", withMember(QStringLiteral("organizationId"), "o"), Expect::accepted},
        {"no expiry", withMember(QStringLiteral("expiresAt"), absent), Expect::credential},
        {"an expiry without a time", withMember(QStringLiteral("expiresAt"), "2025-03-01"), Expect::credential},
        {"an expiry with milliseconds", withMember(QStringLiteral("expiresAt"), "2025-03-01T10:00:00.250Z"),
         Expect::accepted},
        {"a renewalId", withMember(QStringLiteral("renewalId"), "applet_refresh_0123456789ABCDEF"),
         Expect::accepted},
        {"a 15-character renewalId", withMember(QStringLiteral("renewalId"), QString(15, 'n')),
         Expect::credential},
        {"an empty renewalId", withMember(QStringLiteral("renewalId"), ""), Expect::credential},
        {"a lastRenewedAt that is no date", withMember(QStringLiteral("lastRenewedAt"), "yesterday"),
         Expect::accepted},
        {"an extra text member", withMember(QStringLiteral("deviceName"), "desk"), Expect::accepted},
        // Text that could not be written back equal is no record.
        {"an unpaired surrogate in a member nobody checks",
         withMember(QStringLiteral("deviceName"), "desk").replace("desk", "desk\\ud800"), Expect::jsonError},
        {"an unpaired surrogate in a member name",
         withMember(QStringLiteral("deviceName"), "desk").replace("deviceName", "device\\udfffName"),
         Expect::jsonError},
        {"bytes that are not UTF-8", withMember(QStringLiteral("deviceName"), "desk").replace("desk", "d\xe9sk"),
         Expect::jsonError},
        // A U+FEFF reads as written, raw (as an earlier version wrote it) or escaped.
        {"a raw U+FEFF in a member",
         withMember(QStringLiteral("deviceName"), "desk").replace("desk", "\xef\xbb\xbf" "desk\xef\xbb\xbf"),
         Expect::accepted},
        {"a raw U+FEFF in a member name",
         withMember(QStringLiteral("deviceName"), "desk").replace("deviceName", "\xef\xbb\xbf" "deviceName"),
         Expect::accepted},
    };
    for (const auto &c : cases)
        EXPECT_EQ(outcomeOf(c.bytes), c.expected) << c.what;
}

TEST(ReceiverRecord, KeepsEveryMemberAndBuildsTheCredential) {
    auto original = validRecord(january1st2025);
    original.insert(QStringLiteral("deviceName"), QStringLiteral("desk"));
    original.insert(QStringLiteral("lastRenewedAt"), QStringLiteral("not a date"));

    const auto read = receiver::record(stored(original));
    EXPECT_TRUE(read == original);

    const auto credential = receiver::credential(read);
    EXPECT_TRUE(credential.receiverID == receiverID);
    EXPECT_TRUE(credential.refreshProof == proofA);
    EXPECT_EQ(credential.authorizationRevision, QStringLiteral("7"));
    EXPECT_EQ(credential.expiresAt, january1st2025);
}

TEST(ReceiverRecord, ARawByteOrderMarkIsKeptWhereItStands) {
    auto original = validRecord(january1st2025);
    original.insert(QStringLiteral("organizationId"), QStringLiteral("\ufefforg\ufeff"));
    const QByteArray raw = stored(original).replace("\\ufeff", "\xef\xbb\xbf");
    ASSERT_TRUE(raw.contains("\xef\xbb\xbforg"));
    EXPECT_TRUE(receiver::record(raw) == original);
}

TEST(ReceiverRecord, StoredFormIsCompactSortedUtf8) {
    const ReceiverRecord record{{QStringLiteral("b"), QStringLiteral("é")}, {QStringLiteral("a"), QStringLiteral("1")}};
    EXPECT_EQ(receiver::storedForm(record), QByteArray("{\"a\":\"1\",\"b\":\"\xc3\xa9\"}"));

    const ReceiverRecord broken{{QStringLiteral("a"), QString(QChar(0xD800))}};
    EXPECT_THROW(receiver::storedForm(broken), JsonWriteError);
}
