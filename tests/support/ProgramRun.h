#pragma once

// Runs a program to its end while this process's event loop turns, so that this
// process can answer it over the bus meanwhile.

#include "support/Sync.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>
#include <functional>

namespace ombrix::test {

struct Finished {
    // -1: it did not start, did not end in time or died of a signal.
    int code = -1;
    QString out;
    QString err;
};

// `whileRunning` runs once the program has started.
inline Finished runToEnd(const QString &program, const QStringList &arguments,
                         const QProcessEnvironment &environment, std::chrono::milliseconds limit,
                         const std::function<void(QProcess &)> &whileRunning = {}) {
    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(program, arguments);
    Finished finished;
    if (!child.waitForStarted(5000)) {
        finished.err = QStringLiteral("(did not start)");
        return finished;
    }
    if (whileRunning)
        whileRunning(child);
    if (!spinUntil([&] { return child.state() == QProcess::NotRunning; }, limit)) {
        child.kill();
        child.waitForFinished(2000);
        finished.err = QStringLiteral("(did not end in time)");
        return finished;
    }
    finished.code = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    finished.out = QString::fromUtf8(child.readAllStandardOutput());
    finished.err = QString::fromUtf8(child.readAllStandardError());
    return finished;
}

} // namespace ombrix::test
