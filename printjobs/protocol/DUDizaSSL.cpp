/*
 * Runs the client side of TLS through the system's security package without touching a socket:
 * received bytes come in as arguments, and whatever must be sent goes back to the caller.
 * IsSupportedOnOS comes first, because it loads the libraries and acquires the credentials without
 * which the handshake refuses to start. HandshakeStep then moves m_nState from NEW through
 * HANDSHAKE to READY_FOR_DECRYPTION, the only state in which DecryptBuffer works. The encrypting
 * methods ask for a context whose stream sizes can be queried. The handshake and the decryption
 * share m_Input, which carries unconsumed bytes from one call to the next.
 */
#include "printjobs/protocol/DUDizaSSL.h"

#include <algorithm>
#include <cstring>

#include "foundation/log/DebugLog.h"
#include "platform/Error.h"

namespace {

// Sequence and replay detection, confidentiality, buffers of the package, extended errors, a stream.
constexpr ULONG kContextRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                  ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM;
// Pins the sum of the flags: 0x8 + 0x4 + 0x10 + 0x100 + 0x4000 + 0x8000 = 0xC11C. A flag added or
// dropped above stops the build until this value is changed too.
static_assert(kContextRequest == 0xC11C);

// Looks up one export and stores it with the pointer's own type. The pointer is assigned in either
// case, so a missing export leaves it null and the caller can carry on and report it later.
template <typename F>
bool Bind(HMODULE module, const char* name, F& function)
{
    function = reinterpret_cast<F>(GetProcAddress(module, name));
    return function != nullptr;
}

}  // namespace

// unique_ptr calls its deleter for a non-null handle only, so a library that failed to load never
// gets here.
void CDUDizaSSL::LibraryFree::operator()(HMODULE module) const
{
    FreeLibrary(module);
}

CDUDizaSSL::CDUDizaSSL(const CString& certName, DWORD certStore)
    : m_strCertName(certName), m_nStoreSelector(certStore)
{
}

// The body runs before the members are destroyed, so m_hSecurity and m_hCrypto still keep both
// DLLs loaded while their functions are called here. The context goes before the credentials it
// was made from, and the store, which stayed open since the first CreateCredentials, goes last.
CDUDizaSSL::~CDUDizaSSL()
{
    DeleteContext();
    FreeCredentials();
    if (m_hStore != nullptr && m_pCertCloseStore != nullptr) m_pCertCloseStore(m_hStore, 0);
}

// Clearing the flag makes a second call do nothing, which matters because a failed handshake
// deletes the context early and the destructor calls this again.
void CDUDizaSSL::DeleteContext()
{
    if (m_bHaveContext && m_pSSPI != nullptr) m_pSSPI->DeleteSecurityContext(&m_Context);
    m_bHaveContext = FALSE;
}

// m_pCredentials is filled only after a successful acquisition, so a non-null pointer means a
// handle that must be given back to the package before its memory is released.
void CDUDizaSSL::FreeCredentials()
{
    if (m_pCredentials && m_pSSPI != nullptr) m_pSSPI->FreeCredentialsHandle(m_pCredentials.get());
    m_pCredentials.reset();
}

// The outcome of loading the libraries is kept in m_nSupported, so a failed load is not tried
// again by this object. The certificate is looked up on each call, so one that was installed or
// has expired since the last call is noticed.
BOOL CDUDizaSSL::IsSupportedOnOS()
{
    if (m_strCertName.IsEmpty()) {
        QV_TRACE(1, "CDUDizaSSL::IsSupportedOnOS", "no certification name");
        return FALSE;
    }
    if (m_nSupported == NOT_TESTED) {
        m_nSupported = LoadSecurityLibsAndFunctions() ? SUPPORTED : NOT_SUPPORTED;
        if (m_nSupported == NOT_SUPPORTED) QV_TRACE(1, "CDUDizaSSL::IsSupportedOnOS", "SSL not supported on system");
    }
    if (m_nSupported != SUPPORTED) return FALSE;

    // The old credentials go first. If the new ones cannot be acquired, m_pCredentials stays null
    // and StartClientHandshake refuses to run.
    FreeCredentials();
    auto credentials = std::make_unique<CredHandle>();
    if (CreateCredentials(m_strCertName, credentials.get()) != SEC_E_OK) {
        QV_TRACE(1, "CDUDizaSSL::IsSupportedOnOS", "creating certificate failed");
        return FALSE;
    }
    m_pCredentials = std::move(credentials);
    return TRUE;
}

