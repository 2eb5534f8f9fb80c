// The TLS context of one print connection. After command 16 the service is the TLS client: it offers
// the configured certificate (CertName, from the store CertStore names) and the system's TLS package
// checks the server's chain against the trusted roots. The package is reached through the security
// support provider interface of "Secur32.dll" and the certificate stores of "crypt32.dll", both
// loaded when TLS is first asked for.
//
// One context per connection, used only on the thread that owns the connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "classlib/MemFile.h"
#include "classlib/String.h"
#include "platform/Crypt.h"
#include "platform/Module.h"
#include "platform/Sspi.h"

class CDUDizaSSL {
public:
    enum State : int { NEW = 0, HANDSHAKE = 1, READY_FOR_DECRYPTION = 2 };

    // `certStore` 1 is the local machine's store, any other value the current user's.
    CDUDizaSSL(const CString& certName, DWORD certStore);
    ~CDUDizaSSL();
    CDUDizaSSL(const CDUDizaSSL&) = delete;
    CDUDizaSSL& operator=(const CDUDizaSSL&) = delete;

    // TLS can be offered: a certificate name is set, the libraries are there and credentials were
    // acquired (afresh on every call).
    BOOL IsSupportedOnOS();
    // One step of the client handshake with the received `bytes`; what it sends goes into `output`.
    // On return `bytes` holds the received bytes that followed the handshake (already records of the
    // encrypted stream). FALSE ends the handshake.
    BOOL HandshakeStep(std::string& bytes, CMemFile& output);
    // 0: one record's plain text in `out` (it may be empty: a record without data), 1: more bytes
    // needed, -1: error. Call again with length 0 while records are left.
    int DecryptBuffer(const BYTE* bytes, DWORD length, std::string& out);
    // 0: `out` holds the record; otherwise failure. A message above the stream's maximum message size
    // is refused.
    int EncryptBuffer(const BYTE* bytes, DWORD length, std::string& out);
    // A message of any size as records of at most the maximum message size each, one after the other
    // in `out` (one empty record for no bytes). 0 on success; otherwise failure, and `out` is empty.
    int EncryptMessage(const BYTE* bytes, std::size_t length, std::string& out);

    int GetState() const { return m_nState; }
    BOOL IsReady() const { return m_nState == READY_FOR_DECRYPTION ? TRUE : FALSE; }

private:
    struct LibraryFree {
        void operator()(HMODULE module) const;
    };
    using Library = std::unique_ptr<std::remove_pointer_t<HMODULE>, LibraryFree>;
    enum Support : int { NOT_TESTED, SUPPORTED, NOT_SUPPORTED };

    BOOL LoadSecurityLibsAndFunctions();
    SECURITY_STATUS CreateCredentials(const CString& name, PCredHandle credentials);
    BOOL StartClientHandshake(CMemFile& output);
    SECURITY_STATUS ContinueHandshakeLoop(std::string& bytes, CMemFile& output);
    BOOL ContinueClientHandshake(std::string& bytes, CMemFile& output);
    SECURITY_STATUS ContinueDecrypting(const BYTE* bytes, DWORD length, std::string& out);
    void WriteToken(SecBuffer& token, CMemFile& output, bool keep);
    void DeleteContext();
    void FreeCredentials();

    int m_nState = NEW;
    int m_nSupported = NOT_TESTED;
    Library m_hSecurity;
    Library m_hCrypto;
    decltype(&CertOpenStore) m_pCertOpenStore = nullptr;
    decltype(&CertOpenSystemStoreW) m_pCertOpenSystemStore = nullptr;
    decltype(&CertCloseStore) m_pCertCloseStore = nullptr;
    decltype(&CertFindCertificateInStore) m_pCertFindCertificateInStore = nullptr;
    decltype(&CertFreeCertificateContext) m_pCertFreeCertificateContext = nullptr;
    decltype(&CertVerifyTimeValidity) m_pCertVerifyTimeValidity = nullptr;
    decltype(&CertEnumCertificatesInStore) m_pCertEnumCertificatesInStore = nullptr;
    decltype(&CertGetNameStringW) m_pCertGetNameString = nullptr;
    INIT_SECURITY_INTERFACE_W m_pInitSecurityInterface = nullptr;
    PSecurityFunctionTableW m_pSSPI = nullptr;
    CtxtHandle m_Context{};
    BOOL m_bHaveContext = FALSE;
    std::unique_ptr<CredHandle> m_pCredentials;
    CString m_strCertName;
    // Received bytes the package has not taken yet: a record cut short between two pieces.
    std::vector<BYTE> m_Input;
    HCERTSTORE m_hStore = nullptr;
    DWORD m_nStoreSelector = 0;
    DWORD m_dwProtocols = 0;
};
