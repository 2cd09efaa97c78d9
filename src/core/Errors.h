#pragma once

#include <QString>

#include <stdexcept>

namespace ombrix {

// The error every cancelled wait fails with: a cancelled job, an aborted network
// call, a stopped timer, an abandoned callback.
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("operation cancelled") {}
};

// Input that is not JSON (or not an object or array at top level, or nested too deeply).
class JsonReadError : public std::runtime_error {
public:
    explicit JsonReadError(const QString &reason)
        : std::runtime_error("JSON could not be read: " + reason.toStdString()) {}
};

// A value that cannot be written as JSON.
class JsonWriteError : public std::runtime_error {
public:
    explicit JsonWriteError(const QString &reason)
        : std::runtime_error("JSON could not be written: " + reason.toStdString()) {}
};

// A failure of a desktop service (secret store, notification server, file system),
// with the service's numeric code. The message never carries user data.
class PlatformError : public std::runtime_error {
public:
    PlatformError(long code, const QString &what)
        : std::runtime_error(what.toStdString()), m_code(code) {}
    long code() const noexcept { return m_code; }

private:
    long m_code;
};

} // namespace ombrix
