#include "protocol/http/HttpSession.h"

namespace ombrix::http {

namespace {
const char *describe(HttpClientError::Kind kind) {
    switch (kind) {
    case HttpClientError::Kind::timedOut: return "HTTP call timed out";
    case HttpClientError::Kind::tls: return "TLS failure";
    case HttpClientError::Kind::connection: return "connection failure";
    case HttpClientError::Kind::protocol: return "HTTP protocol failure";
    }
    return "HTTP failure";
}
} // namespace

HttpClientError::HttpClientError(Kind kind, const QString &detail)
    : std::runtime_error(std::string(describe(kind)) + (detail.isEmpty() ? "" : ": " + detail.toStdString())),
      m_kind(kind) {}

void Request::setHeader(const QByteArray &name, const QByteArray &value) {
    for (auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            header.second = value;
            return;
        }
    }
    headers.append({name, value});
}

std::optional<QByteArray> Request::header(const QByteArray &name) const {
    for (const auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return std::nullopt;
}

std::optional<QByteArray> ResponseHead::header(const QByteArray &name) const {
    std::optional<QByteArray> joined;
    for (const auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) != 0)
            continue;
        if (joined)
            joined->append(", ").append(header.second);
        else
            joined = header.second;
    }
    return joined;
}

QByteArray ResponseHead::mimeType() const {
    const auto contentType = header("Content-Type").value_or(QByteArray());
    const auto semicolon = contentType.indexOf(';');
    return (semicolon < 0 ? contentType : contentType.left(semicolon)).trimmed().toLower();
}

} // namespace ombrix::http