// Sets m_pSSPI as its last step, after both libraries and all the functions are there. The other
// methods can therefore take a non-null m_pSSPI as the sign that loading succeeded.
BOOL CDUDizaSSL::LoadSecurityLibsAndFunctions()
{
    m_hSecurity.reset(LoadLibraryW(u"Secur32.dll"));
    if (!m_hSecurity) {
        QV_TRACE(1, "CDUDizaSSL::LoadSecurityLibsAndFunctions", "Error 0x%x loading %s.", GetLastError(),
                 "Secur32.dll");
        return FALSE;
    }
    m_hCrypto.reset(LoadLibraryW(u"crypt32.dll"));
    if (!m_hCrypto) {
        QV_TRACE(1, "CDUDizaSSL::LoadSecurityLibsAndFunctions", "Error 0x%x loading %s.", GetLastError(),
                 "crypt32.dll");
        return FALSE;
    }
    HMODULE crypto = m_hCrypto.get();
    struct Entry {
        bool bound;
        const char* failure;
    };
    // In this order; the first one missing is the one reported.
    const Entry entries[] = {
        {Bind(crypto, "CertOpenStore", m_pCertOpenStore), "loading CertOpenStore() failed"},
        {Bind(crypto, "CertOpenSystemStoreW", m_pCertOpenSystemStore), "loading CertOpenSystemStore() failed"},
        {Bind(crypto, "CertCloseStore", m_pCertCloseStore), "loading CertCloseStore() failed"},
        {Bind(crypto, "CertFindCertificateInStore", m_pCertFindCertificateInStore),
         "loading CertFindCertificateInStore() failed"},
        {Bind(crypto, "CertFreeCertificateContext", m_pCertFreeCertificateContext),
         "loading CertFreeCertificateContext() failed"},
        {Bind(crypto, "CertVerifyTimeValidity", m_pCertVerifyTimeValidity), "loading CertVerifyTimeValidity() failed"},
        {Bind(crypto, "CertEnumCertificatesInStore", m_pCertEnumCertificatesInStore),
         "loading CertEnumCertificatesInStore() failed"},
        {Bind(crypto, "CertGetNameStringW", m_pCertGetNameString), "loading CertGetNameString() failed"},
        {Bind(m_hSecurity.get(), "InitSecurityInterfaceW", m_pInitSecurityInterface),
         "loading InitSecurityInterface() failed"},
    };
    // All the lookups already ran, in order, while the table was being initialised; this loop only
    // finds the first failure to report.
    for (const Entry& entry : entries) {
        if (!entry.bound) {
            QV_TRACE(1, "CDUDizaSSL::LoadSecurityLibsAndFunctions", "%s", entry.failure);
            return FALSE;
        }
    }
    m_pSSPI = m_pInitSecurityInterface();
    if (m_pSSPI == nullptr) {
        QV_TRACE(1, "CDUDizaSSL::LoadSecurityLibsAndFunctions", "Error 0x%x reading security interface.",
                 GetLastError());
        return FALSE;
    }
    return TRUE;
}

