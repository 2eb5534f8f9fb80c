// Test certificates made at run time (nothing secret is kept in the tree) and a TLS server on OpenSSL
// that talks over memory, to stand for a print server that switches its connection to TLS.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testsupport::tls {

using Bytes = std::vector<unsigned char>;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

struct Identity {
    Key key;
    Cert cert;
};

struct CertSpec {
    CertSpec(std::string name, long from = -1, long to = 30, bool isCa = false, std::vector<std::string> dns = {},
             std::vector<std::string> ip = {})
        : commonName(std::move(name)), validFromDays(from), validToDays(to), ca(isCa), dnsNames(std::move(dns)),
          ipAddresses(std::move(ip))
    {
    }
    std::string commonName;
    long validFromDays;  // relative to now
    long validToDays;
    bool ca;
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
};

// A P-256 key and a certificate for it, signed by `issuer` (null: self-signed).
Identity MakeIdentity(const CertSpec& spec, const Identity* issuer = nullptr);

std::string CertPem(const X509* cert);
std::string KeyPem(EVP_PKEY* key);

// Writes "<stem>.pem" (the certificate, then `chain`) into <state>/certstores/<location>/<store>/ and,
// with a key, "<stem>.key" with the file mode `keyMode`.
void PutInStore(const std::string& location, const std::string& store, const std::string& stem, const X509* cert,
                EVP_PKEY* key = nullptr, unsigned keyMode = 0600, const std::vector<const X509*>& chain = {});

// A TLS server over memory: Feed hands it the client's bytes, TakeOutput gives what it sends.
class Server {
public:
    // minVersion/maxVersion: TLS1_2_VERSION, TLS1_3_VERSION. With `clientCa` a client certificate
    // signed by it is required.
    Server(const Identity& identity, int minVersion, int maxVersion, const X509* clientCa = nullptr);
    // Another connection of the server `other` belongs to, on its context (certificate, versions,
    // client check): a test that makes many connections makes the context once.
    struct SameContext {};
    Server(SameContext, const Server& other);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void Feed(const Bytes& bytes);
    Bytes TakeOutput();
    // Runs the handshake on what was fed; true once it is done. `failed` when it cannot be.
    bool Handshake();
    bool Failed() const { return m_failed; }
    // One record per call.
    void Write(const std::string& plain);
    // All plain text the fed records carry.
    std::string Read();
    std::string PeerCommonName() const;
    int Version() const;

private:
    void Connect();

    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    BIO* m_in = nullptr;
    BIO* m_out = nullptr;
    bool m_failed = false;
};

}  // namespace testsupport::tls
