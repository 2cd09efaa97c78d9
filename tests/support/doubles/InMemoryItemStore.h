#pragma once

// A receiver item held in memory, for tests: it answers like the secret store
// does, and each operation can be made to fail.

#include "credentials/ReceiverItemStore.h"

#include <QStringList>

#include <functional>

namespace ombrix {

class InMemoryItemStore final : public ReceiverItemStore {
public:
    InMemoryItemStore() = default;
    explicit InMemoryItemStore(QByteArray data) : item(std::move(data)) {}

    QCoro::Task<std::optional<QByteArray>> read(CancellationToken token) override;
    QCoro::Task<ItemStatus> update(QByteArray data, CancellationToken token) override;
    QCoro::Task<ItemStatus> add(QByteArray data, CancellationToken token) override;
    QCoro::Task<ItemStatus> probe(CancellationToken token) override;
    QCoro::Task<ItemStatus> remove(CancellationToken token) override;

    // The item's data; nullopt while there is no item.
    std::optional<QByteArray> item;

    // Failure injection: each operation fails (read throws PlatformError, the
    // others answer `failed`) while its switch is on.
    bool failRead = false;
    bool failUpdate = false;
    bool failAdd = false;
    bool failProbe = false;
    bool failRemove = false;
    // remove() answers `locked` while this is on (the person did not unlock).
    bool lockedRemove = false;

    // Runs before each operation, with the operation's name; may change the item.
    std::function<void(const QString &operation)> beforeOperation;

    // The operations in call order: "read", "update", "add", "probe", "remove".
    QStringList calls;

private:
    void enter(const QString &operation);
};

} // namespace ombrix
