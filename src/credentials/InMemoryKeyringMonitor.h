#pragma once

// A keyring monitor whose state the test sets.

#include "credentials/KeyringMonitor.h"

#include <QList>

namespace ombrix {

class InMemoryKeyringMonitor final : public KeyringMonitor {
public:
    QCoro::Task<KeyringState> check(CancellationToken token) override {
        token.throwIfCancelled();
        ++checks;
        if (!answers.isEmpty())
            co_return answers.takeFirst();
        co_return state;
    }

    // Sets the state and reports a change.
    void set(KeyringState next) {
        state = next;
        changed();
    }
    // Reports an item change (and a change).
    void itemChanged() {
        itemsChanged();
        changed();
    }

    KeyringState state = KeyringState::available;
    // Answered first, in turn, before `state`.
    QList<KeyringState> answers;
    int checks = 0;
};

} // namespace ombrix
