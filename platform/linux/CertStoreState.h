// What the TLS package (Sspi.cpp) needs of the certificate stores (Crypt.cpp): the OpenSSL objects
// behind a certificate context and behind a store.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/Crypt.h"

namespace platform::crypt {

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct PKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// One certificate file of a store.
struct CertEntry {
    X509Ptr cert;
    std::vector<X509Ptr> chain;  // the further certificates of its file
    std::vector<BYTE> der;
    std::string keyPath;  // "<stem>.key"; it may not exist
};

// The entry behind a context handed out by the stores; null for anything else.
std::shared_ptr<const CertEntry> EntryOf(PCCERT_CONTEXT context);
// The certificates of an open store; false for a handle that is no open store.
bool StoreCertificates(HCERTSTORE store, std::vector<std::shared_ptr<const CertEntry>>& out);
// The trusted roots when the caller names no store: the ROOT stores of both locations.
std::vector<std::shared_ptr<const CertEntry>> DefaultRoots();

// The private key of an entry. Null when there is none, when the key file can be read by others than
// its owner (`tooOpen` is then set) or when it does not belong to the certificate.
PKeyPtr LoadPrivateKey(const CertEntry& entry, bool& tooOpen);

}  // namespace platform::crypt
