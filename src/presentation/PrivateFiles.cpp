#include "presentation/PrivateFiles.h"

#include "core/Errors.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace ombrix::files {

void makeFolder(const QString &path) {
    const QString absolute = QDir::cleanPath(QDir(path).absolutePath());
    const QStringList parts = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current;
    for (const auto &part : parts) {
        current += QLatin1Char('/') + part;
        const QByteArray native = QFile::encodeName(current);
        if (::mkdir(native.constData(), 0700) == 0)
            continue;
        const int error = errno;
        struct stat status {};
        if (error == EEXIST && ::stat(native.constData(), &status) == 0 && S_ISDIR(status.st_mode))
            continue;
        throw PlatformError(error, QStringLiteral("a folder could not be created"));
    }
}

void writeAtomically(const QString &path, const QByteArray &bytes) {
    writeAtomically(path, QList<QByteArray>{bytes});
}

void writeAtomically(const QString &path, const QList<QByteArray> &pieces) {
    QSaveFile file(path);
    // Unbuffered: the pieces go to the file as they are, gathered into few system
    // calls, without a copy through a buffer.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        throw PlatformError(file.error(), QStringLiteral("a file could not be opened for writing"));
    // The temporary file is narrowed while it is still empty, so the data is never
    // readable by others, neither there nor under the final name.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        file.cancelWriting();
        throw PlatformError(file.error(), QStringLiteral("a file's permissions could not be set"));
    }
    std::vector<iovec> vectors;
    vectors.reserve(size_t(pieces.size()));
    for (const auto &piece : pieces)
        if (!piece.isEmpty())
            vectors.push_back(iovec{const_cast<char *>(piece.constData()), size_t(piece.size())});
    const int descriptor = file.handle();
    for (size_t next = 0; next < vectors.size();) {
        const int count = int(std::min<size_t>(vectors.size() - next, IOV_MAX));
        const ssize_t written = ::writev(descriptor, vectors.data() + next, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            const int error = written < 0 ? errno : EIO;
            file.cancelWriting();
            throw PlatformError(error, QStringLiteral("a file could not be written"));
        }
        // Past what was written (a short write resumes inside a piece).
        for (size_t left = size_t(written); left > 0;) {
            iovec &vector = vectors[next];
            if (left >= vector.iov_len) {
                left -= vector.iov_len;
                ++next;
            } else {
                vector.iov_base = static_cast<char *>(vector.iov_base) + left;
                vector.iov_len -= left;
                left = 0;
            }
        }
    }
    if (!file.commit())
        throw PlatformError(file.error(), QStringLiteral("a file could not be replaced"));
}

bool isPlainName(const QString &name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

} // namespace ombrix::files
