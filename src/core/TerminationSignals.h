#pragma once

// SIGTERM, SIGINT and SIGHUP (a logout or `systemctl --user stop`, Ctrl-C, a
// closed terminal) as events of the main thread's loop. The handler only writes
// the signal's number into a pipe (the self-pipe pattern); what the signal means
// is decided on the loop, where everything may be done safely.
//
// The applet takes a signal as "Quit" (its pending writes land, exit status 0);
// a one-shot command runs through runInterruptibly(), so that a signal cancels it
// and it exits with the status a shell shows for the signal (130 for SIGINT).

#include "core/Cancellation.h"

#include <QObject>

#include <qcoro/qcorotask.h>

#include <csignal>
#include <functional>

class QSocketNotifier;

namespace ombrix {

class TerminationSignals : public QObject {
    Q_OBJECT

public:
    // Catches the three signals for the life of this object; their former
    // handling comes back after. One object at a time per process, made on the
    // main thread (the one whose loop reads the pipe).
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

    TerminationSignals(const TerminationSignals &) = delete;
    TerminationSignals &operator=(const TerminationSignals &) = delete;

    // The first signal read from the pipe, 0 before one.
    int first() const { return m_first; }

    // The status a shell shows for a process that `signal` interrupted.
    static int exitStatus(int signal) { return 128 + signal; }

Q_SIGNALS:
    // Every signal caught, on the main thread's loop.
    void received(int signal);

private:
    void readPipe();

    int m_pipe[2] = {-1, -1};
    QSocketNotifier *m_notifier = nullptr;
    struct sigaction m_former[3] = {};
    int m_first = 0;
};

// Runs a one-shot command to its end and answers its exit status. A signal
// caught meanwhile (or before) cancels the command's token; once the command
// has unwound (it must honour its token, and is given at most `unwind` to do
// so) the answer is the signal's exit status instead, never 0.
QCoro::Task<int> runInterruptibly(std::function<QCoro::Task<int>(CancellationToken)> command,
                                  TerminationSignals *terminations, int unwindMilliseconds = 2000);

} // namespace ombrix
