#include "core/Cancellation.h"

#include "core/Errors.h"

#include <map>
#include <vector>

namespace ombrix {

namespace detail {
struct CancelState {
    bool cancelled = false;
    unsigned long long nextID = 1;
    std::map<unsigned long long, std::function<void()>> callbacks;
};
} // namespace detail

CancellationRegistration::CancellationRegistration(std::weak_ptr<detail::CancelState> state, unsigned long long id)
    : m_state(std::move(state)), m_id(id) {}

CancellationRegistration::CancellationRegistration(CancellationRegistration &&other) noexcept
    : m_state(std::move(other.m_state)), m_id(other.m_id) {
    other.m_id = 0;
}

CancellationRegistration &CancellationRegistration::operator=(CancellationRegistration &&other) noexcept {
    if (this != &other) {
        reset();
        m_state = std::move(other.m_state);
        m_id = other.m_id;
        other.m_id = 0;
    }
    return *this;
}

CancellationRegistration::~CancellationRegistration() { reset(); }

void CancellationRegistration::reset() {
    if (auto state = m_state.lock(); state && m_id != 0)
        state->callbacks.erase(m_id);
    m_state.reset();
    m_id = 0;
}

bool CancellationToken::isCancelled() const { return m_state && m_state->cancelled; }

void CancellationToken::throwIfCancelled() const {
    if (isCancelled())
        throw CancellationError();
}

CancellationRegistration CancellationToken::onCancel(std::function<void()> callback) const {
    if (!m_state)
        return {};
    if (m_state->cancelled) {
        callback();
        return {};
    }
    const auto id = m_state->nextID++;
    m_state->callbacks.emplace(id, std::move(callback));
    return CancellationRegistration(m_state, id);
}

CancellationSource::CancellationSource() : m_state(std::make_shared<detail::CancelState>()) {}

CancellationSource::CancellationSource(const CancellationToken &parent) : CancellationSource() {
    std::weak_ptr<detail::CancelState> weak = m_state;
    m_parentLink = std::make_shared<CancellationRegistration>(parent.onCancel([weak] {
        if (auto state = weak.lock())
            CancellationSource::cancelState(state);
    }));
}

void CancellationSource::cancel() const { cancelState(m_state); }

bool CancellationSource::isCancelled() const { return m_state->cancelled; }

void CancellationSource::cancelState(const std::shared_ptr<detail::CancelState> &state) {
    if (state->cancelled)
        return;
    state->cancelled = true;
    // Callbacks may register or unregister others; run a snapshot.
    auto callbacks = std::move(state->callbacks);
    state->callbacks.clear();
    for (auto &[id, callback] : callbacks)
        callback();
}

} // namespace ombrix
