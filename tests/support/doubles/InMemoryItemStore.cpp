#include "support/doubles/InMemoryItemStore.h"

#include "core/Errors.h"

namespace ombrix {

void InMemoryItemStore::enter(const QString &operation) {
    calls.append(operation);
    if (beforeOperation)
        beforeOperation(operation);
}

QCoro::Task<std::optional<QByteArray>> InMemoryItemStore::read(CancellationToken token) {
    token.throwIfCancelled();
    enter(QStringLiteral("read"));
    if (failRead)
        throw PlatformError(-1, QStringLiteral("injected read failure"));
    co_return std::optional<QByteArray>(item); // a copy: co_return of a member would move it
}

QCoro::Task<ItemStatus> InMemoryItemStore::update(QByteArray data, CancellationToken token) {
    token.throwIfCancelled();
    enter(QStringLiteral("update"));
    if (failUpdate)
        co_return ItemStatus::failed;
    if (!item)
        co_return ItemStatus::notFound;
    item = std::move(data);
    co_return ItemStatus::found;
}

QCoro::Task<ItemStatus> InMemoryItemStore::add(QByteArray data, CancellationToken token) {
    token.throwIfCancelled();
    enter(QStringLiteral("add"));
    if (failAdd || item)
        co_return ItemStatus::failed;
    item = std::move(data);
    co_return ItemStatus::found;
}

QCoro::Task<ItemStatus> InMemoryItemStore::probe(CancellationToken token) {
    token.throwIfCancelled();
    enter(QStringLiteral("probe"));
    if (failProbe)
        co_return ItemStatus::failed;
    co_return item ? ItemStatus::found : ItemStatus::notFound;
}

QCoro::Task<ItemStatus> InMemoryItemStore::remove(CancellationToken token) {
    token.throwIfCancelled();
    enter(QStringLiteral("remove"));
    if (failRemove)
        co_return ItemStatus::failed;
    if (lockedRemove && item)
        co_return ItemStatus::locked;
    if (!item)
        co_return ItemStatus::notFound;
    item.reset();
    co_return ItemStatus::found;
}

} // namespace ombrix
