#include "presentation/FileWriter.h"

#include "presentation/PrivateFiles.h"

#include <QFileInfo>
#include <QMetaObject>

#include <algorithm>

namespace ombrix {

FileWriter::FileWriter(std::chrono::milliseconds quiet, std::chrono::milliseconds longest, QObject *parent)
    : QObject(parent), m_quiet(quiet), m_longest(longest), m_lastJob(std::chrono::steady_clock::now()) {
    m_thread = std::thread([this] { loop(); });
}

FileWriter::FileWriter(Inline) : m_quiet(0), m_longest(0), m_inline(true) {}

std::unique_ptr<FileWriter> FileWriter::inlineWriter() {
    return std::unique_ptr<FileWriter>(new FileWriter(Inline{}));
}

FileWriter::~FileWriter() {
    if (m_inline)
        return;
    encodeDue();
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

Pending<void> FileWriter::run(std::function<void()> work) {
    Job job{std::move(work), Pending<void>()};
    Pending<void> done = job.done;
    if (m_inline) {
        try {
            job.work();
            done.resolve();
        } catch (...) {
            done.reject(std::current_exception());
        }
        return done;
    }
    enqueue(std::move(job));
    return done;
}

Pending<void> FileWriter::write(QString path, QByteArray bytes) {
    return run([path = std::move(path), bytes = std::move(bytes)] {
        files::writeAtomically(path, bytes);
    });
}

void FileWriter::writeLater(QString path, std::function<QByteArray()> encode) {
    if (m_inline) {
        writeKept(std::move(path), encode());
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        auto found = m_later.find(path);
        const auto since = found != m_later.end() ? found->since : std::chrono::steady_clock::now();
        m_later.insert(path, Later{std::move(encode), since});
    }
    m_wake.notify_all();
}

void FileWriter::settle(const QString &path) {
    Later later;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_later.find(path);
        if (found == m_later.end())
            return;
        later = std::move(*found);
        m_later.erase(found);
    }
    writeKept(path, later.encode());
}

void FileWriter::writeKept(QString path, QByteArray bytes) {
    run([path = std::move(path), bytes = std::move(bytes)] {
        try {
            files::makeFolder(QFileInfo(path).absolutePath());
            files::writeAtomically(path, bytes);
        } catch (...) {
            // Dropped: the next change writes the file again.
        }
    });
}

void FileWriter::enqueue(Job job) {
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_all();
}

void FileWriter::encodeDue() {
    QHash<QString, Later> due;
    {
        std::lock_guard lock(m_mutex);
        due.swap(m_later);
        m_encodeRequested = false;
    }
    for (auto it = due.begin(); it != due.end(); ++it)
        writeKept(it.key(), it->encode());
}

void FileWriter::loop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Lazily kept files are due after a quiet stretch, or when one has trailed too long.
        if (!m_later.isEmpty() && !m_encodeRequested) {
            auto oldest = std::chrono::steady_clock::time_point::max();
            for (const auto &later : std::as_const(m_later))
                oldest = std::min(oldest, later.since);
            const auto dueAt = std::min(std::max(m_lastJob, oldest) + m_quiet, oldest + m_longest);
            if (std::chrono::steady_clock::now() >= dueAt) {
                m_encodeRequested = true;
                QMetaObject::invokeMethod(this, [this] { encodeDue(); }, Qt::QueuedConnection);
            } else if (m_jobs.empty() && !m_stopping) {
                m_wake.wait_until(lock, dueAt);
                continue;
            }
        }
        if (m_jobs.empty()) {
            if (m_stopping)
                return;
            m_wake.wait(lock);
            continue;
        }
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        // The job's captures (the bytes) go before its caller resumes: the caller
        // may change them at once, and a copy still held here would make it copy.
        std::exception_ptr failure;
        try {
            job.work();
        } catch (...) {
            failure = std::current_exception();
        }
        job.work = nullptr;
        if (failure)
            job.done.reject(failure);
        else
            job.done.resolve();
        lock.lock();
        m_lastJob = std::chrono::steady_clock::now();
    }
}

} // namespace ombrix
