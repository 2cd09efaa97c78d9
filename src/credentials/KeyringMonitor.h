#pragma once

// What delivery needs to know about the secret store besides the receiver item:
// whether it can be read at all without asking the person (unlocked), and when
// anything about it changes. Asking never reads an item, so it never raises an
// unlock prompt; only unlock() does, and only a person's action calls it.

#include "core/Broadcast.h"

#include <qcoro/qcorotask.h>

#include <functional>

namespace ombrix {

// Which kind of store the session keeps the item in.
enum class KeyringStore {
    secretService, // org.freedesktop.secrets: gnome-keyring, KeePassXC, ...
    kwallet,       // KWallet through kwalletd's own interface
};

enum class KeyringState {
    available, // a store answers and its default collection is unlocked (or there is none yet)
    empty,     // no wallet made yet: nothing is stored, reading finds nothing, and
               // writing needs unlock() (which makes one) first
    locked,    // the default collection is locked: reading would ask the person to unlock it
    absent,    // no secret store answers on the bus, and none can be started
    unresponsive, // the store is there but did not answer in time
};

class KeyringMonitor {
public:
    virtual ~KeyringMonitor() = default;

    virtual KeyringStore store() const { return KeyringStore::secretService; }

    // Whether the item can be read now without asking the person.
    static bool readable(KeyringState state) { return state == KeyringState::available || state == KeyringState::empty; }

    // The store's state, asked now. A store the session can start but that is
    // not running yet is started (and not read).
    virtual QCoro::Task<KeyringState> check(CancellationToken token) = 0;

    // Asks the person to unlock the default collection, through the store's own
    // prompt: for a person's action only. True once it is unlocked (or was, or
    // there is none); false when the person dismissed the prompt or it could not
    // be shown. The wait lasts as long as the person takes; a cancellation
    // dismisses the prompt.
    virtual QCoro::Task<bool> unlock(CancellationToken token) = 0;

    // Resolves at the next change seen after the call: the store appearing or
    // leaving the bus, a collection locked or unlocked, an item created, changed
    // or deleted.
    QCoro::Task<void> nextChange(CancellationToken token) { return m_changes.next(std::move(token)); }

    // Called at once (on the main thread) whenever an item is created, changed or
    // deleted by anyone, this process included: a copy of an item kept in memory
    // may no longer be what the store holds.
    void setItemsChanged(std::function<void()> callback) { m_itemsChanged = std::move(callback); }

protected:
    void itemsChanged() const {
        if (m_itemsChanged)
            m_itemsChanged();
    }
    // Ends every nextChange() waiting now.
    void changed() { m_changes.notify(); }

private:
    std::function<void()> m_itemsChanged;
    Broadcast m_changes;
};

} // namespace ombrix
