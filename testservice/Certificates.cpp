#include "Certificates.h"

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace ombrix::testservice {

namespace {

struct Authority {
    X509 *certificate = nullptr;
    EVP_PKEY *key = nullptr;
    long nextSerial = 2;

    ~Authority() {
        X509_free(certificate);
        EVP_PKEY_free(key);
    }
};

// Server identities by host, freed when the process ends.
struct Identities : std::map<std::string, ServerIdentity> {
    ~Identities() {
        for (auto &[host, identity] : *this) {
            X509_free(identity.certificate);
            EVP_PKEY_free(identity.key);
        }
    }
};

std::mutex &lock() {
    static std::mutex mutex;
    return mutex;
}

[[noreturn]] void fail(const char *what) {
    throw std::runtime_error(std::string("test certificates: ") + what);
}

EVP_PKEY *newKey() {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    if (!key)
        fail("key generation failed");
    return key;
}

void addExtension(X509 *certificate, X509 *issuer, int nid, const char *value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension || !X509_add_ext(certificate, extension, -1))
        fail("extension could not be added");
    X509_EXTENSION_free(extension);
}

X509 *newCertificate(const std::string &commonName, EVP_PKEY *key, long serial, X509 *issuer) {
    X509 *certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 7L * 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME *name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("Ombrix test service"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(commonName.c_str()), -1, -1, 0);
    X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : name);
    return certificate;
}

void sign(X509 *certificate, EVP_PKEY *issuerKey) {
    if (!X509_sign(certificate, issuerKey, EVP_sha256()))
        fail("signing failed");
}

Authority &authority() {
    static Authority ca;
    if (!ca.certificate) {
        ca.key = newKey();
        ca.certificate = newCertificate("Ombrix test CA", ca.key, 1, nullptr);
        addExtension(ca.certificate, ca.certificate, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(ca.certificate, ca.certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(ca.certificate, ca.certificate, NID_subject_key_identifier, "hash");
        sign(ca.certificate, ca.key);
    }
    return ca;
}

} // namespace

const Certificates &Certificates::instance() {
    static Certificates certificates;
    return certificates;
}

Certificates::Certificates() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ombrix-test-tls-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        fail("no temporary folder");
    m_folder = pattern;
    m_caFile = m_folder + "/ca.pem";

    std::lock_guard guard(lock());
    FILE *file = std::fopen(m_caFile.c_str(), "w");
    if (!file || !PEM_write_X509(file, authority().certificate))
        fail("the CA file could not be written");
    std::fclose(file);

    static const std::string folder = m_folder;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    });
}

ServerIdentity Certificates::serverIdentity(const std::string &host) const {
    static Identities made;
    std::lock_guard guard(lock());
    if (auto found = made.find(host); found != made.end())
        return found->second;

    Authority &ca = authority();
    ServerIdentity identity;
    identity.key = newKey();
    identity.certificate = newCertificate(host, identity.key, ca.nextSerial++, ca.certificate);
    addExtension(identity.certificate, ca.certificate, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(identity.certificate, ca.certificate, NID_key_usage, "critical,digitalSignature");
    addExtension(identity.certificate, ca.certificate, NID_ext_key_usage, "serverAuth");
    addExtension(identity.certificate, ca.certificate, NID_subject_alt_name, ("DNS:" + host).c_str());
    addExtension(identity.certificate, ca.certificate, NID_authority_key_identifier, "keyid:always");
    sign(identity.certificate, ca.key);
    made.emplace(host, identity);
    return identity;
}

} // namespace ombrix::testservice
