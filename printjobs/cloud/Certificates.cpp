/*
 * Decides whether a TLS peer's certificate is accepted, using the Windows certificate functions on
 * top of OpenSSL. verify_certificate_cb converts the peer's own certificate to a Windows context
 * and hands it to Verify, which builds the chain, applies the base policy and has the chain's last
 * element looked up in the current user's root store. Only then is the host name compared. A
 * failure at any of these steps rejects the certificate.
 */
#include "printjobs/cloud/Certificates.h"

#include <openssl/x509.h>

#include <boost/asio/ssl/host_name_verification.hpp>

#include <memory>
#include <vector>

#include "foundation/log/DebugLog.h"
#include "platform/Error.h"

namespace {

// Frees a certificate context on every way out.
class ContextHolder {
public:
    explicit ContextHolder(PCCERT_CONTEXT context) : m_context(context) {}
    ~ContextHolder()
    {
        if (m_context != nullptr) CertFreeCertificateContext(m_context);
    }
    // A copy would free the same context a second time.
    ContextHolder(const ContextHolder&) = delete;
    ContextHolder& operator=(const ContextHolder&) = delete;
    PCCERT_CONTEXT Get() const { return m_context; }

private:
    PCCERT_CONTEXT m_context;
};

// Frees the chain on every way out of Verify. The member is public because CertGetCertificateChain
// writes the pointer straight into it.
class ChainHolder {
public:
    ~ChainHolder()
    {
        if (m_chain != nullptr) CertFreeCertificateChain(m_chain);
    }
    PCCERT_CHAIN_CONTEXT m_chain = nullptr;
};

std::u16string SubjectLine(PCCERT_CONTEXT context)
{
    // The one-line subject, cut to what the line's buffer of 1256 bytes holds.
    char16_t name[628] = {};
    CertGetNameStringW(context, CERT_NAME_RDN_TYPE, 0, nullptr, name, 628);
    return name;
}

}  // namespace

std::u16string GetCertificateDisplayName(PCCERT_CONTEXT context)
{
    // Called without a buffer, the function returns the size including the terminator: 4 for a
    // name of three characters, 1 for no name at all.
    const DWORD size = CertGetNameStringW(context, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    if (size <= 1) return {};
    std::vector<char16_t> name(size);
    CertGetNameStringW(context, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, name.data(), size);
    return std::u16string(name.data());
}

namespace Certificates {

// Looks for exactly this certificate, not merely one with the same subject. The root stays the
// caller's; a store that cannot be opened counts as not known.
bool is_certificate_known_root(PCCERT_CONTEXT root)
{
    if (root == nullptr) return false;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"Root");
    if (store == nullptr) {
        QV_TRACE(QV_TRACE_ERROR, "Certificates::is_certificate_known_root",
                 "Could not open root certificate store for current user, treating certificate of remote host as "
                 "invalid");
        return false;
    }
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                      CERT_FIND_EXISTING, root, nullptr);
    const bool known = found != nullptr;
    if (known) {
        // The search returns a context of its own, which must be freed before the store is closed.
        CertFreeCertificateContext(found);
    } else {
        QV_TRACE(QV_TRACE_ERROR, "Certificates::is_certificate_known_root",
                 "Could not find root CA of remote host in own trusted root store: '%s'",
                 GetCertificateDisplayName(root));
    }
    const BOOL closed = CertCloseStore(store, 0);
    QV_TRACE(QV_TRACE_INFO, "Certificates::is_certificate_known_root", "CertCloseStore returned %d (GetLastError: 0x%x)",
             closed, GetLastError());
    return known;
}

// Passes only if the chain can be built, the policy finds no error and the chain ends in a known
// root.
bool Verify(PCCERT_CONTEXT leaf)
{
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    ChainHolder chain;
    // Revocation is checked for the chain's certificates except the root.
    if (!CertGetCertificateChain(nullptr, leaf, nullptr, nullptr, &para, CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT,
                                 nullptr, &chain.m_chain)) {
        QV_TRACE(QV_TRACE_ERROR, "Certificates::Verify", "CertGetCertificateChain error: %d", GetLastError());
        return false;
    }
    // Worked out early for the log line, which must not read rgpChain[0] of an empty chain; it is
    // judged after the policy.
    const bool hasChain = chain.m_chain->cChain > 0 && chain.m_chain->rgpChain[0]->cElement > 0;
    QV_TRACE(QV_TRACE_INFO, "Certificates::Verify", "Chain built with %d certificates",
             chain.m_chain->cChain > 0 ? chain.m_chain->rgpChain[0]->cElement : 0);
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    // The return value only tells whether the check could be carried out; the verdict itself is in
    // status.dwError.
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain.m_chain, &policy, &status)) {
        QV_TRACE(QV_TRACE_ERROR, "Certificates::Verify", "CertVerifyCertificateChainPolicy error: %d", GetLastError());
        return false;
    }
    if (status.dwError != 0) {
        QV_TRACE(QV_TRACE_ERROR, "Certificates::Verify", "CertVerifyCertificateChainPolicy yielded PolicyStatus.dwError: 0x%x",
                 status.dwError);
        return false;
    }
    if (!hasChain) {
        QV_TRACE(QV_TRACE_ERROR, "Certificates::Verify", "unexpected certificate condition, no root element found");
        return false;
    }
    const CERT_SIMPLE_CHAIN* simple = chain.m_chain->rgpChain[0];
    // The elements run from the leaf up, so with three of them the root is at index 2. hasChain
    // guarantees at least one; with none, the unsigned subtraction would wrap.
    return is_certificate_known_root(simple->rgpElement[simple->cElement - 1]->pCertContext);
}

}  // namespace Certificates

// Called during the handshake for the certificates of the peer's chain, with depth 0 for the
// peer's own.
bool verify_certificate_cb(boost::asio::ssl::verify_context& context, const std::string& host)
{
    X509_STORE_CTX* store = context.native_handle();
    // Issuers are waved through here because Verify judges the whole chain once the peer's own
    // certificate comes up.
    if (X509_STORE_CTX_get_error_depth(store) > 0) return true;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (cert == nullptr) return false;
    // The first call only measures the DER form, the second writes it.
    const int length = i2d_X509(cert, nullptr);
    if (length <= 0) return false;
    std::vector<BYTE> der(static_cast<std::size_t>(length));
    // i2d_X509 moves the pointer it is given past the written bytes, so it gets a copy and der
    // keeps the start.
    BYTE* out = der.data();
    if (i2d_X509(cert, &out) != length) return false;
    ContextHolder leaf(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
    if (leaf.Get() == nullptr) return false;
    const std::u16string displayName = GetCertificateDisplayName(leaf.Get());
    QV_TRACE(QV_TRACE_INFO, "verify_certificate_cb", "verifying SSL certificate: '%s' ('%S')", displayName,
             SubjectLine(leaf.Get()));
    if (!Certificates::Verify(leaf.Get())) return false;
    // The chain is good; the host check alone decides now, so it is asked as for a verified chain.
    if (boost::asio::ssl::host_name_verification(host)(true, context)) return true;
    QV_TRACE(QV_TRACE_ERROR, "verify_certificate_cb", "SSL certificate '%s' does not match hostname '%S'", displayName,
             host);
    return false;
}
