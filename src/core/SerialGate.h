#pragma once

// Lets one asynchronous operation at a time through, in arrival order. Keeps
// operations that are made of several calls (a secret-store read, then a write;
// a notification post that must replace what the previous post of the same
// request showed) from interleaving with each other. A waiter that gives up
// leaves the queue; everyone behind it still gets through, in order.
//
// A pass may outlive its gate (held by work that cannot be stopped, such as a
// secret-store job that finishes after its store is gone): releasing it then
// does no harm.

#include "core/Async.h"

#include <deque>
#include <memory>

namespace ombrix {

class SerialGate {
    struct State {
        bool busy = false;
        std::deque<Pending<void>> waiting;
    };

public:
    // Held while an operation runs; the next one is let in when it is destroyed.
    class Pass {
    public:
        Pass() = default;
        Pass(Pass &&other) noexcept : m_state(std::move(other.m_state)) {}
        Pass &operator=(Pass &&other) noexcept {
            if (this != &other) {
                release();
                m_state = std::move(other.m_state);
            }
            return *this;
        }
        Pass(const Pass &) = delete;
        Pass &operator=(const Pass &) = delete;
        ~Pass() { release(); }

    private:
        friend class SerialGate;
        explicit Pass(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        void release() {
            if (auto state = std::exchange(m_state, nullptr))
                SerialGate::leave(*state);
        }
        std::shared_ptr<State> m_state;
    };

    // Waits for the gate; a cancellation of `token` while waiting gives up the
    // place in the queue and fails with CancellationError.
    QCoro::Task<Pass> enter(CancellationToken token) {
        auto state = m_state;
        if (!state->busy) {
            state->busy = true;
            co_return Pass(state);
        }
        Pending<void> turn;
        state->waiting.push_back(turn);
        // Settled either by leave() (our turn: we hold the gate) or by the
        // cancellation (leave() then skips us).
        try {
            co_await turn.wait(token);
        } catch (...) {
            // Our turn came, but the wait was given up before it resumed: pass it on.
            if (turn.isResolved())
                leave(*state);
            throw;
        }
        co_return Pass(state);
    }

    bool isBusy() const { return m_state->busy; }

private:
    static void leave(State &state) {
        while (!state.waiting.empty()) {
            auto next = state.waiting.front();
            state.waiting.pop_front();
            if (!next.isSettled()) {
                next.resolve();
                return;
            }
        }
        state.busy = false;
    }

    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace ombrix
