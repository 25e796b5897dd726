/*
 * Builds short-lived X.509 certificates in memory with OpenSSL. The constructor makes a CA key and
 * a self-signed certificate and keeps both as PEM strings; issue() parses them back, makes a fresh
 * key and signs a server certificate with the CA key. Both paths share makeCertificate() for the
 * basic fields and addExtension() for the rest, and sign last because the signature covers
 * everything set before it. OpenSSL objects live in unique_ptr wrappers, and a failed check()
 * surfaces as std::runtime_error.
 */
#include "support/TestCertificateAuthority.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace velmora {
namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key makeKey() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

std::string drain(BIO* bio) {
    // BIO_get_mem_data lends a pointer into the BIO's own buffer, without a terminating null, so
    // the bytes are copied by length while the BIO is still alive.
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string keyPem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    // The null cipher leaves the key unencrypted, so readKey() needs no passphrase.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "key PEM");
    return drain(bio.get());
}

std::string certificatePemOf(X509* certificate) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), certificate) == 1, "certificate PEM");
    return drain(bio.get());
}

Key readKey(const std::string& pem) {
    // The BIO reads straight from pem's memory rather than from a copy, so pem has to outlive it.
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    check(key != nullptr, "reading the CA key");
    return key;
}

Certificate readCertificate(const std::string& pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    check(certificate != nullptr, "reading the CA certificate");
    return certificate;
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Values such as "hash" and "keyid:always" are worked out from the certificates in this
    // context: the first from the subject's public key, the second from the issuer's key
    // identifier.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    const int added = X509_add_ext(certificate, extension, -1);
    // X509_add_ext stores a copy, so this one is freed here, ahead of the check that may throw.
    X509_EXTENSION_free(extension);
    check(added == 1, "adding an extension");
}

// Subject, serial, a validity window around now, and the public key.
Certificate makeCertificate(EVP_PKEY* key, const std::string& commonName, long serial) {
    Certificate certificate(X509_new());
    check(certificate != nullptr, "certificate");
    // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    // Valid from one hour ago to 24 hours ahead, so a peer whose clock runs slightly behind still
    // accepts it.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
    check(X509_set_pubkey(certificate.get(), key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    return certificate;
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority() {
    const Key key = makeKey();
    Certificate certificate = makeCertificate(key.get(), "Velmora Test CA", 1);
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
    addExtension(certificate.get(), certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate.get(), certificate.get(), NID_key_usage,
                 "critical,keyCertSign,cRLSign");
    // The server certificates depend on this identifier: "keyid:always" in issue() copies it from
    // the CA certificate and fails if there is none.
    addExtension(certificate.get(), certificate.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "signing the CA");
    certificatePem_ = certificatePemOf(certificate.get());
    privateKeyPem_ = keyPem(key.get());
}

TestServerCertificate TestCertificateAuthority::issue(const std::string& subjectAltName) const {
    // Starts at 2 because the CA itself has serial 1. The counter is shared by all authorities in
    // the process.
    static long nextSerial = 2;
    const Key caKey = readKey(privateKeyPem_);
    const Certificate caCertificate = readCertificate(certificatePem_);
    const Key key = makeKey();
    Certificate certificate = makeCertificate(key.get(), "Velmora Test Server", nextSerial++);
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(caCertificate.get()));
    addExtension(certificate.get(), caCertificate.get(), NID_basic_constraints, "CA:FALSE");
    addExtension(certificate.get(), caCertificate.get(), NID_key_usage,
                 "critical,digitalSignature");
    addExtension(certificate.get(), caCertificate.get(), NID_ext_key_usage, "serverAuth");
    addExtension(certificate.get(), caCertificate.get(), NID_subject_alt_name, subjectAltName);
    addExtension(certificate.get(), caCertificate.get(), NID_authority_key_identifier,
                 "keyid:always");
    check(X509_sign(certificate.get(), caKey.get(), EVP_sha256()) > 0, "signing the server");
    return {certificatePemOf(certificate.get()), keyPem(key.get())};
}

}  // namespace velmora
