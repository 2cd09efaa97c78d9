#pragma once

// The receiver item as the rest of the applet sees it: read from the secret
// store once, then served from memory; every write goes through to the store
// and, when it succeeds, replaces the copy in memory. Asking for the current
// credential (at every stream event) therefore costs no secret-store round trip
// and never raises an unlock prompt.
//
// This holds because the applet is a single instance and every writer of the
// item (pairing and the renewer) goes through the same CachedItemStore: nobody
// changes the item behind its back. Only data that was read or written is kept;
// "no item" and failures are asked again every time (a locked store may read as
// "no item" until it is unlocked).

#include "credentials/ReceiverItemStore.h"

namespace ombrix {

class CachedItemStore final : public ReceiverItemStore {
public:
    // `store` must outlive this object.
    explicit CachedItemStore(ReceiverItemStore &store) : m_store(store) {}

    QCoro::Task<std::optional<QByteArray>> read(CancellationToken token) override;
    QCoro::Task<ItemStatus> update(QByteArray data, CancellationToken token) override;
    QCoro::Task<ItemStatus> add(QByteArray data, CancellationToken token) override;
    QCoro::Task<ItemStatus> probe(CancellationToken token) override;
    QCoro::Task<ItemStatus> remove(CancellationToken token) override;

    // Forgets the copy in memory; the next read goes to the store.
    void forget() { m_data.reset(); }

private:
    QCoro::Task<ItemStatus> write(bool create, QByteArray data, CancellationToken token);

    ReceiverItemStore &m_store;
    std::optional<QByteArray> m_data;
    // Counts the writes started; a read keeps what it found only when no write
    // started while it waited.
    quint64 m_writes = 0;
};

} // namespace ombrix
