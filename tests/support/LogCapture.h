#pragma once

// Collects what the program's logging categories write while it lives, one
// "level: message" line each (level: debug, info, warning, critical), in place
// of printing it. Only one at a time.

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace ombrix::test {

class LogCapture {
public:
    LogCapture() {
        s_current = this;
        s_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() {
        qInstallMessageHandler(s_previous);
        s_current = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }
    // The lines that begin with `level` ("warning: ", …).
    QStringList lines(const QString &level) const {
        QStringList chosen;
        for (const auto &line : lines()) {
            if (line.startsWith(level + QStringLiteral(": ")))
                chosen.append(line.mid(level.size() + 2));
        }
        return chosen;
    }

private:
    static const char *levelOf(QtMsgType type) {
        switch (type) {
        case QtDebugMsg: return "debug";
        case QtInfoMsg: return "info";
        case QtWarningMsg: return "warning";
        default: return "critical";
        }
    }
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message) {
        if (!s_current || !context.category || !QByteArray(context.category).startsWith("com.quorvanta.ombrix.")) {
            if (s_previous)
                s_previous(type, context, message);
            return;
        }
        QMutexLocker lock(&s_current->m_mutex);
        s_current->m_lines.append(QString::fromLatin1(levelOf(type)) + QStringLiteral(": ") + message);
    }

    static inline QtMessageHandler s_previous = nullptr;
    static inline LogCapture *s_current = nullptr;
    mutable QMutex m_mutex;
    QStringList m_lines;
};

} // namespace ombrix::test
