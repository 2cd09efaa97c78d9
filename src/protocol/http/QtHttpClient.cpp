#include "protocol/http/QtHttpClient.h"

#include "protocol/http/QtHttpSession.h"

#include <QFile>
#include <QSslSocket>
#include <QUrl>

#include <stdexcept>

namespace ombrix::http {

namespace {

[[noreturn]] void refuse(const std::string &what) {
    throw std::invalid_argument(what);
}

// "HOST:PORT", or "[IPv6]:PORT".
void parseConnectTo(const QByteArray &text, QtHttpClient::Options &options) {
    const QString value = QString::fromUtf8(text);
    const auto colon = value.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        refuse("OMBRIX_CONNECT_TO must be HOST:PORT");
    QString host = value.left(colon);
    const QString portText = value.mid(colon + 1);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);

    bool portValid = !portText.isEmpty() && portText.size() <= 5;
    for (const QChar c : portText)
        portValid = portValid && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    const int port = portValid ? portText.toInt() : 0;
    if (port < 1 || port > 65535)
        refuse("OMBRIX_CONNECT_TO has no valid port");

    QUrl probe;
    probe.setScheme(QStringLiteral("https"));
    probe.setHost(host, QUrl::StrictMode);
    if (host.isEmpty() || !probe.isValid() || probe.host().isEmpty())
        refuse("OMBRIX_CONNECT_TO has no valid host");
    options.connectHost = probe.host();
    options.connectPort = static_cast<quint16>(port);
}

void readCaFile(const QByteArray &path, QtHttpClient::Options &options) {
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly))
        refuse("OMBRIX_CA_FILE cannot be read");
    const auto certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (certificates.isEmpty())
        refuse("OMBRIX_CA_FILE holds no PEM certificate");
    for (const auto &certificate : certificates) {
        if (certificate.isNull())
            refuse("OMBRIX_CA_FILE holds a certificate that cannot be read");
    }
    options.extraCaCertificates += certificates;
}

} // namespace

QtHttpClient::Options QtHttpClient::parseOptions(const QByteArray &connectTo, const QByteArray &caFile) {
    Options options;
    if (!connectTo.isEmpty())
        parseConnectTo(connectTo, options);
    if (!caFile.isEmpty())
        readCaFile(caFile, options);
    return options;
}

std::unique_ptr<QtHttpClient> QtHttpClient::fromEnvironment() {
    return std::make_unique<QtHttpClient>(
        parseOptions(qgetenv("OMBRIX_CONNECT_TO"), qgetenv("OMBRIX_CA_FILE")));
}

QtHttpClient::QtHttpClient() : QtHttpClient(Options()) {}

QtHttpClient::QtHttpClient(Options options) : m_options(std::move(options)) {
    if (!QSslSocket::supportsSsl())
        throw std::runtime_error("TLS is not available");
    m_tls = QSslConfiguration::defaultConfiguration();
    m_tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    m_tls.setProtocol(QSsl::SecureProtocols);
    if (!m_options.extraCaCertificates.isEmpty()) {
        // Setting CA certificates turns off Qt's on-demand loading of the system
        // store, so hand it the system store explicitly along with the extra ones.
        // The system store is read once per process (it is slow to load).
        static const QList<QSslCertificate> systemStore = QSslConfiguration::systemCaCertificates();
        m_tls.setCaCertificates(systemStore + m_options.extraCaCertificates);
    }
}

std::unique_ptr<Session> QtHttpClient::makeSession(SessionSettings settings) {
    return std::make_unique<detail::QtSession>(settings, m_options, m_tls);
}

} // namespace ombrix::http
