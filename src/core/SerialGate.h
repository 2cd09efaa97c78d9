#pragma once

// Lets one asynchronous operation at a time through, in arrival order. Keeps
// operations that are made of several calls (a secret-store read, then a write;
// a notification post that must replace what the previous post of the same
// request showed) from interleaving with each other. A waiter that gives up
// leaves the queue; everyone behind it still gets through, in order.

#include "core/Async.h"

#include <deque>

namespace ombrix {

class SerialGate {
public:
    // Held while an operation runs; the next one is let in when it is destroyed.
    class Pass {
    public:
        Pass() = default;
        explicit Pass(SerialGate *gate) : m_gate(gate) {}
        Pass(Pass &&other) noexcept : m_gate(std::exchange(other.m_gate, nullptr)) {}
        Pass &operator=(Pass &&other) noexcept {
            if (this != &other) {
                release();
                m_gate = std::exchange(other.m_gate, nullptr);
            }
            return *this;
        }
        Pass(const Pass &) = delete;
        Pass &operator=(const Pass &) = delete;
        ~Pass() { release(); }

    private:
        void release() {
            if (auto *gate = std::exchange(m_gate, nullptr))
                gate->leave();
        }
        SerialGate *m_gate = nullptr;
    };

    // Waits for the gate; a cancellation of `token` while waiting gives up the
    // place in the queue and fails with CancellationError.
    QCoro::Task<Pass> enter(CancellationToken token) {
        if (!m_busy) {
            m_busy = true;
            co_return Pass(this);
        }
        Pending<void> turn;
        m_waiting.push_back(turn);
        // Settled either by leave() (our turn: we hold the gate) or by the
        // cancellation (leave() then skips us).
        co_await turn.wait(token);
        co_return Pass(this);
    }

    bool isBusy() const { return m_busy; }

private:
    void leave() {
        while (!m_waiting.empty()) {
            auto next = m_waiting.front();
            m_waiting.pop_front();
            if (!next.isSettled()) {
                next.resolve();
                return;
            }
        }
        m_busy = false;
    }

    bool m_busy = false;
    std::deque<Pending<void>> m_waiting;
};

} // namespace ombrix
