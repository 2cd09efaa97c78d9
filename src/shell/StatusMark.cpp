#include "shell/StatusMark.h"

#include "core/Errors.h"
#include "shell/OmbrixAppletDelivery.h"

namespace ombrix {

StatusMark::StatusMark(Sleeper &sleeper, std::function<void(bool)> changed)
    : m_sleeper(sleeper), m_changed(std::move(changed)) {}

StatusMark::~StatusMark() {
    if (m_waiting)
        m_waiting->cancel();
}

void StatusMark::update(const QString &status) {
    if (status == OmbrixAppletDelivery::connectedText) {
        if (m_waiting) {
            m_waiting->cancel();
            m_waiting.reset();
        }
        setMarked(false);
        return;
    }
    // One status after another without the connected one between them: the time
    // counts from the first.
    if (m_marked || m_waiting)
        return;
    m_waiting.emplace();
    markAfterDelay(m_waiting->token());
}

QCoro::Task<void> StatusMark::markAfterDelay(CancellationToken token) {
    try {
        auto waiting = m_sleeper.sleep(delay, token);
        co_await waiting;
    } catch (const CancellationError &) {
        // Cancelled by the connected status or the destructor: `this` may be gone.
        co_return;
    }
    m_waiting.reset();
    setMarked(true);
}

void StatusMark::setMarked(bool marked) {
    if (marked == m_marked)
        return;
    m_marked = marked;
    if (m_changed)
        m_changed(marked);
}

} // namespace ombrix
