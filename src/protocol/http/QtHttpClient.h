#pragma once

// The HTTPS client over QNetworkAccessManager.
//
// Every session has a manager of its own with nothing that outlives a call: a
// cookie jar that never keeps or hands out a cookie, no cache, no stored
// credentials (an authentication challenge is never answered, so the 401 is the
// answer), and redirects never followed (a 3xx answer is the final answer).
// TLS is always verified against the system trust store, plus the operator's
// extra CA certificates when given. Time-outs are kept by our own timers so that
// every abort carries its reason (a time-out, a cancellation, a cap reached).

#include "protocol/http/HttpSession.h"

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

#include <memory>

namespace ombrix::http {

class QtHttpClient : public Client {
public:
    struct Options {
        // When set, connections go to this address instead of the URL's host and
        // port, while the certificate is still verified for, SNI still names, and
        // "Host:" still carries the URL's host (like curl --connect-to).
        QString connectHost;
        quint16 connectPort = 0;
        // Trusted in addition to the system trust store.
        QList<QSslCertificate> extraCaCertificates;
    };

    QtHttpClient();
    explicit QtHttpClient(Options options);

    // Reads OMBRIX_CONNECT_TO=HOST:PORT and OMBRIX_CA_FILE=PATH (PEM, one or more
    // certificates) once. A malformed or unreadable setting throws std::invalid_argument.
    static std::unique_ptr<QtHttpClient> fromEnvironment();
    // The same from explicit texts; an empty text leaves that setting unset.
    static Options parseOptions(const QByteArray &connectTo, const QByteArray &caFile);

    std::unique_ptr<Session> makeSession(SessionSettings settings) override;

    const Options &options() const { return m_options; }

private:
    Options m_options;
    QSslConfiguration m_tls;
};

} // namespace ombrix::http
