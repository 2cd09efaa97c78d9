#include "ReceiverFixtures.h"

#include "core/Errors.h"
#include "credentials/CachedItemStore.h"
#include "credentials/QtKeychainItemStore.h"
#include "credentials/ReceiverStorage.h"
#include "support/Sync.h"
#include "support/doubles/InMemoryItemStore.h"

#include <gtest/gtest.h>

using namespace ombrix;
using namespace ombrix::test;

namespace {

std::optional<NotificationDeliveryFailure::Kind> failureKind(const Outcome<QByteArray> &outcome) {
    if (const auto failure = failureAs<NotificationDeliveryFailure>(outcome))
        return failure->kind();
    return std::nullopt;
}
std::optional<NotificationDeliveryFailure::Kind> failureKind(const Outcome<void> &outcome) {
    if (const auto failure = failureAs<NotificationDeliveryFailure>(outcome))
        return failure->kind();
    return std::nullopt;
}

} // namespace

TEST(SaveReceiver, CreatesTheItemOnlyWhenThereIsNone) {
    InMemoryItemStore store;
    const auto record = validRecord();
    EXPECT_TRUE(run(saveReceiver(store, record)).get());
    EXPECT_EQ(store.calls, QStringList({"update", "add"}));
    ASSERT_TRUE(store.item.has_value());
    EXPECT_TRUE(*store.item == receiver::storedForm(record));

    // A second pairing replaces the record whole, through an update.
    store.calls.clear();
    auto next = validRecord();
    next.insert(QStringLiteral("refreshProof"), proofB);
    EXPECT_TRUE(run(saveReceiver(store, next)).get());
    EXPECT_EQ(store.calls, QStringList({"update"}));
    EXPECT_TRUE(*store.item == receiver::storedForm(next));
}

TEST(SaveReceiver, AnswersFalseAndLeavesTheItemWhenTheStoreRefuses) {
    struct Case {
        const char *what;
        bool itemExists;
        bool failUpdate;
        bool failAdd;
        QStringList calls;
    };
    const Case cases[] = {
        {"update fails", true, true, false, {"update"}},
        {"update fails, no item", false, true, false, {"update"}},
        {"add fails after not-found", false, false, true, {"update", "add"}},
    };
    const QByteArray before = stored(validRecord(january1st2025));
    for (const auto &c : cases) {
        InMemoryItemStore store;
        if (c.itemExists)
            store.item = before;
        store.failUpdate = c.failUpdate;
        store.failAdd = c.failAdd;
        EXPECT_FALSE(run(saveReceiver(store, validRecord())).get()) << c.what;
        EXPECT_EQ(store.calls, c.calls) << c.what;
        EXPECT_TRUE(store.item == (c.itemExists ? std::optional(before) : std::nullopt)) << c.what;
    }
}

TEST(SaveReceiver, AnswersFalseForARecordThatCannotBeWritten) {
    InMemoryItemStore store;
    auto record = validRecord();
    record.insert(QStringLiteral("organizationId"), QString(QChar(0xDC00)));
    EXPECT_FALSE(run(saveReceiver(store, record)).get());
    EXPECT_TRUE(store.calls.isEmpty());
}

TEST(ReceiverStorage, LoadTellsNoItemFromAFailingStore) {
    InMemoryItemStore store;
    EXPECT_EQ(failureKind(run(receiver::load(store, {}))), NotificationDeliveryFailure::Kind::credential);

    store.item = QByteArray("data");
    EXPECT_TRUE(run(receiver::load(store, {})).get() == QByteArray("data"));

    store.failRead = true;
    EXPECT_EQ(failureKind(run(receiver::load(store, {}))), NotificationDeliveryFailure::Kind::response);
}

TEST(ReceiverStorage, SaveNeverCreatesTheItem) {
    InMemoryItemStore store;
    EXPECT_EQ(failureKind(run(receiver::save(store, "new", {}))), NotificationDeliveryFailure::Kind::response);
    EXPECT_FALSE(store.item.has_value());
    EXPECT_EQ(store.calls, QStringList({"update"}));

    store.item = QByteArray("old");
    EXPECT_TRUE(run(receiver::save(store, "new", {})).succeeded());
    EXPECT_TRUE(store.item == QByteArray("new"));

    store.failUpdate = true;
    EXPECT_EQ(failureKind(run(receiver::save(store, "newer", {}))), NotificationDeliveryFailure::Kind::response);
    EXPECT_TRUE(store.item == QByteArray("new"));
}

