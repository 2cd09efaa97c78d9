#pragma once

#include <functional>
#include <memory>

namespace ombrix {

namespace detail {
struct CancelState;
}

class CancellationToken;

// Keeps a cancellation callback registered; unregisters it when destroyed.
class CancellationRegistration {
public:
    CancellationRegistration() = default;
    CancellationRegistration(CancellationRegistration &&other) noexcept;
    CancellationRegistration &operator=(CancellationRegistration &&other) noexcept;
    CancellationRegistration(const CancellationRegistration &) = delete;
    CancellationRegistration &operator=(const CancellationRegistration &) = delete;
    ~CancellationRegistration();

    void reset();

private:
    friend class CancellationToken;
    CancellationRegistration(std::weak_ptr<detail::CancelState> state, unsigned long long id);

    std::weak_ptr<detail::CancelState> m_state;
    unsigned long long m_id = 0;
};

// The waiting side of cancellation. Every operation that waits takes one (by value)
// and gives up promptly, with CancellationError, once it is cancelled. A default
// token is never cancelled. Tokens live on the main thread.
class CancellationToken {
public:
    CancellationToken() = default;

    bool isCancelled() const;
    // Throws CancellationError when cancelled.
    void throwIfCancelled() const;
    // Runs `callback` once on cancellation (at once when already cancelled).
    [[nodiscard]] CancellationRegistration onCancel(std::function<void()> callback) const;

private:
    friend class CancellationSource;
    explicit CancellationToken(std::shared_ptr<detail::CancelState> state) : m_state(std::move(state)) {}

    std::shared_ptr<detail::CancelState> m_state;
};

// The cancelling side. A source made with a parent token is cancelled with it.
class CancellationSource {
public:
    CancellationSource();
    explicit CancellationSource(const CancellationToken &parent);

    CancellationToken token() const { return CancellationToken(m_state); }
    void cancel() const;
    bool isCancelled() const;

private:
    static void cancelState(const std::shared_ptr<detail::CancelState> &state);

    std::shared_ptr<detail::CancelState> m_state;
    std::shared_ptr<CancellationRegistration> m_parentLink;
};

} // namespace ombrix