// Fills `credentials` with an outbound handle for the certificate called `name`. The handle is
// valid only when SEC_E_OK is returned; the caller then owns it and must free it through the
// package.
SECURITY_STATUS CDUDizaSSL::CreateCredentials(const CString& name, PCredHandle credentials)
{
    if (m_hStore == nullptr) {
        // Selector 1 opens the machine's personal store, while 0, 2 or another value opens the one
        // of the account the service runs under.
        const DWORD location = m_nStoreSelector == 1 ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
        m_hStore = m_pCertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0,
                                    CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG | location, u"MY");
        if (m_hStore == nullptr) {
            QV_TRACE(1, "CDUDizaSSL::CreateCredentials", "Error 0x%x returned by CertOpenSystemStore", GetLastError());
            return SEC_E_NO_CREDENTIALS;
        }
    }
    // The first certificate whose display name is the configured name, letter case included, and that
    // is valid now.
    PCCERT_CONTEXT cert = nullptr;
    // The enumeration frees the context passed in and returns the next one, so skipped
    // certificates need no release. Leaving by break keeps the found one, which must be freed
    // below; running to the end yields null and leaves nothing to free.
    while ((cert = m_pCertEnumCertificatesInStore(m_hStore, cert)) != nullptr) {
        // The first call asks for the length, which counts the terminator. A name of 7 characters
        // gives 8: the buffer takes 8 and is then cut to 7, as a trailing null would make the
        // comparison below fail.
        const DWORD size =
            m_pCertGetNameString(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_DISABLE_IE4_UTF8_FLAG, nullptr, nullptr, 0);
        std::u16string display(size, u'\0');
        m_pCertGetNameString(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_DISABLE_IE4_UTF8_FLAG, nullptr,
                             display.data(), size);
        display.resize(size > 0 ? size - 1 : 0);
        // A null time means now. The result is 0 inside the validity period, negative before it
        // and positive after it, so only 0 is accepted.
        if (display == name.Str() && m_pCertVerifyTimeValidity(nullptr, cert->pCertInfo) == 0) break;
    }
    if (cert == nullptr) {
        QV_TRACE(1, "CDUDizaSSL::CreateCredentials", "Error 0x%x returned by CertEnumCertificatesInStore",
                 GetLastError());
        return SEC_E_NO_CREDENTIALS;
    }

    SCHANNEL_CRED record{};
    record.dwVersion = SCHANNEL_CRED_VERSION;
    record.cCreds = 1;
    record.paCred = &cert;
    // Zero, the member's initial value, leaves the choice of protocol versions to the system.
    record.grbitEnabledProtocols = m_dwProtocols;
    // Only this certificate is ever offered; the server's chain is checked by the package.
    record.dwFlags = SCH_CRED_NO_DEFAULT_CREDS;
    // The function takes a pointer to non-const characters, hence a copy of the package name that
    // may be written to.
    std::u16string package = UNISP_NAME_W;
    TimeStamp expiry{};
    const SECURITY_STATUS status = m_pSSPI->AcquireCredentialsHandleW(
        nullptr, package.data(), SECPKG_CRED_OUTBOUND, nullptr, &record, nullptr, nullptr, credentials, &expiry);
    if (status != SEC_E_OK)
        QV_TRACE(1, "CDUDizaSSL::CreateCredentials", "Error 0x%x returned by AcquireCredentialsHandle", status);
    // Reached whether or not the acquisition succeeded, so the context kept by the loop's break is
    // released exactly once.
    m_pCertFreeCertificateContext(cert);
    return status;
}

// The first step takes nothing in: it produces the client's opening message and drops any bytes
// passed with it. If that fails the state stays NEW. Once the handshake is complete a further call
// returns FALSE, because the stream then belongs to DecryptBuffer.
BOOL CDUDizaSSL::HandshakeStep(std::string& bytes, CMemFile& output)
{
    switch (m_nState) {
    case NEW:
        if (!StartClientHandshake(output)) return FALSE;
        m_nState = HANDSHAKE;
        bytes.clear();
        return TRUE;
    case HANDSHAKE: return ContinueClientHandshake(bytes, output);
    default: return FALSE;
    }
}

// The package allocates the token itself, as ISC_REQ_ALLOCATE_MEMORY asks, so it must be freed
// through the package even when its bytes are not wanted. Clearing the pointer keeps it from being
// freed twice.
void CDUDizaSSL::WriteToken(SecBuffer& token, CMemFile& output, bool keep)
{
    if (token.pvBuffer == nullptr) return;
    if (keep && token.cbBuffer > 0) output.Write(token.pvBuffer, token.cbBuffer);
    m_pSSPI->FreeContextBuffer(token.pvBuffer);
    token.pvBuffer = nullptr;
}

