// Certificate stores, as "crypt32.dll" offers them: system stores opened by location and name, their
// certificates enumerated or found by subject, display names and validity periods.
//
// A system store is a directory of the state directory:
//   <state>/certstores/CurrentUser/<NAME>/    (CERT_SYSTEM_STORE_CURRENT_USER, CertOpenSystemStoreW)
//   <state>/certstores/LocalMachine/<NAME>/   (CERT_SYSTEM_STORE_LOCAL_MACHINE)
// with the store's name in upper case ("MY", "ROOT"). Each certificate is a file "<stem>.pem" holding
// the certificate in PEM form, optionally followed by the certificates of its chain (they are sent
// with it, never trusted for it); files are taken in the order of their names. A private key, when
// the certificate has one, is the PEM file "<stem>.key" beside it, readable by its owner only (a key
// that others can read is never used). The "ROOT" stores hold the trusted roots of the TLS package
// (platform/Sspi.h). A store is read when it is opened; later changes need a new open.
#pragma once

#include "platform/WinTypes.h"

using HCERTSTORE = void*;
using HCRYPTPROV_LEGACY = std::uintptr_t;
using LPFILETIME = FILETIME*;

struct CERT_INFO {
    DWORD dwVersion;
    FILETIME NotBefore;
    FILETIME NotAfter;
};
using PCERT_INFO = CERT_INFO*;

struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;  // DER
    DWORD cbCertEncoded;
    PCERT_INFO pCertInfo;
    HCERTSTORE hCertStore;
};
using PCERT_CONTEXT = CERT_CONTEXT*;
using PCCERT_CONTEXT = const CERT_CONTEXT*;

constexpr DWORD X509_ASN_ENCODING = 0x00000001;
constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;

// Store providers: only the system store (name as a wide text in `para`).
inline const LPCSTR CERT_STORE_PROV_SYSTEM_W = reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(10));
inline const LPCSTR CERT_STORE_PROV_SYSTEM = CERT_STORE_PROV_SYSTEM_W;

constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x00004000;
constexpr DWORD CERT_STORE_READONLY_FLAG = 0x00008000;
constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 0x00010000;
constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x00020000;
constexpr DWORD CERT_SYSTEM_STORE_LOCATION_MASK = 0x00FF0000;

constexpr DWORD CERT_FIND_ANY = 0;
// Certificates whose subject contains the text, without regard to case.
constexpr DWORD CERT_FIND_SUBJECT_STR_W = 0x00080007;
constexpr DWORD CERT_FIND_SUBJECT_STR = CERT_FIND_SUBJECT_STR_W;

// Name types of CertGetNameStringW: the simple display name is the subject's common name, else its
// organisational unit, else its organisation, else the first e-mail or DNS name; the subject's
// one-line text for CERT_NAME_RDN_TYPE.
constexpr DWORD CERT_NAME_RDN_TYPE = 2;
constexpr DWORD CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;
constexpr DWORD CERT_NAME_FRIENDLY_DISPLAY_TYPE = 5;
constexpr DWORD CERT_NAME_ISSUER_FLAG = 0x00000001;
constexpr DWORD CERT_NAME_DISABLE_IE4_UTF8_FLAG = 0x00010000;

// A missing store directory opens as an empty store, unless CERT_STORE_OPEN_EXISTING_FLAG asks for an
// existing one (then ERROR_FILE_NOT_FOUND). Other providers: ERROR_CALL_NOT_IMPLEMENTED.
HCERTSTORE CertOpenStore(LPCSTR storeProvider, DWORD encodingType, HCRYPTPROV_LEGACY cryptProv, DWORD flags,
                         const void* para);
// The current user's store of that name.
HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY cryptProv, LPCWSTR subsystemProtocol);
// Certificates taken from the store stay valid until they are freed.
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);
// The next certificate after `previous` (null: the first), which is freed; null with
// CRYPT_E_NOT_FOUND at the end.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous);
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD encodingType, DWORD findFlags, DWORD findType,
                                          const void* findPara, PCCERT_CONTEXT previous);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);
// The characters written with the NUL; a null buffer asks for the size. An empty name gives 1 and "".
DWORD CertGetNameStringW(PCCERT_CONTEXT context, DWORD type, DWORD flags, void* typePara, LPWSTR name,
                         DWORD size);
// -1 before NotBefore, 1 after NotAfter, 0 inside; a null time is now.
LONG CertVerifyTimeValidity(LPFILETIME time, PCERT_INFO certInfo);

constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004;
constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;

// The same certificate (equal DER bytes) as the context given in `findPara`.
constexpr DWORD CERT_FIND_EXISTING = 0x000D0000;
// A context of its own for DER bytes that hold one certificate exactly (else CRYPT_E_ASN1_BADTAG).
PCCERT_CONTEXT CertCreateCertificateContext(DWORD encodingType, const BYTE* encoded, DWORD size);

// Certificate chains. The chain of a certificate is built towards the trusted roots of the "ROOT"
// stores of both locations, with the certificates of the "CA" stores as the intermediates found;
// nothing else the peer sent plays a part. Revocation is never fetched: with revocation checking
// asked for, a certificate of the checked part of the chain that names a revocation list or an
// online responder has an unknown revocation status (offline); one that names none is taken as not
// revoked.
using HCERTCHAINENGINE = void*;
struct CERT_TRUST_STATUS {
    DWORD dwErrorStatus;
    DWORD dwInfoStatus;
};
struct CERT_CHAIN_ELEMENT {
    DWORD cbSize;
    PCCERT_CONTEXT pCertContext;
    CERT_TRUST_STATUS TrustStatus;
};
using PCERT_CHAIN_ELEMENT = CERT_CHAIN_ELEMENT*;
struct CERT_SIMPLE_CHAIN {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cElement;
    PCERT_CHAIN_ELEMENT* rgpElement;
};
using PCERT_SIMPLE_CHAIN = CERT_SIMPLE_CHAIN*;
struct CERT_CHAIN_CONTEXT {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cChain;
    PCERT_SIMPLE_CHAIN* rgpChain;
};
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;
// Usage requirements are not looked at.
struct CERT_CHAIN_PARA {
    DWORD cbSize;
};
using PCERT_CHAIN_PARA = CERT_CHAIN_PARA*;

constexpr DWORD CERT_TRUST_NO_ERROR = 0;
constexpr DWORD CERT_TRUST_IS_NOT_TIME_VALID = 0x00000001;
constexpr DWORD CERT_TRUST_IS_REVOKED = 0x00000004;
constexpr DWORD CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x00000008;
constexpr DWORD CERT_TRUST_IS_UNTRUSTED_ROOT = 0x00000020;
constexpr DWORD CERT_TRUST_REVOCATION_STATUS_UNKNOWN = 0x00000040;
constexpr DWORD CERT_TRUST_IS_PARTIAL_CHAIN = 0x00010000;
constexpr DWORD CERT_TRUST_IS_OFFLINE_REVOCATION = 0x01000000;

constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_END_CERT = 0x10000000;
constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CHAIN = 0x20000000;
constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT = 0x40000000;

// Only the default engine (null); `time` null is now. FALSE only for bad arguments.
BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT context, LPFILETIME time,
                             HCERTSTORE additionalStore, PCERT_CHAIN_PARA chainPara, DWORD flags, LPVOID reserved,
                             PCCERT_CHAIN_CONTEXT* chainContext);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chainContext);

inline const LPCSTR CERT_CHAIN_POLICY_BASE = reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(1));
struct CERT_CHAIN_POLICY_PARA {
    DWORD cbSize;
    DWORD dwFlags;
    void* pvExtraPolicyPara;
};
using PCERT_CHAIN_POLICY_PARA = CERT_CHAIN_POLICY_PARA*;
struct CERT_CHAIN_POLICY_STATUS {
    DWORD cbSize;
    DWORD dwError;
    LONG lChainIndex;
    LONG lElementIndex;
    void* pvExtraPolicyStatus;
};
using PCERT_CHAIN_POLICY_STATUS = CERT_CHAIN_POLICY_STATUS*;
constexpr DWORD CERT_E_EXPIRED = 0x800B0101;
constexpr DWORD CERT_E_UNTRUSTEDROOT = 0x800B0109;
constexpr DWORD CERT_E_CHAINING = 0x800B010A;
constexpr DWORD CERT_E_REVOKED = 0x800B010C;
constexpr DWORD TRUST_E_CERT_SIGNATURE = 0x80096004;
constexpr DWORD CRYPT_E_REVOCATION_OFFLINE = 0x80092013;
// Only the base policy: the first error of the chain's status as a policy error.
BOOL CertVerifyCertificateChainPolicy(LPCSTR policyOid, PCCERT_CHAIN_CONTEXT chainContext,
                                      PCERT_CHAIN_POLICY_PARA policyPara, PCERT_CHAIN_POLICY_STATUS policyStatus);