TEST(CachedItemStore, ReadsTheStoreOnceAndWritesThrough) {
    InMemoryItemStore backing(QByteArray("first"));
    CachedItemStore cached(backing);

    EXPECT_TRUE(run(cached.read({})).get() == QByteArray("first"));
    EXPECT_TRUE(run(cached.read({})).get() == QByteArray("first"));
    EXPECT_EQ(run(cached.probe({})).get(), ItemStatus::found);
    EXPECT_EQ(backing.calls, QStringList({"read"}));

    EXPECT_EQ(run(cached.update("second", {})).get(), ItemStatus::found);
    EXPECT_TRUE(backing.item == QByteArray("second"));
    EXPECT_TRUE(run(cached.read({})).get() == QByteArray("second"));
    EXPECT_EQ(backing.calls, QStringList({"read", "update"}));

    // A refused write says nothing sure about the item: the next read asks the store.
    backing.failUpdate = true;
    EXPECT_EQ(run(cached.update("third", {})).get(), ItemStatus::failed);
    EXPECT_TRUE(run(cached.read({})).get() == QByteArray("second"));
    EXPECT_EQ(backing.calls, QStringList({"read", "update", "update", "read"}));
}

TEST(CachedItemStore, AsksAgainAfterNoItemOrAFailure) {
    InMemoryItemStore backing;
    CachedItemStore cached(backing);
    EXPECT_FALSE(run(cached.read({})).get().has_value());
    EXPECT_EQ(run(cached.probe({})).get(), ItemStatus::notFound);

    // The store may have been locked: "no item" is not remembered.
    backing.item = QByteArray("paired");
    EXPECT_TRUE(run(cached.read({})).get() == QByteArray("paired"));

    cached.forget();
    backing.failRead = true;
    EXPECT_TRUE(failureAs<PlatformError>(run(cached.read({}))).has_value());
    backing.failRead = false;
    EXPECT_TRUE(run(cached.read({})).get() == QByteArray("paired"));
}

TEST(CachedItemStore, PairingThroughItIsSeenByTheNextRead) {
    InMemoryItemStore backing;
    CachedItemStore cached(backing);
    EXPECT_TRUE(run(saveReceiver(cached, validRecord())).get());
    EXPECT_TRUE(run(cached.read({})).get() == receiver::storedForm(validRecord()));
    EXPECT_EQ(backing.calls, QStringList({"update", "add"}));
}

TEST(QtKeychainItemStore, OnlyNoSuchEntryMeansNoItem) {
    struct Case {
        QKeychain::Error error;
        ItemStatus status;
    };
    const Case cases[] = {
        {QKeychain::NoError, ItemStatus::found},
        {QKeychain::EntryNotFound, ItemStatus::notFound},
        {QKeychain::CouldNotDeleteEntry, ItemStatus::failed},
        {QKeychain::AccessDeniedByUser, ItemStatus::failed},
        {QKeychain::AccessDenied, ItemStatus::failed},
        {QKeychain::NoBackendAvailable, ItemStatus::failed},
        {QKeychain::NotImplemented, ItemStatus::failed},
        {QKeychain::OtherError, ItemStatus::failed},
    };
    for (const auto &c : cases)
        EXPECT_EQ(QtKeychainItemStore::statusOf(c.error), c.status) << int(c.error);
}

TEST(QtKeychainItemStore, WithoutAnApplicationIdentifierEveryOperationFails) {
    QtKeychainItemStore store{QString()};
    EXPECT_TRUE(failureAs<PlatformError>(run(store.read({}))).has_value());
    EXPECT_EQ(run(store.probe({})).get(), ItemStatus::failed);
    EXPECT_EQ(run(store.update("x", {})).get(), ItemStatus::failed);
    EXPECT_FALSE(run(saveReceiver(store, validRecord())).get());
}
