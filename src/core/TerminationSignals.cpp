#include "core/TerminationSignals.h"

#include "core/Async.h"

#include <QSocketNotifier>
#include <QTimer>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <stdexcept>
#include <unistd.h>

namespace ombrix {

namespace {

constexpr std::array<int, 3> caughtSignals{SIGTERM, SIGINT, SIGHUP};

// The pipe's writing end, for the handler; -1 when no object catches the signals.
volatile sig_atomic_t writingEnd = -1;

void restoreDefault(int signal) {
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
}

extern "C" void writeSignalNumber(int signal) {
    // Only async-signal-safe calls here; errno is the interrupted code's.
    const int savedErrno = errno;
    const int fd = writingEnd;
    if (fd >= 0) {
        const unsigned char number = static_cast<unsigned char>(signal);
        // A full pipe (signals far faster than the loop reads them) drops this one:
        // the first is all that counts.
        [[maybe_unused]] const auto written = ::write(fd, &number, 1);
    }
    // The shutdown has begun: the next SIGINT or SIGTERM is the default one, and
    // ends the process at once even while the loop is busy. (A SIGHUP, which a
    // closing terminal or session may send after a SIGTERM, is still only noted.)
    restoreDefault(SIGINT);
    restoreDefault(SIGTERM);
    errno = savedErrno;
}

// Resolves `done` when `job` ends, however it ends.
QCoro::Task<void> resolveWhenFinished(Job<int> job, Pending<void> done) {
    try {
        auto ending = job.result();
        co_await ending;
    } catch (...) {
    }
    done.resolve();
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent) : QObject(parent) {
    if (writingEnd >= 0)
        throw std::logic_error("only one TerminationSignals at a time");
    if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("no pipe for the termination signals");
    m_notifier = new QSocketNotifier(m_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::readPipe);
    writingEnd = m_pipe[1];

    struct sigaction action = {};
    action.sa_handler = writeSignalNumber;
    sigemptyset(&action.sa_mask);
    // Other threads' interrupted system calls go on as if nothing happened.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < caughtSignals.size(); ++i)
        ::sigaction(caughtSignals[i], &action, &m_former[i]);
}

TerminationSignals::~TerminationSignals() {
    for (std::size_t i = 0; i < caughtSignals.size(); ++i)
        ::sigaction(caughtSignals[i], &m_former[i], nullptr);
    writingEnd = -1;
    delete m_notifier;
    ::close(m_pipe[0]);
    ::close(m_pipe[1]);
}

void TerminationSignals::readPipe() {
    unsigned char numbers[16];
    for (;;) {
        const auto count = ::read(m_pipe[0], numbers, sizeof numbers);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return;
        for (ssize_t i = 0; i < count; ++i) {
            const int signal = numbers[i];
            if (m_first == 0)
                m_first = signal;
            Q_EMIT received(signal);
        }
    }
}

QCoro::Task<CommandEnd> runInterruptibly(std::function<QCoro::Task<int>(CancellationToken)> command,
                                         TerminationSignals *terminations, int unwindMilliseconds) {
    // Woken by whichever comes first: the command's end or a signal.
    Pending<void> wake;
    const auto connection =
        QObject::connect(terminations, &TerminationSignals::received, terminations, [wake](int) { wake.resolve(); });
    auto job = Job<int>::start(std::move(command));
    auto watching = resolveWhenFinished(job, wake);
    if (terminations->first() != 0)
        wake.resolve();
    co_await wake.wait({});
    QObject::disconnect(connection);

    if (job.isFinished()) {
        try {
            auto result = job.result();
            co_return CommandEnd{co_await result, 0};
        } catch (...) {
            // A command answers with a status; one that failed instead did not succeed.
            co_return CommandEnd{1, 0};
        }
    }

    // Interrupted: the command unwinds (its files written, its calls given up)
    // before the process ends, within a bound should it not honour its token.
    job.cancel();
    Pending<void> unwound;
    auto unwinding = resolveWhenFinished(job, unwound);
    QTimer::singleShot(unwindMilliseconds, terminations, [unwound] { unwound.resolve(); });
    co_await unwound.wait({});
    co_return CommandEnd{128 + terminations->first(), terminations->first()};
}

void endBySignal(int signal) {
    // What the command printed reaches its reader: the default action does not flush.
    std::fflush(nullptr);
    restoreDefault(signal);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    // Not reached for a signal whose default action ends the process.
    std::_Exit(128 + signal);
}

} // namespace ombrix
