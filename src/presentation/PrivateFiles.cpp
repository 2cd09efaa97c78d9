#include "presentation/PrivateFiles.h"

#include "core/Errors.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <cerrno>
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

void writeAtomically(const QString &path, const QByteArray &bytes, bool ownerOnly) {
    writeAtomically(path, QList<QByteArray>{bytes}, ownerOnly);
}

void writeAtomically(const QString &path, const QList<QByteArray> &pieces, bool ownerOnly) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw PlatformError(file.error(), QStringLiteral("a file could not be opened for writing"));
    // The temporary file is narrowed while it is still empty, so the data is never
    // readable by others, neither there nor under the final name.
    if (ownerOnly && !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        file.cancelWriting();
        throw PlatformError(file.error(), QStringLiteral("a file's permissions could not be set"));
    }
    for (const auto &piece : pieces) {
        if (file.write(piece) != piece.size()) {
            file.cancelWriting();
            throw PlatformError(file.error(), QStringLiteral("a file could not be written"));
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
