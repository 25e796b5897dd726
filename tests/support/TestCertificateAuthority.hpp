#pragma once

#include <string>

namespace velmora {

/// A server certificate and its private key, both PEM.
struct TestServerCertificate {
    std::string certificatePem;
    std::string privateKeyPem;
};

/// A throw-away certificate authority made in memory for TLS tests (P-256 keys,
/// SHA-256 signatures). Nothing touches the disk or the system trust store.
class TestCertificateAuthority {
public:
    /// Makes the CA key and its self-signed certificate. Throws on OpenSSL failures.
    TestCertificateAuthority();

    /// The CA certificate, to inject as the only trust anchor.
    const std::string& certificatePem() const { return certificatePem_; }

    /// Issues a server certificate whose subjectAltName is `subjectAltName`, in OpenSSL's
    /// notation ("DNS:localhost", "IP:127.0.0.1").
    TestServerCertificate issue(const std::string& subjectAltName) const;

private:
    std::string certificatePem_;
    std::string privateKeyPem_;
};

}  // namespace velmora
