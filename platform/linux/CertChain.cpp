// Certificate chains on OpenSSL's verifier: the trusted roots are the "ROOT" stores, the intermediates
// the "CA" stores, both locations. Revocation information is never fetched.
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Crypt.h"
#include "platform/Error.h"
#include "platform/linux/CertStoreState.h"

using namespace platform::crypt;

namespace {

// Everything one returned chain points to, in a single allocation: context.rgpChain leads to
// simplePointer, that to simple, and simple.rgpElement through elementPointers to elements. The
// structures point into their own object, so it must not be copied or moved, and the vectors must
// not grow once the pointers are set.
struct ChainObject {
    CERT_CHAIN_CONTEXT context{};
    CERT_SIMPLE_CHAIN simple{};
    PCERT_SIMPLE_CHAIN simplePointer = nullptr;
    std::vector<CERT_CHAIN_ELEMENT> elements;
    std::vector<PCERT_CHAIN_ELEMENT> elementPointers;
};

// The chains handed out and not yet freed, keyed by the address of the context member, which is
// the pointer the caller holds.
struct Chains {
    std::mutex lock;
    std::map<const CERT_CHAIN_CONTEXT*, std::unique_ptr<ChainObject>> objects;
};

Chains& AllChains()
{
    // Never destroyed, so a chain can still be freed while other static objects are being torn
    // down at exit.
    static Chains* chains = new Chains;
    return *chains;
}

struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};
// For the stack from get1_chain, which carries its own reference to each certificate.
struct StackFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
// Frees the stack alone: its certificates are pushed without taking a reference and still belong
// to their CertEntry.
struct UntrustedFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};

// A store that cannot be opened counts as empty, so the chain is then built without its
// certificates. The shared pointers keep the entries usable after the store is closed.
std::vector<std::shared_ptr<const CertEntry>> StoreEntries(DWORD location, const char16_t* name)
{
    std::vector<std::shared_ptr<const CertEntry>> entries;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location | CERT_STORE_READONLY_FLAG, name);
    if (store == nullptr) return entries;
    StoreCertificates(store, entries);
    CertCloseStore(store, 0);
    return entries;
}

// Turns the verifier's one error into one trust bit. Errors without a case of their own end as an
// untrusted root; a self-signed leaf that is not among the roots is one of them.
DWORD StatusOf(int error)
{
    switch (error) {
    case X509_V_OK: return CERT_TRUST_NO_ERROR;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return CERT_TRUST_IS_PARTIAL_CHAIN;
    default: return CERT_TRUST_IS_UNTRUSTED_ROOT;
    }
}

// A certificate that names where its revocation status is published.
bool NamesRevocationSource(X509* cert)
{
    // The search gives the extension's index, negative when there is none, so index 0 counts as
    // found.
    if (X509_get_ext_by_NID(cert, NID_crl_distribution_points, -1) >= 0) return true;
    // The decoded extension belongs to this function, hence the deleter; it is null when the
    // extension is absent or cannot be decoded.
    std::unique_ptr<AUTHORITY_INFO_ACCESS, decltype(&AUTHORITY_INFO_ACCESS_free)> access(
        static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr)),
        &AUTHORITY_INFO_ACCESS_free);
    if (!access) return false;
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(access.get()); ++i) {
        // The same extension can also list where to get the issuer's certificate, which says
        // nothing about revocation, so only OCSP entries count.
        if (OBJ_obj2nid(sk_ACCESS_DESCRIPTION_value(access.get(), i)->method) == NID_ad_OCSP) return true;
    }
    return false;
}

}  // namespace

