#pragma once

// The few building blocks that every asynchronous operation here is made of.
//
// Everything runs as QCoro tasks on the main thread's event loop. A wait that is
// bridged from a Qt signal or a callback goes through Pending<T>; a piece of work
// that can be cancelled and awaited by several callers is a Job<T>. Cancellation
// travels down through CancellationToken: a cancelled wait resumes at once with
// CancellationError (even one settled just before, but not yet resumed), and
// whoever registered an onCancel callback (to abort a reply, stop a timer) runs it.
//
// Rules for every coroutine here:
// - parameters are taken by value, never by reference: a reference dangles
//   once the caller's frame is gone (C++ Core Guidelines CP.53);
// - no lambda with captures is itself a coroutine unless the lambda object
//   outlives the coroutine, as the captures die with it (CP.51; Job keeps its
//   body alive for that reason);
// - no temporaries inside co_await expressions: name the task first. GCC
//   destroys such temporaries at the wrong point of a coroutine
//   (https://gcc.gnu.org/bugzilla/show_bug.cgi?id=95599, only partly fixed
//   since), and GCC 12 frees twice a capturing lambda made inside a co_await
//   expression (https://github.com/equeim/tremotesf2/pull/551).

#include "core/Cancellation.h"
#include "core/Errors.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

namespace ombrix {

// Resumes a suspended coroutine from the event loop, never inside the caller's stack.
void resumeLater(std::coroutine_handle<> handle);

// Success with a value (std::monostate for void) or a failure.
template<typename T>
using ValueOrUnit = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template<typename T>
class Outcome {
public:
    using Value = ValueOrUnit<T>;

    static Outcome success(Value value = {}) { return Outcome(std::move(value)); }
    static Outcome failure(std::exception_ptr error) { return Outcome(std::move(error)); }

    bool succeeded() const { return std::holds_alternative<Value>(m_data); }
    std::exception_ptr error() const {
        return succeeded() ? nullptr : std::get<std::exception_ptr>(m_data);
    }
    // The value, or the failure rethrown.
    Value get() const {
        if (!succeeded())
            std::rethrow_exception(std::get<std::exception_ptr>(m_data));
        return std::get<Value>(m_data);
    }

private:
    explicit Outcome(Value value) : m_data(std::move(value)) {}
    explicit Outcome(std::exception_ptr error) : m_data(std::move(error)) {}

    std::variant<Value, std::exception_ptr> m_data;
};

// A one-shot result delivered by a callback and awaited by one coroutine.
// resolve()/reject() may be called from any thread; the first settlement wins.
template<typename T>
class Pending {
    using Value = ValueOrUnit<T>;

    struct State {
        std::mutex mutex;
        std::optional<Outcome<T>> outcome;
        std::coroutine_handle<> waiter;
    };

public:
    Pending() : m_state(std::make_shared<State>()) {}

    void resolve(Value value = {}) const { settle(Outcome<T>::success(std::move(value))); }
    void reject(std::exception_ptr error) const { settle(Outcome<T>::failure(std::move(error))); }
    template<typename E>
    void fail(E error) const { reject(std::make_exception_ptr(std::move(error))); }

    bool isSettled() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->outcome.has_value();
    }
    // Settled with a value rather than a failure.
    bool isResolved() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->outcome && m_state->outcome->succeeded();
    }

    // Awaitable: the settled value, or the failure rethrown. A cancellation of
    // `token` settles the wait with CancellationError.
    auto wait(CancellationToken token) const {
        struct Awaiter {
            std::shared_ptr<State> state;
            Pending owner;
            CancellationToken token;
            CancellationRegistration registration;

            bool await_ready() {
                if (token.isCancelled())
                    owner.fail(CancellationError());
                std::lock_guard lock(state->mutex);
                return state->outcome.has_value();
            }
            bool await_suspend(std::coroutine_handle<> handle) {
                {
                    std::lock_guard lock(state->mutex);
                    if (state->outcome)
                        return false;
                    state->waiter = handle;
                }
                Pending copy = owner;
                registration = token.onCancel([copy] { copy.fail(CancellationError()); });
                return true;
            }
            Value await_resume() {
                registration.reset();
                // Settled, but cancelled before the loop resumed the waiter: the
                // cancellation wins, as the waiter's owner may be gone by now.
                token.throwIfCancelled();
                std::lock_guard lock(state->mutex);
                return state->outcome->get();
            }
        };
        return Awaiter{m_state, *this, std::move(token), {}};
    }

private:
    void settle(Outcome<T> outcome) const {
        std::coroutine_handle<> waiter;
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->outcome)
                return;
            m_state->outcome.emplace(std::move(outcome));
            waiter = std::exchange(m_state->waiter, {});
        }
        if (waiter)
            resumeLater(waiter);
    }

    std::shared_ptr<State> m_state;
};

// A cancellable piece of work that runs once and can be awaited by any number of
// callers, each of whom gets its value or its failure. Cancelling the job cancels
// the token its body runs with; the body then fails promptly with CancellationError.
template<typename T>
class Job {
public:
    using Body = std::function<QCoro::Task<T>(CancellationToken)>;

    Job() = default;

    // Starts `body` at once; it runs until its first wait before start() returns.
    static Job start(Body body) {
        Job job;
        job.d = std::make_shared<State>();
        job.d->body = std::move(body);
        run(job.d);
        return job;
    }

    bool isValid() const { return d != nullptr; }
    bool isFinished() const { return d && d->outcome.has_value(); }
    void cancel() const {
        if (d)
            d->source.cancel();
    }
    bool isCancelled() const { return d && d->source.isCancelled(); }
    CancellationToken token() const { return d ? d->source.token() : CancellationToken(); }

    // Waits for the job's outcome. A cancellation of `waiter` ends this wait (with
    // CancellationError) without cancelling the job itself.
    QCoro::Task<T> result(CancellationToken waiter = {}) const {
        auto state = d;
        if (!state->outcome) {
            Pending<void> done;
            state->waiters.push_back(done);
            co_await done.wait(waiter);
        }
        if constexpr (std::is_void_v<T>)
            state->outcome->get();
        else
            co_return state->outcome->get();
    }

    bool operator==(const Job &other) const { return d == other.d; }

private:
    struct State {
        CancellationSource source;
        Body body;
        std::optional<Outcome<T>> outcome;
        std::vector<Pending<void>> waiters;
    };

    static QCoro::Task<void> run(std::shared_ptr<State> state) {
        std::optional<Outcome<T>> outcome;
        try {
            auto task = state->body(state->source.token());
            if constexpr (std::is_void_v<T>) {
                co_await task;
                outcome.emplace(Outcome<T>::success());
            } else {
                auto value = co_await task;
                outcome.emplace(Outcome<T>::success(std::move(value)));
            }
        } catch (...) {
            outcome.emplace(Outcome<T>::failure(std::current_exception()));
        }
        state->outcome = std::move(outcome);
        auto waiters = std::move(state->waiters);
        for (auto &waiter : waiters)
            waiter.resolve();
    }

    std::shared_ptr<State> d;
};

} // namespace ombrix
