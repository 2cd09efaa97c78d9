#include "core/Clock.h"

#include "core/Async.h"

#include <QDateTime>
#include <QTimer>

#include <time.h>

namespace ombrix {

double SystemClock::now() const {
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

double SystemClock::uptime() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

QCoro::Task<void> TimerSleeper::sleep(std::chrono::nanoseconds duration, CancellationToken token) {
    Pending<void> elapsed;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [elapsed] { elapsed.resolve(); });
    timer.start(std::chrono::ceil<std::chrono::milliseconds>(duration));
    auto stop = token.onCancel([&timer] { timer.stop(); });
    co_await elapsed.wait(token);
}

} // namespace ombrix