// TRUE means that a chain was built, not that it is trusted: a failed verification is reported in
// TrustStatus, which CertVerifyCertificateChainPolicy turns into an error. The result is owned by
// AllChains until CertFreeCertificateChain is called.
BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT context, LPFILETIME time, HCERTSTORE,
                             PCERT_CHAIN_PARA, DWORD flags, LPVOID, PCCERT_CHAIN_CONTEXT* chainContext)
{
    const std::shared_ptr<const CertEntry> leaf = EntryOf(context);
    if (engine != nullptr || !leaf || chainContext == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::unique_ptr<X509_STORE, StoreFree> trust(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> verifier(X509_STORE_CTX_new());
    std::unique_ptr<STACK_OF(X509), UntrustedFree> untrusted(sk_X509_new_null());
    if (!trust || !verifier || !untrusted) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    for (const auto& root : DefaultRoots()) X509_STORE_add_cert(trust.get(), root->cert.get());
    // Holds the entries until the function returns, because the untrusted stack only borrows their
    // certificates.
    std::vector<std::shared_ptr<const CertEntry>> intermediates;
    for (DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
        auto found = StoreEntries(location, u"CA");
        intermediates.insert(intermediates.end(), found.begin(), found.end());
    }
    for (const auto& entry : intermediates) sk_X509_push(untrusted.get(), entry->cert.get());
    if (X509_STORE_CTX_init(verifier.get(), trust.get(), leaf->cert.get(), untrusted.get()) != 1) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    if (time != nullptr) {
        // A FILETIME counts 100-nanosecond steps from 1601, time_t seconds from 1970.
        // 116444736010000000 ticks less the offset is 10000000, which gives second 1. Without a
        // time the verifier uses the current one.
        const std::uint64_t ticks = (static_cast<std::uint64_t>(time->dwHighDateTime) << 32) | time->dwLowDateTime;
        X509_STORE_CTX_set_time(verifier.get(), 0,
                                static_cast<time_t>((ticks - 116444736000000000ULL) / 10000000ULL));
    }
    const bool verified = X509_verify_cert(verifier.get()) == 1;
    DWORD chainStatus = verified ? CERT_TRUST_NO_ERROR : StatusOf(X509_STORE_CTX_get_error(verifier.get()));
    // Asked for after a failure as well: the certificates found up to then still become elements.
    std::unique_ptr<STACK_OF(X509), StackFree> built(X509_STORE_CTX_get1_chain(verifier.get()));

    auto object = std::make_unique<ChainObject>();
    const int count = built ? sk_X509_num(built.get()) : 0;
    std::vector<X509*> certs;
    for (int i = 0; i < count; ++i) certs.push_back(sk_X509_value(built.get(), i));
    // Guarantees at least one element, the leaf itself, when the verifier built nothing.
    if (certs.empty()) certs.push_back(leaf->cert.get());
    const bool revocation = (flags & (CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CHAIN |
                                      CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT)) != 0;
    object->elements.resize(certs.size());
    for (std::size_t i = 0; i < certs.size(); ++i) {
        CERT_CHAIN_ELEMENT& element = object->elements[i];
        element.cbSize = sizeof element;
        const int length = i2d_X509(certs[i], nullptr);
        std::vector<BYTE> der(length > 0 ? static_cast<std::size_t>(length) : 0);
        // i2d_X509 advances the pointer it is given, so it gets a copy and der.data() stays the
        // start of the encoding.
        BYTE* out = der.data();
        if (length > 0) i2d_X509(certs[i], &out);
        // Each element owns a context of its own, released in CertFreeCertificateChain, so the
        // chain does not depend on the caller's context or on the verifier's stack.
        element.pCertContext = der.empty() ? nullptr
                                           : CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                                          static_cast<DWORD>(der.size()));
        // Only a verified chain is known to end in a root; in a failed one the last certificate is
        // treated like the others.
        const bool isRoot = verified && i + 1 == certs.size();
        // The end-certificate flag wins over the other two. For a verified chain of three, it
        // selects element 0, the exclude-root flag elements 0 and 1, and the whole-chain flag all
        // three.
        const bool checked = (flags & CERT_CHAIN_REVOCATION_CHECK_END_CERT) != 0
                                 ? i == 0
                                 : !(isRoot && (flags & CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT) != 0);
        // As nothing is fetched, a certificate that names a source gets the status unknown and
        // offline, and one that names none gets no revocation bits.
        if (revocation && checked && NamesRevocationSource(certs[i])) {
            element.TrustStatus.dwErrorStatus |= CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
            chainStatus |= CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
        }
    }
    // Only now, with elements at its final size, do the addresses stay valid.
    for (auto& element : object->elements) object->elementPointers.push_back(&element);
    object->simple.cbSize = sizeof object->simple;
    object->simple.TrustStatus.dwErrorStatus = chainStatus;
    object->simple.cElement = static_cast<DWORD>(object->elements.size());
    object->simple.rgpElement = object->elementPointers.data();
    object->simplePointer = &object->simple;
    object->context.cbSize = sizeof object->context;
    object->context.TrustStatus.dwErrorStatus = chainStatus;
    object->context.cChain = 1;
    object->context.rgpChain = &object->simplePointer;
    // Taken before the move; the object itself stays where it is when its unique_ptr goes into the
    // map.
    const CERT_CHAIN_CONTEXT* key = &object->context;
    {
        std::lock_guard<std::mutex> hold(AllChains().lock);
        AllChains().objects[key] = std::move(object);
    }
    *chainContext = key;
    return TRUE;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chainContext)
{
    std::unique_ptr<ChainObject> object;
    {
        std::lock_guard<std::mutex> hold(AllChains().lock);
        auto it = AllChains().objects.find(chainContext);
        // A null pointer, or a chain already taken out of the map, is ignored.
        if (it == AllChains().objects.end()) return;
        object = std::move(it->second);
        AllChains().objects.erase(it);
    }
    for (auto& element : object->elements) {
        if (element.pCertContext != nullptr) CertFreeCertificateContext(element.pCertContext);
    }
}

BOOL CertVerifyCertificateChainPolicy(LPCSTR policyOid, PCCERT_CHAIN_CONTEXT chainContext,
                                      PCERT_CHAIN_POLICY_PARA, PCERT_CHAIN_POLICY_STATUS policyStatus)
{
    // The policy is compared as a pointer value, not as text.
    if (policyOid != CERT_CHAIN_POLICY_BASE || chainContext == nullptr || policyStatus == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD status = chainContext->TrustStatus.dwErrorStatus;
    DWORD error = 0;
    // One error is reported for several bits, and the order decides which: an expired certificate
    // whose revocation status is also unknown gives CERT_E_EXPIRED. The revocation bits therefore
    // matter only when nothing above them is set.
    if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) {
        error = TRUST_E_CERT_SIGNATURE;
    } else if (status & CERT_TRUST_IS_PARTIAL_CHAIN) {
        error = CERT_E_CHAINING;
    } else if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) {
        error = CERT_E_UNTRUSTEDROOT;
    } else if (status & CERT_TRUST_IS_NOT_TIME_VALID) {
        error = CERT_E_EXPIRED;
    } else if (status & CERT_TRUST_IS_REVOKED) {
        error = CERT_E_REVOKED;
    } else if (status & CERT_TRUST_REVOCATION_STATUS_UNKNOWN) {
        error = CRYPT_E_REVOCATION_OFFLINE;
    }
    policyStatus->dwError = error;
    // -1 stands for no failing chain or element.
    policyStatus->lChainIndex = error == 0 ? -1 : 0;
    policyStatus->lElementIndex = error == 0 ? -1 : 0;
    return TRUE;
}
