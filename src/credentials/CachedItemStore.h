#pragma once

// The receiver item as the rest of the applet sees it: read from the secret
// store, then served from memory; every write goes through to the store and, when
// it succeeds, replaces the copy in memory. Asking for the current credential (at
// every stream event) therefore costs no secret-store round trip and never raises
// an unlock prompt.
//
// The copy never outlives a change made elsewhere: forget() drops it, and the
// applet calls it whenever the secret store reports an item created, changed or
// deleted (seahorse, secret-tool, another program), when the store leaves the bus,
// and before every delivery attempt. Only data that was read or written is kept;
// "no item" and failures are asked again every time.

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

    // Forgets the copy in memory; the next read goes to the store, and a read
    // under way when this is called keeps nothing.
    void forget() {
        m_data.reset();
        ++m_changes;
    }

private:
    QCoro::Task<ItemStatus> write(bool create, QByteArray data, CancellationToken token);

    ReceiverItemStore &m_store;
    std::optional<QByteArray> m_data;
    // Counts the writes started and the copies forgotten; a read keeps what it
    // found only when neither happened while it waited.
    quint64 m_changes = 0;
};

} // namespace ombrix
