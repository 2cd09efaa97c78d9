#pragma once

// Runs a task to its end on a local event loop and hands back its outcome.
// (QCoro 0.8's waitFor hangs for ever when the task throws, so tests use this:
// https://github.com/qcoro/qcoro/issues/172, fixed in QCoro 0.10.)

#include "core/Async.h"

#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace ombrix::test {

namespace detail {
template<typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::optional<Outcome<T>> *out, QEventLoop *loop) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            out->emplace(Outcome<T>::success());
        } else {
            auto value = co_await task;
            out->emplace(Outcome<T>::success(std::move(value)));
        }
    } catch (...) {
        out->emplace(Outcome<T>::failure(std::current_exception()));
    }
    loop->quit();
}
} // namespace detail

// The task's outcome; throws std::runtime_error when it has not ended within `limit`.
template<typename T>
Outcome<T> run(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::optional<Outcome<T>> outcome;
    QEventLoop loop;
    auto runner = detail::capture<T>(std::move(task), &outcome, &loop);
    if (!outcome) {
        QTimer::singleShot(limit, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!outcome)
        throw std::runtime_error("task did not finish in time");
    return std::move(*outcome);
}

// Processes events for `duration` (lets background work make progress).
inline void spin(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

// Processes events until `done()` holds or `limit` passes; answers done().
template<typename Predicate>
bool spinUntil(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(5);
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    if (!done())
        loop.exec();
    return done();
}

// The exception held by a failed outcome, as type E; nullopt when it succeeded
// or failed with another type.
template<typename E, typename T>
std::optional<E> failureAs(const Outcome<T> &outcome) {
    if (outcome.succeeded())
        return std::nullopt;
    try {
        std::rethrow_exception(outcome.error());
    } catch (const E &error) {
        return error;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace ombrix::test
