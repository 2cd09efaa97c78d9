#pragma once

// SIGTERM, SIGINT and SIGHUP (a logout or `systemctl --user stop`, Ctrl-C, a
// closed terminal) as events of the main thread's loop. The handler only writes
// the signal's number into a pipe (the self-pipe pattern); what the signal means
// is decided on the loop, where everything may be done safely.
//
// The applet takes a signal as "Quit" (its pending writes land, exit status 0);
// a one-shot command runs through runInterruptibly(), so that a signal cancels it
// and, once it has unwound, the process ends by that very signal (endBySignal):
// a shell running it in a loop sees the command died of Ctrl-C and stops too.
//
// Once one of the three has come, a SIGINT or SIGTERM (a second Ctrl-C, an
// impatient kill) ends the process at once, by the default action, whatever the
// loop is doing.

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

    // Reads what the pipe holds now, without waiting for the loop; first() after.
    void readPending() { readPipe(); }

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

// How a one-shot command ended: with its exit status, or interrupted by a signal.
struct CommandEnd {
    int status = 0;
    // The signal that interrupted the command; 0 when it ran to its end.
    int signal = 0;
};

// Runs a one-shot command to its end. A signal caught meanwhile (or before)
// cancels the command's token; once the command has unwound (it must honour its
// token, and is given at most `unwindMilliseconds` to do so) the answer names
// the signal, and the process is to end by it.
QCoro::Task<CommandEnd> runInterruptibly(std::function<QCoro::Task<int>(CancellationToken)> command,
                                         TerminationSignals *terminations, int unwindMilliseconds = 2000);

// Ends the process by `signal` as if it had never been caught: the standard
// streams flushed, the signal's default action restored and the signal raised.
[[noreturn]] void endBySignal(int signal);

} // namespace ombrix
