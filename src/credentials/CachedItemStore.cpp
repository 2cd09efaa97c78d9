#include "credentials/CachedItemStore.h"

namespace ombrix {

QCoro::Task<std::optional<QByteArray>> CachedItemStore::read(CancellationToken token) {
    token.throwIfCancelled();
    if (m_data)
        co_return std::optional<QByteArray>(m_data); // a copy: co_return of a member would move it
    const auto writesBefore = m_changes;
    auto reading = m_store.read(token);
    auto data = co_await reading;
    if (m_changes == writesBefore)
        m_data = data;
    co_return data;
}

QCoro::Task<ItemStatus> CachedItemStore::write(bool create, QByteArray data, CancellationToken token) {
    ++m_changes;
    // Until the store answers, the copy in memory may no longer be the item.
    m_data.reset();
    auto writing = create ? m_store.add(data, token) : m_store.update(data, token);
    const auto status = co_await writing;
    // Only a success says what the item now holds; after anything else the
    // next read asks the store.
    if (status == ItemStatus::found)
        m_data = std::move(data);
    co_return status;
}

QCoro::Task<ItemStatus> CachedItemStore::update(QByteArray data, CancellationToken token) {
    auto updating = write(false, std::move(data), std::move(token));
    co_return co_await updating;
}

QCoro::Task<ItemStatus> CachedItemStore::add(QByteArray data, CancellationToken token) {
    auto adding = write(true, std::move(data), std::move(token));
    co_return co_await adding;
}

QCoro::Task<ItemStatus> CachedItemStore::probe(CancellationToken token) {
    token.throwIfCancelled();
    if (m_data)
        co_return ItemStatus::found;
    auto probing = m_store.probe(token);
    co_return co_await probing;
}

QCoro::Task<ItemStatus> CachedItemStore::remove(CancellationToken token) {
    token.throwIfCancelled();
    // A read under way must not bring the item back.
    forget();
    auto removing = m_store.remove(token);
    co_return co_await removing;
}

} // namespace ombrix
