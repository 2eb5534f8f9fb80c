/*
 * Makes P-256 certificates, saves them as PEM files under the state directory, and plays the
 * server side of TLS entirely in memory. An Identity from MakeIdentity can sign further ones, be
 * put in a store, or be given to a Server. The Server opens no socket: the caller passes the
 * client's bytes to Feed, calls Handshake, Read or Write, and carries the result of TakeOutput
 * back to the client. Handshake is called again after more input until it returns true.
 */
#include "tests/support/TlsTestPeer.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/System.h"

namespace testsupport::tls {
namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

void Check(bool ok, const char* what)
{
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    Check(extension != nullptr, "extension");
    // X509_add_ext stores a copy, at the end because of the -1, so the extension made here still
    // has to be freed.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// The data pointer refers to the BIO's own buffer, which has no terminating null, so the text is
// copied by length while the BIO is alive.
std::string BioText(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

void WriteFile(const std::filesystem::path& path, const std::string& text, unsigned mode)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode),
                                 std::filesystem::perm_options::replace);
}

}  // namespace

Identity MakeIdentity(const CertSpec& spec, const Identity* issuer)
{
    // Shared by the whole process and atomic, so certificates made on different threads still get
    // different serial numbers.
    static std::atomic<long> serial{1};
    Identity made;
    made.key.reset(EVP_EC_gen("P-256"));
    Check(made.key != nullptr, "key");
    made.cert.reset(X509_new());
    X509* cert = made.cert.get();
    // The version field counts from zero, so 2 means X.509 v3, which the extensions below require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    // Both limits are day offsets from now; -10 and -1 would give a certificate that expired
    // yesterday.
    X509_time_adj_ex(X509_getm_notBefore(cert), static_cast<int>(spec.validFromDays), 0, nullptr);
    X509_time_adj_ex(X509_getm_notAfter(cert), static_cast<int>(spec.validToDays), 0, nullptr);
    X509_set_pubkey(cert, made.key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1, 0);
    // Without an issuer the certificate names itself as issuer and is signed with its own key.
    X509* signerCert = issuer != nullptr ? issuer->cert.get() : cert;
    EVP_PKEY* signerKey = issuer != nullptr ? issuer->key.get() : made.key.get();
    X509_set_issuer_name(cert, X509_get_subject_name(signerCert));
    AddExtension(cert, signerCert, NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (spec.ca) AddExtension(cert, signerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    std::string alt;
    for (const std::string& dns : spec.dnsNames) alt += (alt.empty() ? "DNS:" : ",DNS:") + dns;
    for (const std::string& ip : spec.ipAddresses) alt += (alt.empty() ? "IP:" : ",IP:") + ip;
    if (!alt.empty()) AddExtension(cert, signerCert, NID_subject_alt_name, alt);
    // Signing comes last because the signature covers every field and extension set above.
    Check(X509_sign(cert, signerKey, EVP_sha256()) > 0, "sign");
    return made;
}

std::string CertPem(const X509* cert)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), const_cast<X509*>(cert));
    return BioText(bio.get());
}

std::string KeyPem(EVP_PKEY* key)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return BioText(bio.get());
}

void PutInStore(const std::string& location, const std::string& store, const std::string& stem, const X509* cert,
                EVP_PKEY* key, unsigned keyMode, const std::vector<const X509*>& chain)
{
    const std::filesystem::path directory =
        std::filesystem::path(platform::StateDirectory()) / "certstores" / location / store;
    std::filesystem::create_directories(directory);
    // The certificate itself comes first in the file, followed by the chain in the order given. A
    // null key means that no .key file is written.
    std::string pem = CertPem(cert);
    for (const X509* link : chain) pem += CertPem(link);
    WriteFile(directory / (stem + ".pem"), pem, 0644);
    if (key != nullptr) WriteFile(directory / (stem + ".key"), KeyPem(key), keyMode);
}

Server::Server(const Identity& identity, int minVersion, int maxVersion, const X509* clientCa)
{
    m_ctx = SSL_CTX_new(TLS_server_method());
    Check(m_ctx != nullptr, "server context");
    SSL_CTX_set_min_proto_version(m_ctx, minVersion);
    SSL_CTX_set_max_proto_version(m_ctx, maxVersion);
    SSL_CTX_use_certificate(m_ctx, identity.cert.get());
    SSL_CTX_use_PrivateKey(m_ctx, identity.key.get());
    // A client CA makes a client certificate mandatory: the handshake fails when the client sends
    // none or one that does not verify.
    if (clientCa != nullptr) {
        X509_STORE_add_cert(SSL_CTX_get_cert_store(m_ctx), const_cast<X509*>(clientCa));
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    Connect();
}

// A second connection on the same context, so sessions from the first can be resumed. The added
// reference balances the SSL_CTX_free that each destructor performs.
Server::Server(SameContext, const Server& other) : m_ctx(other.m_ctx)
{
    SSL_CTX_up_ref(m_ctx);
    Connect();
}

void Server::Connect()
{
    m_ssl = SSL_new(m_ctx);
    m_in = BIO_new(BIO_s_mem());
    m_out = BIO_new(BIO_s_mem());
    // Hands both BIOs over to the SSL object, which is why the destructor does not free them
    // itself.
    SSL_set_bio(m_ssl, m_in, m_out);
    SSL_set_accept_state(m_ssl);
}

Server::~Server()
{
    SSL_free(m_ssl);
    SSL_CTX_free(m_ctx);
}

void Server::Feed(const Bytes& bytes)
{
    if (!bytes.empty()) BIO_write(m_in, bytes.data(), static_cast<int>(bytes.size()));
}

Bytes Server::TakeOutput()
{
    Bytes out(static_cast<std::size_t>(BIO_ctrl_pending(m_out)));
    if (!out.empty()) BIO_read(m_out, out.data(), static_cast<int>(out.size()));
    return out;
}

bool Server::Handshake()
{
    // SSL_get_error also looks at the thread's error queue, so an old entry could make a plain
    // wait for input look like a failure.
    ERR_clear_error();
    const int result = SSL_do_handshake(m_ssl);
    if (result == 1) return true;
    // Needing more input is the normal case and leaves m_failed alone; any other result marks the
    // connection as failed.
    if (SSL_get_error(m_ssl, result) != SSL_ERROR_WANT_READ) m_failed = true;
    return false;
}

void Server::Write(const std::string& plain)
{
    std::size_t written = 0;
    Check(SSL_write_ex(m_ssl, plain.data(), plain.size(), &written) == 1, "server write");
}

// Reads until no further data can be decrypted, so the result may be empty. A message of 10000
// bytes takes at least three rounds of the 4096-byte buffer.
std::string Server::Read()
{
    std::string plain;
    char buffer[4096];
    std::size_t got = 0;
    while (SSL_read_ex(m_ssl, buffer, sizeof buffer, &got) == 1) plain.append(buffer, got);
    return plain;
}

std::string Server::PeerCommonName() const
{
    // This call returns a reference of its own, hence the X509_free below. The result is empty
    // when the client sent no certificate.
    X509* peer = SSL_get1_peer_certificate(m_ssl);
    if (peer == nullptr) return {};
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
    X509_free(peer);
    return name;
}

int Server::Version() const
{
    return SSL_version(m_ssl);
}

}  // namespace testsupport::tls