BOOL CDUDizaSSL::StartClientHandshake(CMemFile& output)
{
    if (m_pSSPI == nullptr || !m_pCredentials) return FALSE;
    SecBuffer token{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out{SECBUFFER_VERSION, 1, &token};
    ULONG attributes = 0;
    TimeStamp expiry{};
    const SECURITY_STATUS status =
        m_pSSPI->InitializeSecurityContextW(m_pCredentials.get(), nullptr, nullptr, kContextRequest, 0,
                                            SECURITY_NATIVE_DREP, nullptr, 0, &m_Context, &out, &attributes, &expiry);
    // The opening call can only succeed by asking for the server's answer, so another status is a
    // failure here and its token is freed unsent.
    if (status != SEC_I_CONTINUE_NEEDED) {
        WriteToken(token, output, false);
        QV_TRACE(1, "CDUDizaSSL::StartClientHandshake", "Error %d returned by InitializeSecurityContext (1)\n", status);
        return FALSE;
    }
    // Set only now, so that DeleteContext never hands the package a context that was not created.
    m_bHaveContext = TRUE;
    WriteToken(token, output, true);
    return TRUE;
}

// Feeds the package the kept bytes plus the new ones and repeats while whole messages are left
// over. On SEC_E_OK `bytes` receives what followed the handshake; in the other cases it is empty,
// and bytes still needed are in m_Input.
SECURITY_STATUS CDUDizaSSL::ContinueHandshakeLoop(std::string& bytes, CMemFile& output)
{
    m_Input.insert(m_Input.end(), bytes.begin(), bytes.end());
    bytes.clear();
    for (;;) {
        std::vector<BYTE> work = std::move(m_Input);
        m_Input.clear();
        // The second, empty buffer is where the package reports input it did not use, by changing
        // the type to SECBUFFER_EXTRA.
        SecBuffer inputs[2] = {{static_cast<ULONG>(work.size()), SECBUFFER_TOKEN, work.data()},
                               {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc in{SECBUFFER_VERSION, 2, inputs};
        SecBuffer token{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc out{SECBUFFER_VERSION, 1, &token};
        ULONG attributes = 0;
        TimeStamp expiry{};
        const SECURITY_STATUS status =
            m_pSSPI->InitializeSecurityContextW(m_pCredentials.get(), &m_Context, nullptr, kContextRequest, 0,
                                                SECURITY_NATIVE_DREP, &in, 0, nullptr, &out, &attributes, &expiry);
        // A failure's token is the alert that tells the server why.
        WriteToken(token, output,
                   status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
                       (!SEC_SUCCESS(status) && (attributes & ISC_RET_EXTENDED_ERROR) != 0));
        // Unused input is reported as a count from the end. If 300 bytes went in and 80 are extra,
        // the result is the last 80, starting at offset 220. It is copied out because `work` ends
        // with this pass.
        auto extra = [&]() -> std::vector<BYTE> {
            if (inputs[1].BufferType != SECBUFFER_EXTRA || inputs[1].cbBuffer > work.size()) return {};
            return std::vector<BYTE>(work.end() - inputs[1].cbBuffer, work.end());
        };
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            // The whole input is put back, since the package took none of it; the next piece is
            // appended and everything is offered again.
            m_Input = std::move(work);
            return status;
        }
        if (status == SEC_E_OK) {
            QV_TRACE(4, "CDUDizaSSL::ContinueHandshakeLoop", "Handshake was successful");
            // These bytes are already encrypted application records, so they go to the caller for
            // DecryptBuffer instead of back into m_Input.
            const std::vector<BYTE> rest = extra();
            bytes.assign(rest.begin(), rest.end());
            return SEC_E_OK;
        }
        if (!SEC_SUCCESS(status)) {
            QV_TRACE(1, "CDUDizaSSL::ContinueHandshakeLoop", "Error 0x%x returned by InitializeSecurityContext (2)\n",
                     status);
            return status;
        }
        if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
            // The credentials carry the one configured certificate, so there is nothing else to offer;
            // the bytes stay for the next step.
            m_Input = std::move(work);
            return SEC_I_CONTINUE_NEEDED;
        }
        std::vector<BYTE> rest = extra();
        if (status != SEC_I_CONTINUE_NEEDED || rest.empty()) return status;
        // Another message of the server followed in the same piece.
        m_Input = std::move(rest);
    }
}

// Turns the package's status into going on, done or failed. TRUE does not mean the handshake is
// complete: the caller has to ask IsReady, and has to send `output` in each case, a failure's
// alert included.
BOOL CDUDizaSSL::ContinueClientHandshake(std::string& bytes, CMemFile& output)
{
    if (m_pSSPI == nullptr || !m_pCredentials || !m_bHaveContext) return FALSE;
    const SECURITY_STATUS status = ContinueHandshakeLoop(bytes, output);
    // SEC_E_INCOMPLETE_MESSAGE is an error code by value, so it must be picked out before the
    // SEC_SUCCESS test below would treat it as a failure and delete the context.
    if (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INCOMPLETE_MESSAGE || status == SEC_I_INCOMPLETE_CREDENTIALS) {
        QV_TRACE(8, "CDUDizaSSL::ContinueClientHandshake", "ContinueHandshakeLoop %x(Cont, IncMessage Credntialss",
                 status);
        bytes.clear();
        return TRUE;
    }
    if (status == SEC_E_OK) {
        // The context is complete either way. A final token (the client's last handshake message, as
        // TLS 1.3 has it) is sent by the caller before anything encrypted.
        if (output.GetLength() == 0) {
            QV_TRACE(4, "CDUDizaSSL::ContinueClientHandshake", "READY_FOR_DECRYPTION");
        } else {
            QV_TRACE(4, "CDUDizaSSL::ContinueClientHandshake", "More Data to Send in ContinueClientHandshake (%d)",
                     static_cast<int>(output.GetLength()));
        }
        m_nState = READY_FOR_DECRYPTION;
        m_Input.clear();
        return TRUE;
    }
    QV_TRACE(1, "CDUDizaSSL::ContinueClientHandshake", "ContinueHandshakeLoop %x \n", status);
    // The state stays HANDSHAKE, but without a context the check at the top refuses a further
    // step.
    if (!SEC_SUCCESS(status)) DeleteContext();
    m_Input.clear();
    bytes.clear();
    return FALSE;
}

// Maps the package's status to 0, 1 or -1. The end of the encrypted stream and a request to
// renegotiate also count as -1, so the caller cannot go on reading after them.
int CDUDizaSSL::DecryptBuffer(const BYTE* bytes, DWORD length, std::string& out)
{
    out.clear();
    if (m_nState != READY_FOR_DECRYPTION) {
        QV_TRACE(1, "CDUDizaSSL::DecryptBuffer", "Not ready for decrypting");
        return -1;
    }
    if (bytes == nullptr && length > 0) {
        QV_TRACE(1, "CDUDizaSSL::DecryptBuffer", "Wrong argument, no encryption started");
        return -1;
    }
    const SECURITY_STATUS status = ContinueDecrypting(bytes, length, out);
    if (status == SEC_E_OK) return 0;
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
        QV_TRACE(8, "CDUDizaSSL::DecryptBuffer", "SSLincomplete, collected: %lu", static_cast<DWORD>(m_Input.size()));
        return 1;
    }
    if (status == SEC_I_CONTEXT_EXPIRED || status == SEC_I_RENEGOTIATE)
        QV_TRACE(1, "CDUDizaSSL::DecryptBuffer", "DecryptMessage failed with %x", status);
    else
        QV_TRACE(4, "CDUDizaSSL::DecryptBuffer", "DecryptMessage failed with %x", status);
    return -1;
}

// Decrypts at most one record per call. Bytes behind it return to m_Input, which is why the caller
// repeats with length 0 until 1 comes back.
SECURITY_STATUS CDUDizaSSL::ContinueDecrypting(const BYTE* bytes, DWORD length, std::string& out)
{
    if (m_pSSPI == nullptr) {
        QV_TRACE(1, "CDUDizaSSL::ContinueDecrypting", "SSPI not set");
        return SEC_E_INVALID_HANDLE;
    }
    if (length > 0) m_Input.insert(m_Input.end(), bytes, bytes + length);
    // Ends that repetition: with nothing left, DecryptBuffer returns 1 without asking the package.
    if (m_Input.empty()) return SEC_E_INCOMPLETE_MESSAGE;
    std::vector<BYTE> work = std::move(m_Input);
    m_Input.clear();
    // Decryption happens in place and rewrites this array to describe the parts found, in an order
    // that is not fixed. The three empty entries give the package room for header, trailer and
    // extra bytes.
    SecBuffer buffers[4] = {{static_cast<ULONG>(work.size()), SECBUFFER_DATA, work.data()},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = m_pSSPI->DecryptMessage(&m_Context, &message, 0, nullptr);
    if (status != SEC_E_OK) {
        // For a record cut short this keeps its beginning, so the next piece completes it.
        m_Input = std::move(work);
        return status;
    }
    bool havePlain = false;
    std::vector<BYTE> rest;
    for (const SecBuffer& buffer : buffers) {
        const auto* data = static_cast<const BYTE*>(buffer.pvBuffer);
        if (buffer.BufferType == SECBUFFER_DATA && !havePlain) {
            havePlain = true;
            // The plain text lies inside `work`, so it has to be copied before that buffer goes.
            if (data != nullptr) out.assign(reinterpret_cast<const char*>(data), buffer.cbBuffer);
        } else if (buffer.BufferType == SECBUFFER_EXTRA && data != nullptr) {
            rest.insert(rest.end(), data, data + buffer.cbBuffer);
        }
    }
    m_Input = std::move(rest);
    return SEC_E_OK;
}

// Builds one record in a buffer sized for the largest one and returns only the part used. On
// failure `out` stays empty, and the result is -1 or the package's own status, so callers must
// test for anything other than 0.
int CDUDizaSSL::EncryptBuffer(const BYTE* bytes, DWORD length, std::string& out)
{
    out.clear();
    SecPkgContext_StreamSizes sizes{};
    if (m_pSSPI == nullptr || !m_bHaveContext ||
        m_pSSPI->QueryContextAttributesW(&m_Context, SECPKG_ATTR_STREAM_SIZES, &sizes) != SEC_E_OK) {
        QV_TRACE(1, "CDUDizaSSL::EncryptBuffer", "Couldn't get Sizes");
        return -1;
    }
    if (length > sizes.cbMaximumMessage) {
        QV_TRACE(1, "CDUDizaSSL::EncryptBuffer", "message too large to encrypt");
        return -1;
    }
    const std::size_t maximum = std::size_t{sizes.cbHeader} + sizes.cbMaximumMessage + sizes.cbTrailer;
    std::vector<BYTE> message(maximum, 0);
    QV_TRACE(8, "CDUDizaSSL::EncryptBuffer", "size max: %lu", static_cast<DWORD>(maximum));
    if (length > 0) std::memcpy(message.data() + sizes.cbHeader, bytes, length);
    // The three parts must lie back to back. With a header of 5 and 10 bytes of data, the data
    // starts at offset 5 and the trailer at 15, not behind the maximum message size.
    SecBuffer buffers[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, message.data()},
                            {length, SECBUFFER_DATA, message.data() + sizes.cbHeader},
                            {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, message.data() + sizes.cbHeader + length},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = m_pSSPI->EncryptMessage(&m_Context, 0, &desc, 0);
    QV_TRACE(8, "CDUDizaSSL::EncryptBuffer", "Encryption result: %lu", static_cast<DWORD>(status));
    if (status != SEC_E_OK) return status;
    // The package may use less than the trailer size it announced, so the length is summed from
    // the sizes it wrote back; sending the announced size would append stray bytes.
    const std::size_t real = std::size_t{buffers[0].cbBuffer} + buffers[1].cbBuffer + buffers[2].cbBuffer;
    out.assign(reinterpret_cast<const char*>(message.data()), real);
    QV_TRACE(8, "CDUDizaSSL::EncryptBuffer", "size real: %lu", static_cast<DWORD>(real));
    return 0;
}

// A maximum message size of 0 is refused up front, as the loop would then never advance.
int CDUDizaSSL::EncryptMessage(const BYTE* bytes, std::size_t length, std::string& out)
{
    out.clear();
    SecPkgContext_StreamSizes sizes{};
    if (m_pSSPI == nullptr || !m_bHaveContext ||
        m_pSSPI->QueryContextAttributesW(&m_Context, SECPKG_ATTR_STREAM_SIZES, &sizes) != SEC_E_OK ||
        sizes.cbMaximumMessage == 0) {
        QV_TRACE(1, "CDUDizaSSL::EncryptMessage", "Couldn't get Sizes");
        return -1;
    }
    std::size_t at = 0;
    std::string record;
    // With a maximum of 16384, a message of 40000 bytes becomes parts of 16384, 16384 and 7232.
    // The test stands at the end so that a length of 0 still yields one record.
    do {
        const auto part = static_cast<DWORD>(std::min<std::size_t>(length - at, sizes.cbMaximumMessage));
        const int result = EncryptBuffer(bytes + at, part, record);
        if (result != 0) {
            // Records already made are thrown away, so the caller never sends part of a message.
            out.clear();
            return result;
        }
        out += record;
        at += part;
    } while (at < length);
    return 0;
}
