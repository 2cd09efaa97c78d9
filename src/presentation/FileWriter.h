#pragma once

// File work off the main thread: one writer thread that does the queued jobs one
// at a time, in the order they were queued, so that saves of one file (and of
// files that depend on each other) land in order. A caller awaits its job through
// the Pending it gets back; the event loop runs on meanwhile.
//
// Besides jobs that are awaited, a file may be kept up to date lazily
// (writeLater): its bytes are made on the main thread and written when the writer
// has had nothing else to do for a short while (or has been busy for too long),
// and only the newest state is written, whatever the number of changes in
// between. Such files are caches and records that may trail by a moment; a file
// whose every change must be on disk before the caller goes on is written with
// write().
//
// An idle writer sleeps without a time-out: no wake-ups between events.

#include "core/Async.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace ombrix {

class FileWriter : public QObject {
    Q_OBJECT

public:
    // `quiet`: how long the writer waits without other work before it writes a
    // lazily kept file; `longest`: how long such a file may trail at most.
    explicit FileWriter(std::chrono::milliseconds quiet = std::chrono::milliseconds(150),
                        std::chrono::milliseconds longest = std::chrono::seconds(2), QObject *parent = nullptr);
    // Writes every lazily kept file, does every queued job and ends the thread.
    ~FileWriter() override;
    FileWriter(const FileWriter &) = delete;
    FileWriter &operator=(const FileWriter &) = delete;

    // Runs `work` on the writer thread after every job queued before it. The
    // Pending settles with its outcome (an exception it throws is the failure).
    Pending<void> run(std::function<void()> work);

    // Replaces the file at `path` with `bytes` atomically (see files::writeAtomically).
    Pending<void> write(QString path, QByteArray bytes);

    // Keeps `path` lazily up to date: `encode` (called on the main thread) makes its
    // bytes when the writer gets to it. A later call for the same path replaces an
    // earlier one not yet written. The file's folder is made (0700) when missing.
    // Failures are dropped: the next change writes again.
    void writeLater(QString path, std::function<QByteArray()> encode);
    // Writes a lazily kept file now, if it has changes not yet written, and forgets
    // its `encode` (call it before whatever `encode` reads goes away).
    void settle(const QString &path);

    // On an inline writer (no thread) every job runs at once on the caller's
    // thread; for tests and tools.
    static std::unique_ptr<FileWriter> inlineWriter();

private:
    struct Inline {};
    explicit FileWriter(Inline);

    struct Job {
        std::function<void()> work;
        Pending<void> done;
    };
    struct Later {
        std::function<QByteArray()> encode;
        std::chrono::steady_clock::time_point since;
    };

    void loop();
    void enqueue(Job job);
    // Queues the write of a lazily kept file, into its folder (made when missing).
    void writeKept(QString path, QByteArray bytes);
    // On the main thread: encodes every lazily kept file with changes and queues its write.
    void encodeDue();

    const std::chrono::milliseconds m_quiet;
    const std::chrono::milliseconds m_longest;
    const bool m_inline = false;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    bool m_encodeRequested = false;
    std::chrono::steady_clock::time_point m_lastJob;
    // Lazily kept files, by path; guarded by m_mutex.
    QHash<QString, Later> m_later;
    std::thread m_thread;
};

} // namespace ombrix
