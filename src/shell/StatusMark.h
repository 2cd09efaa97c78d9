#pragma once

// Whether the tray icon carries its mark. The plain icon means "Live notifications
// connected"; any other status marks it once it has lasted `delay`. The live
// stream ends as planned every few minutes and shows "Reconnecting to Ombrix…"
// for about a second: too short to mark, so the icon never blinks for it.

#include "core/Cancellation.h"
#include "core/Clock.h"

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace ombrix {

class StatusMark {
public:
    static constexpr std::chrono::seconds delay{10};

    // `changed` is called with the new state each time it changes.
    StatusMark(Sleeper &sleeper, std::function<void(bool marked)> changed);
    ~StatusMark();
    StatusMark(const StatusMark &) = delete;
    StatusMark &operator=(const StatusMark &) = delete;

    // The status line changed (or was set for the first time).
    void update(const QString &status);
    bool marked() const { return m_marked; }

private:
    QCoro::Task<void> markAfterDelay(CancellationToken token);
    void setMarked(bool marked);

    Sleeper &m_sleeper;
    std::function<void(bool)> m_changed;
    // The wait of a status other than the connected one that has not yet lasted `delay`.
    std::optional<CancellationSource> m_waiting;
    bool m_marked = false;
};

} // namespace ombrix
