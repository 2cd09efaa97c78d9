#pragma once

// A keyring monitor whose state the test sets.

#include "core/Async.h"
#include "credentials/KeyringMonitor.h"

#include <QList>

#include <optional>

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

    // Answers with the next of `unlockAnswers` (true: unlocked, which also sets
    // the state to available; false: dismissed), or waits until cancelled when
    // there is none, like a prompt nobody answers.
    QCoro::Task<bool> unlock(CancellationToken token) override {
        token.throwIfCancelled();
        ++unlocks;
        if (heldAnswer) {
            // A prompt whose answer comes when the test says, whoever still waits.
            const bool answer = co_await heldAnswer->wait({});
            answeredAfterDismissal = token.isCancelled();
            if (answer)
                set(KeyringState::available);
            co_return answer;
        }
        if (unlockAnswers.isEmpty()) {
            Pending<bool> never;
            co_return co_await never.wait(token);
        }
        const bool unlocked = unlockAnswers.takeFirst();
        if (unlocked)
            set(KeyringState::available);
        co_return unlocked;
    }

    KeyringStore store() const override { return storeKind; }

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
    KeyringStore storeKind = KeyringStore::secretService;
    // Answered first, in turn, before `state`.
    QList<KeyringState> answers;
    int checks = 0;
    QList<bool> unlockAnswers;
    int unlocks = 0;
    // When set, unlock() answers only once this is resolved, even after its
    // caller gave up (a dismissed prompt whose answer was already on its way).
    std::optional<Pending<bool>> heldAnswer;
    bool answeredAfterDismissal = false;
};

} // namespace ombrix
