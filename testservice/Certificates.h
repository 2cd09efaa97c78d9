#pragma once

// Certificates for the local test service, made once per process when first
// asked for: a CA, a server certificate for "ombrix.test" and one for another
// host, all signed by that CA. Nothing here is ever committed or reused across runs.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace ombrix::testservice {

struct ServerIdentity {
    X509 *certificate = nullptr;
    EVP_PKEY *key = nullptr;
};

class Certificates {
public:
    static const Certificates &instance();

    // The CA certificate as a PEM file (what OMBRIX_CA_FILE names).
    const std::string &caFile() const { return m_caFile; }
    // The folder the files live in (removed when the process ends).
    const std::string &folder() const { return m_folder; }
    // A certificate for `host` signed by the CA (made on first request, then cached).
    ServerIdentity serverIdentity(const std::string &host) const;

    Certificates(const Certificates &) = delete;
    Certificates &operator=(const Certificates &) = delete;

private:
    Certificates();

    std::string m_folder;
    std::string m_caFile;
};

} // namespace ombrix::testservice
