// The TLS package of the security support provider interface on OpenSSL, over memory BIOs: the caller's
// buffers go in whole TLS records at a time, so whatever the package has not taken stays the caller's
// (the EXTRA buffer), and nothing is kept inside that the caller believes unconsumed.
#include "platform/Sspi.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Text.h"
#include "platform/linux/BuiltInModules.h"
#include "platform/linux/CertStoreState.h"

namespace platform::sspi {
namespace {

using crypt::CertEntry;

// A TLS record header is one type byte, two version bytes and two length bytes. EncryptMessage
// takes a header buffer of exactly this size, the one QueryContextAttributesW reports.
constexpr std::size_t kRecordHeader = 5;
// The most plain text one TLS record may carry. EncryptMessage refuses more, so that one call
// makes one record, and DecryptMessage sizes its scratch buffer by it.
constexpr ULONG kMaxMessage = 16384;
// Room behind a record's data for its MAC or tag, an explicit IV and padding, for every suite offered.
constexpr ULONG kMaxTrailer = 256;

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// What a credential handle stands for. It owns one counted reference to the SSL_CTX, which
// KeptContexts and other credentials of the same setup may share, so destroying it need not free
// the context.
struct Credential {
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
};

// One connection. The table lock is held for the lookup alone, not while the SSL object is in use,
// so calls on the same context must come one at a time. Records from the peer are written to `in`;
// what OpenSSL wants sent collects in `out`. Once `complete` or `failed` is set, the handshake
// can't be continued, and messages need `complete`.
struct Context {
    std::shared_ptr<Credential> credential;  // the SSL object refers to its SSL_CTX
    std::unique_ptr<SSL, SslFree> ssl;
    BIO* in = nullptr;   // owned by the SSL object
    BIO* out = nullptr;  // owned by the SSL object
    bool complete = false;
    bool failed = false;
};

// One lock guards the counter and the three tables. Credentials and contexts draw their handle
// values from the same counter, so a handle of one kind isn't found in the table of the other.
struct State {
    std::mutex lock;
    ULONG_PTR next = 0x7100;
    std::map<ULONG_PTR, std::shared_ptr<Credential>> credentials;
    std::map<ULONG_PTR, std::shared_ptr<Context>> contexts;
    std::map<const void*, std::unique_ptr<BYTE[]>> buffers;
};

State& Sspi()
{
    // Never destroyed, so a call made while static objects are being torn down at exit still finds
    // its tables.
    static State& state = *new State;
    return state;
}

// Returns a counted reference, so the credential stays valid for the caller even if another thread
// frees the handle right after the lock is released. Null for a null, unknown or already freed
// handle.
std::shared_ptr<Credential> FindCredential(PCredHandle handle)
{
    if (handle == nullptr) return nullptr;
    State& state = Sspi();
    std::lock_guard<std::mutex> hold(state.lock);
    auto it = state.credentials.find(handle->dwLower);
    return it == state.credentials.end() ? nullptr : it->second;
}

// As with FindCredential, the returned reference keeps the connection alive through the call, even
// when DeleteSecurityContext runs meanwhile.
std::shared_ptr<Context> FindContext(PCtxtHandle handle)
{
    if (handle == nullptr) return nullptr;
    State& state = Sspi();
    std::lock_guard<std::mutex> hold(state.lock);
    auto it = state.contexts.find(handle->dwLower);
    return it == state.contexts.end() ? nullptr : it->second;
}

// The table owns the memory and finds it by address, which is how FreeContextBuffer can tell our
// buffers from foreign pointers. A size of 0 still gets one byte.
void* AllocateBuffer(std::size_t size)
{
    auto bytes = std::make_unique<BYTE[]>(std::max<std::size_t>(size, 1));
    void* pointer = bytes.get();
    State& state = Sspi();
    std::lock_guard<std::mutex> hold(state.lock);
    state.buffers[pointer] = std::move(bytes);
    return pointer;
}

// Files an object under a new handle value.
template <typename T>
void Register(std::map<ULONG_PTR, std::shared_ptr<T>> State::*table, std::shared_ptr<T> object, SecHandle* handle)
{
    State& state = Sspi();
    std::lock_guard<std::mutex> hold(state.lock);
    // Raised before use, under the lock: the first handle is 0x7101, and two threads can't draw
    // the same value.
    const ULONG_PTR id = ++state.next;
    (state.*table)[id] = std::move(object);
    handle->dwLower = id;
    handle->dwUpper = 0;
}

// Drops just the table's reference. A call in progress keeps its object, and a context keeps its
// credential, so a credential may be freed while its connections live on. Values count upwards and
// aren't handed out again, so freeing a handle twice gives SEC_E_INVALID_HANDLE.
template <typename T>
SECURITY_STATUS Unregister(std::map<ULONG_PTR, std::shared_ptr<T>> State::*table, const SecHandle* handle)
{
    if (handle == nullptr) return SEC_E_INVALID_HANDLE;
    State& state = Sspi();
    std::lock_guard<std::mutex> hold(state.lock);
    return (state.*table).erase(handle->dwLower) != 0 ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

// The length of the whole record at the start of `bytes`; 0 while it has not all arrived.
std::size_t CompleteRecord(const BYTE* bytes, std::size_t count)
{
    // Tested before any byte is read, so a null pointer with a count of 0 is fine here.
    if (count < kRecordHeader) return 0;
    // The length is big-endian and leaves out the header: with bytes[3] = 0x01 and bytes[4] = 0x2C
    // the body is 300 bytes and the record 305. Given 304 bytes the result is 0, given 400 it is
    // 305.
    const std::size_t length = kRecordHeader + ((static_cast<std::size_t>(bytes[3]) << 8) | bytes[4]);
    return count >= length ? length : 0;
}

// Empties the memory BIO, so the next call returns just what OpenSSL has produced since.
std::vector<BYTE> TakeOutput(BIO* out)
{
    std::vector<BYTE> bytes(static_cast<std::size_t>(BIO_ctrl_pending(out)));
    if (!bytes.empty()) {
        const int read = BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
        bytes.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
    }
    return bytes;
}

// The status of a failed handshake, from what the certificate check found.
SECURITY_STATUS HandshakeFailure(SSL* ssl)
{
    // X509_V_OK means the certificate check didn't object, so the handshake broke for another
    // reason, such as an alert from the peer or a malformed message.
    switch (SSL_get_verify_result(ssl)) {
    case X509_V_OK: return SEC_E_ILLEGAL_MESSAGE;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return SEC_E_CERT_EXPIRED;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return SEC_E_WRONG_PRINCIPAL;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_CERT_UNTRUSTED: return SEC_E_UNTRUSTED_ROOT;
    default: return SEC_E_CERT_UNKNOWN;
    }
}

// Puts the token into the caller's first output buffer: a buffer of ours with ISC_REQ_ALLOCATE_MEMORY,
// else the caller's own when it is large enough.
SECURITY_STATUS GiveToken(PSecBufferDesc output, ULONG request, const std::vector<BYTE>& token)
{
    // Having nowhere to put the token is an error only when there is one.
    if (output == nullptr || output->cBuffers == 0 || output->pBuffers == nullptr) {
        return token.empty() ? SEC_E_OK : SEC_E_BUFFER_TOO_SMALL;
    }
    SecBuffer& buffer = output->pBuffers[0];
    buffer.BufferType = SECBUFFER_TOKEN;
    // An allocated buffer belongs to the caller, who returns it through FreeContextBuffer; an
    // empty token gives a null pointer and nothing to free. Without the flag, a 500-byte token for
    // a 400-byte buffer sets the size to 0 and gives SEC_E_BUFFER_TOO_SMALL.
    if ((request & ISC_REQ_ALLOCATE_MEMORY) != 0) {
        buffer.pvBuffer = token.empty() ? nullptr : AllocateBuffer(token.size());
    } else if (buffer.pvBuffer == nullptr || buffer.cbBuffer < token.size()) {
        buffer.cbBuffer = 0;
        return token.empty() ? SEC_E_OK : SEC_E_BUFFER_TOO_SMALL;
    }
    if (!token.empty()) std::memcpy(buffer.pvBuffer, token.data(), token.size());
    buffer.cbBuffer = static_cast<ULONG>(token.size());
    return SEC_E_OK;
}

// Must run before the first SSL_do_handshake, because the server name travels in the first
// message. With no target, neither a server name nor a name to check is set; the chain is verified
// all the same.
bool SetTarget(SSL* ssl, LPWSTR targetName)
{
    if (targetName == nullptr || *targetName == 0) return true;
    const std::string target = N(targetName);
    // An address is checked against the certificate's addresses, a name against its names.
    if (ASN1_OCTET_STRING* address = a2i_IPADDRESS(target.c_str())) {
        ASN1_OCTET_STRING_free(address);
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.c_str()) == 1;
    }
    // Two separate effects: the first call makes verification compare the certificate's names with
    // the target, the second sends the name so that the server can choose its certificate.
    return SSL_set1_host(ssl, target.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, target.c_str()) == 1;
}

// One run of the handshake over the whole records of the input; the rest is left as EXTRA.
SECURITY_STATUS ContinueHandshake(Context& context, PSecBufferDesc input, PSecBufferDesc output, ULONG request)
{
    if (input == nullptr || input->cBuffers == 0 || input->pBuffers == nullptr ||
        input->pBuffers[0].BufferType != SECBUFFER_TOKEN) {
        return SEC_E_INVALID_TOKEN;
    }
    auto* bytes = static_cast<BYTE*>(input->pBuffers[0].pvBuffer);
    const std::size_t count = bytes != nullptr ? input->pBuffers[0].cbBuffer : 0;
    std::size_t offset = 0;
    SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
    // Feeding one record at a time lets the loop stop exactly where the handshake ends. Records
    // behind that point, such as session tickets or early application data, stay with the caller
    // and go to DecryptMessage. With records of 100 and 200 bytes and 50 bytes of a third, both
    // whole ones are taken if the handshake needs them, and the 50 bytes at offset 300 become
    // EXTRA.
    while (!context.complete) {
        const std::size_t record = CompleteRecord(bytes + offset, count - offset);
        if (record == 0) break;
        BIO_write(context.in, bytes + offset, static_cast<int>(record));
        offset += record;
        const int result = SSL_do_handshake(context.ssl.get());
        if (result == 1) {
            context.complete = true;
            status = SEC_E_OK;
        } else if (SSL_get_error(context.ssl.get(), result) != SSL_ERROR_WANT_READ) {
            context.failed = true;
            status = HandshakeFailure(context.ssl.get());
            break;
        }
    }
    // No whole record was there, so nothing was consumed. The caller has to read more and pass the
    // same bytes again with the new ones behind them. The missing count is given as 0, which says
    // nothing about how much to read.
    if (offset == 0 && !context.failed) {
        if (input->cBuffers > 1) {
            input->pBuffers[1].BufferType = SECBUFFER_MISSING;
            input->pBuffers[1].cbBuffer = 0;
        }
        return SEC_E_INCOMPLETE_MESSAGE;
    }
    // The alert of a failed handshake goes out too, for the peer to learn why.
    const SECURITY_STATUS given = GiveToken(output, request, TakeOutput(context.out));
    // For a failed handshake, trouble with handing over the alert must not hide the handshake's
    // own status, so only a live handshake returns here.
    if (!context.failed && given != SEC_E_OK) return given;
    if (input->cBuffers > 1 && !context.failed) {
        // EXTRA points into the caller's own input, nothing is copied; the caller has to carry
        // these bytes over to its next call.
        SecBuffer& extra = input->pBuffers[1];
        if (offset < count) {
            extra.BufferType = SECBUFFER_EXTRA;
            extra.pvBuffer = bytes + offset;
            extra.cbBuffer = static_cast<ULONG>(count - offset);
        } else {
            extra.BufferType = SECBUFFER_EMPTY;
            extra.cbBuffer = 0;
        }
    }
    return status;
}

// What a client credential is made of. Two credentials of the same parts behave alike, so they share
// one OpenSSL context: making one (its algorithms fetched, its trust store filled) costs more than a
// handshake, and the service asks for a credential per connection. A client context caches no
// sessions, so nothing of one connection reaches another through it; it is not changed once made.
struct ClientSetup {
    int minVersion = 0;
    int maxVersion = 0;
    std::vector<std::shared_ptr<const CertEntry>> roots;
    std::shared_ptr<const CertEntry> identity;  // the client certificate, if one is offered
    crypt::PKeyPtr key;
};

// The length goes in front so that neighbouring certificates can't run together: 3 bytes followed
// by 5 differ from 5 followed by 3. Native byte order is enough, as the string is only compared
// within this process.
void AppendDer(std::string& out, const std::vector<BYTE>& der)
{
    const std::size_t size = der.size();
    out.append(reinterpret_cast<const char*>(&size), sizeof size);
    out.append(reinterpret_cast<const char*>(der.data()), der.size());
}

// Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free. A
// certificate that can't be encoded is entered with length 0.
void AppendCert(std::string& out, X509* cert)
{
    unsigned char* der = nullptr;
    const int size = i2d_X509(cert, &der);
    std::vector<BYTE> bytes;
    if (size > 0) bytes.assign(der, der + size);
    OPENSSL_free(der);
    AppendDer(out, bytes);
}

// The certificates in full, not their names: a root or identity replaced under the same name makes
// another context.
std::string SetupIdentity(const ClientSetup& setup)
{
    std::string out;
    out.append(reinterpret_cast<const char*>(&setup.minVersion), sizeof setup.minVersion);
    out.append(reinterpret_cast<const char*>(&setup.maxVersion), sizeof setup.maxVersion);
    // Without the count, two roots and no identity would read the same as one root and an identity
    // with the second root's bytes. The order of the roots counts too: the same roots in another
    // order just make a context of their own.
    const std::size_t roots = setup.roots.size();
    out.append(reinterpret_cast<const char*>(&roots), sizeof roots);
    for (const auto& root : setup.roots) AppendDer(out, root->der);
    if (setup.identity) {
        AppendDer(out, setup.identity->der);
        for (const auto& link : setup.identity->chain) AppendCert(out, link.get());
    }
    return out;
}

constexpr std::size_t kMaxClientContexts = 8;

struct ClientContext {
    std::string identity;
    crypt::PKeyPtr key;  // compared in full: a key file replaced with another key makes another context
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
};

struct ClientContexts {
    std::mutex lock;
    // In the order they were made; a lookup doesn't move an entry, so the front is the oldest, not
    // the least used.
    std::vector<ClientContext> kept;
};

ClientContexts& KeptContexts()
{
    static ClientContexts& contexts = *new ClientContexts;
    return contexts;
}

// Two missing keys match, a missing and a present one don't. EVP_PKEY_eq can also answer with
// negative values for keys it can't compare, so only 1 counts as equal.
bool SameKey(EVP_PKEY* a, EVP_PKEY* b)
{
    if (a == nullptr || b == nullptr) return a == b;
    return a == b || EVP_PKEY_eq(a, b) == 1;
}

std::unique_ptr<SSL_CTX, SslCtxFree> CachedClientContext(const std::string& identity, EVP_PKEY* key)
{
    ClientContexts& contexts = KeptContexts();
    std::lock_guard<std::mutex> hold(contexts.lock);
    for (const ClientContext& kept : contexts.kept) {
        // The reference is taken last, once everything else matches. The returned pointer owns
        // that reference while the kept entry retains its own, so either may go first.
        if (kept.identity == identity && SameKey(kept.key.get(), key) && SSL_CTX_up_ref(kept.ctx.get()) == 1)
            return std::unique_ptr<SSL_CTX, SslCtxFree>(kept.ctx.get());
    }
    return nullptr;
}

// Takes references of its own to the context and the key, so the caller's stay as they were.
// Keeping is optional: if a reference can't be had, the function returns without an entry and the
// credential works regardless. Lookup and keeping lock separately, so two threads may file equal
// contexts; a lookup then finds the earlier one.
void KeepClientContext(const std::string& identity, EVP_PKEY* key, SSL_CTX* ctx)
{
    if (SSL_CTX_up_ref(ctx) != 1) return;
    std::unique_ptr<SSL_CTX, SslCtxFree> held(ctx);
    crypt::PKeyPtr heldKey;
    if (key != nullptr) {
        if (EVP_PKEY_up_ref(key) != 1) return;
        heldKey.reset(key);
    }
    ClientContexts& contexts = KeptContexts();
    std::lock_guard<std::mutex> hold(contexts.lock);
    // The oldest goes first; its connections keep it until they end.
    if (contexts.kept.size() >= kMaxClientContexts) contexts.kept.erase(contexts.kept.begin());
    contexts.kept.push_back(ClientContext{identity, std::move(heldKey), std::move(held)});
}

// Gives the first buffer of that type. The caller must have checked `message` and its `pBuffers`
// for null.
SecBuffer* FindBuffer(PSecBufferDesc message, ULONG type)
{
    for (ULONG i = 0; i < message->cBuffers; ++i) {
        if (message->pBuffers[i].BufferType == type) return &message->pBuffers[i];
    }
    return nullptr;
}

}  // namespace

// Checks the request, gathers it into a ClientSetup, and takes a kept SSL_CTX of the same setup or
// builds one. The handle is filed last, so a failed call leaves `credential` untouched. A null
// `authData` means both protocol versions, the default roots and no client certificate.
SECURITY_STATUS AcquireCredentialsHandleW(LPWSTR principal, LPWSTR package, ULONG credentialUse, void* logonId,
                                          void* authData, void* getKeyFn, void* getKeyArgument,
                                          PCredHandle credential, PTimeStamp expiry)
{
    if (package == nullptr || credential == nullptr) return SEC_E_SECPKG_NOT_FOUND;
    if (CompareNoCase(package, UNISP_NAME_W) != 0 && CompareNoCase(package, u"Schannel") != 0)
        return SEC_E_SECPKG_NOT_FOUND;
    if ((credentialUse & SECPKG_CRED_OUTBOUND) == 0) return SEC_E_UNSUPPORTED_FUNCTION;
    const auto* record = static_cast<const SCHANNEL_CRED*>(authData);
    if (record != nullptr && record->dwVersion != SCHANNEL_CRED_VERSION) return SEC_E_INVALID_TOKEN;
    // Contexts made here always verify the peer during the handshake, so a caller who wants to do
    // the checking itself is turned away instead of being ignored.
    if (record != nullptr && (record->dwFlags & SCH_CRED_MANUAL_CRED_VALIDATION) != 0)
        return SEC_E_UNSUPPORTED_FUNCTION;

    const DWORD protocols = record != nullptr ? record->grbitEnabledProtocols : 0;
    if (protocols != 0 && (protocols & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT)) == 0)
        return SEC_E_UNSUPPORTED_FUNCTION;
    ClientSetup setup;
    // No protocols named gives 1.2 to 1.3. Only the 1.2 bit gives 1.2 to 1.2, only the 1.3 bit
    // gives 1.3 to 1.3, and both bits give the full range. The check above has ruled out a set
    // with neither.
    setup.minVersion = (protocols == 0 || (protocols & SP_PROT_TLS1_2_CLIENT) != 0) ? TLS1_2_VERSION : TLS1_3_VERSION;
    setup.maxVersion = (protocols == 0 || (protocols & SP_PROT_TLS1_3_CLIENT) != 0) ? TLS1_3_VERSION : TLS1_2_VERSION;
    if (record != nullptr && record->hRootStore != nullptr) {
        // The caller's store replaces the default roots; the two aren't merged.
        if (!crypt::StoreCertificates(record->hRootStore, setup.roots)) return SEC_E_INVALID_HANDLE;
    } else {
        setup.roots = crypt::DefaultRoots();
    }
    if (record != nullptr && record->cCreds > 0) {
        // Only the first certificate is used, whatever the count.
        setup.identity = record->paCred != nullptr ? crypt::EntryOf(record->paCred[0]) : nullptr;
        if (!setup.identity) return SEC_E_NO_CREDENTIALS;
        bool tooOpen = false;
        setup.key = crypt::LoadPrivateKey(*setup.identity, tooOpen);
        if (!setup.key) {
            // Both cases return the same status, so the last error is what tells them apart.
            SetLastError(tooOpen ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
            return SEC_E_NO_CREDENTIALS;
        }
    }

    auto made = std::make_shared<Credential>();
    const std::string identity = SetupIdentity(setup);
    made->ctx = CachedClientContext(identity, setup.key.get());
    if (!made->ctx) {
        made->ctx.reset(SSL_CTX_new(TLS_client_method()));
        if (!made->ctx) return SEC_E_INSUFFICIENT_MEMORY;
        SSL_CTX* ctx = made->ctx.get();
        SSL_CTX_set_min_proto_version(ctx, setup.minVersion);
        SSL_CTX_set_max_proto_version(ctx, setup.maxVersion);
        // A certificate that fails the check ends the handshake itself, and ContinueHandshake then
        // turns the verify result into a status.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        X509_STORE* trust = SSL_CTX_get_cert_store(ctx);
        for (const auto& root : setup.roots) X509_STORE_add_cert(trust, root->cert.get());
        if (setup.identity) {
            if (SSL_CTX_use_certificate(ctx, setup.identity->cert.get()) != 1 ||
                SSL_CTX_use_PrivateKey(ctx, setup.key.get()) != 1)
                return SEC_E_NO_CREDENTIALS;
            for (const auto& link : setup.identity->chain) SSL_CTX_add1_chain_cert(ctx, link.get());
        }
        // Kept only now that it is fully set up: from here on other credentials may share it, so
        // it must not be changed any more.
        KeepClientContext(identity, setup.key.get(), made->ctx.get());
    }

    Register(&State::credentials, std::move(made), credential);
    if (expiry != nullptr) *expiry = {};
    return SEC_E_OK;
}

SECURITY_STATUS FreeCredentialsHandle(PCredHandle credential)
{
    return Unregister(&State::credentials, credential);
}

// With a null `context` this starts a connection: it makes the SSL object, hands out the first
// token and files the handle in `newContext`. Later calls pass that handle as `context` and the
// peer's bytes as `input`; `credential`, `targetName` and `newContext` are then not used. The
// caller repeats this until SEC_E_OK.
SECURITY_STATUS InitializeSecurityContextW(PCredHandle credential, PCtxtHandle context, LPWSTR targetName,
                                           ULONG contextReq, ULONG reserved1, ULONG targetDataRep,
                                           PSecBufferDesc input, ULONG reserved2, PCtxtHandle newContext,
                                           PSecBufferDesc output, ULONG* contextAttr, PTimeStamp expiry)
{
    // SSL_get_error looks at the thread's OpenSSL error queue, so an entry left by earlier work
    // would make a mere wait for input look like a failure.
    ERR_clear_error();
    if (contextAttr != nullptr) *contextAttr = contextReq;
    if (expiry != nullptr) *expiry = {};
    if (context != nullptr) {
        std::shared_ptr<Context> existing = FindContext(context);
        if (!existing) return SEC_E_INVALID_HANDLE;
        if (existing->complete || existing->failed) return SEC_E_UNSUPPORTED_FUNCTION;
        return ContinueHandshake(*existing, input, output, contextReq);
    }

    std::shared_ptr<Credential> owner = FindCredential(credential);
    if (!owner || newContext == nullptr) return SEC_E_INVALID_HANDLE;
    auto made = std::make_shared<Context>();
    made->credential = owner;
    made->ssl.reset(SSL_new(owner->ctx.get()));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // The SSL object doesn't own the BIOs until SSL_set_bio, so they are freed by hand here;
    // BIO_free accepts null.
    if (!made->ssl || in == nullptr || out == nullptr) {
        BIO_free(in);
        BIO_free(out);
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    SSL_set_bio(made->ssl.get(), in, out);
    made->in = in;
    made->out = out;
    SSL_set_connect_state(made->ssl.get());
    if (!SetTarget(made->ssl.get(), targetName)) return SEC_E_TARGET_UNKNOWN;
    const int result = SSL_do_handshake(made->ssl.get());
    // No peer bytes exist yet, and an empty memory BIO asks for a retry, so SSL_ERROR_WANT_READ is
    // the expected outcome, with the first message waiting in `out`.
    if (result != 1 && SSL_get_error(made->ssl.get(), result) != SSL_ERROR_WANT_READ) return SEC_E_INTERNAL_ERROR;
    const SECURITY_STATUS given = GiveToken(output, contextReq, TakeOutput(out));
    // The handle is filed only after the token is delivered; on failure the new connection is
    // destroyed here and `newContext` keeps its old value.
    if (given != SEC_E_OK) return given;

    Register(&State::contexts, std::move(made), newContext);
    return SEC_I_CONTINUE_NEEDED;
}

SECURITY_STATUS DeleteSecurityContext(PCtxtHandle context)
{
    return Unregister(&State::contexts, context);
}

SECURITY_STATUS QueryContextAttributesW(PCtxtHandle context, ULONG attribute, void* buffer)
{
    std::shared_ptr<Context> found = FindContext(context);
    if (!found) return SEC_E_INVALID_HANDLE;
    if (attribute != SECPKG_ATTR_STREAM_SIZES || buffer == nullptr) return SEC_E_UNSUPPORTED_FUNCTION;
    if (!found->complete) return SEC_E_INVALID_HANDLE;
    // The caller lays out its send buffer from these: 5 + 16384 + 256 = 16645 bytes hold the
    // largest message. The count of 4 matches the buffers DecryptMessage requires.
    auto* sizes = static_cast<SecPkgContext_StreamSizes*>(buffer);
    *sizes = {static_cast<ULONG>(kRecordHeader), kMaxTrailer, kMaxMessage, 4, 16};
    return SEC_E_OK;
}

// Frees by removing the table's entry. A pointer that AllocateBuffer didn't hand out, or one
// already freed, is refused without being touched.
SECURITY_STATUS FreeContextBuffer(void* buffer)
{
    if (buffer == nullptr) return SEC_E_OK;
    State& state = Sspi();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.buffers.erase(buffer) != 0 ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

// One record out of the data buffer: its header, the data's place and the trailer, in the caller's
// buffers, which lie one after the other as the stream sizes describe them.
SECURITY_STATUS EncryptMessage(PCtxtHandle context, ULONG qop, PSecBufferDesc message, ULONG sequenceNo)
{
    ERR_clear_error();
    std::shared_ptr<Context> found = FindContext(context);
    if (!found || !found->complete) return SEC_E_INVALID_HANDLE;
    if (message == nullptr || message->pBuffers == nullptr) return SEC_E_INVALID_TOKEN;
    SecBuffer* header = FindBuffer(message, SECBUFFER_STREAM_HEADER);
    SecBuffer* data = FindBuffer(message, SECBUFFER_DATA);
    SecBuffer* trailer = FindBuffer(message, SECBUFFER_STREAM_TRAILER);
    if (header == nullptr || data == nullptr || trailer == nullptr || header->pvBuffer == nullptr ||
        trailer->pvBuffer == nullptr || (data->cbBuffer > 0 && data->pvBuffer == nullptr)) {
        return SEC_E_INVALID_TOKEN;
    }
    if (data->cbBuffer > kMaxMessage) return SEC_E_BUFFER_TOO_SMALL;
    // Empty data makes no record; zeroing both sizes tells the caller that there is nothing to
    // send.
    if (data->cbBuffer == 0) {
        header->cbBuffer = 0;
        trailer->cbBuffer = 0;
        return SEC_E_OK;
    }
    std::size_t written = 0;
    // The finished record goes to the `out` BIO, not the caller's memory, so the plain text can be
    // overwritten afterwards.
    if (SSL_write_ex(found->ssl.get(), data->pvBuffer, data->cbBuffer, &written) != 1 ||
        written != data->cbBuffer) {
        return SEC_E_INTERNAL_ERROR;
    }
    const std::vector<BYTE> record = TakeOutput(found->out);
    // The record is cut by position, not by meaning. 100 bytes under TLS 1.3 with a 16-byte tag
    // and no padding make 5 + 100 + 1 + 16 = 122: `front` is 105 and the trailer gets 17. Where a
    // suite puts an explicit IV first, the data buffer begins with it and the cipher text's end
    // spills into the trailer. Only the three pieces sent in order make up the record.
    const std::size_t front = std::size_t{header->cbBuffer} + data->cbBuffer;
    if (header->cbBuffer != kRecordHeader || record.size() < front || record.size() > front + trailer->cbBuffer)
        return SEC_E_INTERNAL_ERROR;
    std::memcpy(header->pvBuffer, record.data(), header->cbBuffer);
    std::memcpy(data->pvBuffer, record.data() + header->cbBuffer, data->cbBuffer);
    std::memcpy(trailer->pvBuffer, record.data() + front, record.size() - front);
    // The trailer shrinks from the room offered to the bytes used; the caller must send this size,
    // not the reported maximum.
    trailer->cbBuffer = static_cast<ULONG>(record.size() - front);
    return SEC_E_OK;
}

// Decrypts in place the first record that carries data. Records without data (a session ticket) are
// taken on the way; when only such records were whole, the result is an empty data buffer, so the
// caller never hands them in again.
SECURITY_STATUS DecryptMessage(PCtxtHandle context, PSecBufferDesc message, ULONG sequenceNo, ULONG* qop)
{
    ERR_clear_error();
    std::shared_ptr<Context> found = FindContext(context);
    if (!found || !found->complete) return SEC_E_INVALID_HANDLE;
    if (message == nullptr || message->pBuffers == nullptr || message->cBuffers < 4 ||
        message->pBuffers[0].BufferType != SECBUFFER_DATA) {
        return SEC_E_INVALID_TOKEN;
    }
    SecBuffer* buffers = message->pBuffers;
    auto* bytes = static_cast<BYTE*>(buffers[0].pvBuffer);
    const std::size_t count = bytes != nullptr ? buffers[0].cbBuffer : 0;
    std::size_t offset = 0;
    std::size_t start = 0;
    std::size_t plain = 0;
    bool haveData = false;
    std::vector<BYTE> text(kMaxMessage);
    while (!haveData) {
        const std::size_t record = CompleteRecord(bytes + offset, count - offset);
        if (record == 0) break;
        BIO_write(found->in, bytes + offset, static_cast<int>(record));
        // Remembers where the latest record begins, since records without data may lie before the
        // one that is decrypted.
        start = offset;
        offset += record;
        const int result = SSL_read_ex(found->ssl.get(), text.data(), text.size(), &plain);
        if (result == 1) {
            haveData = true;
            break;
        }
        switch (SSL_get_error(found->ssl.get(), result)) {
        // This `continue` belongs to the while loop: the record held no application data, so the
        // next whole one is tried.
        case SSL_ERROR_WANT_READ: continue;
        // The peer has closed its sending side in the orderly way; the caller's buffers are left
        // as they were.
        case SSL_ERROR_ZERO_RETURN: return SEC_I_CONTEXT_EXPIRED;
        default: return SEC_E_DECRYPT_FAILURE;
        }
    }
    // Not one whole record: the caller keeps its bytes, reads more and calls again with all of
    // them.
    if (offset == 0) {
        buffers[1].BufferType = SECBUFFER_MISSING;
        buffers[1].cbBuffer = 0;
        return SEC_E_INCOMPLETE_MESSAGE;
    }
    const std::size_t recordEnd = offset;
    // Without data, the start moves to the end of what was consumed, so header, data and trailer
    // all come out with length 0.
    if (!haveData) start = offset;
    // The plain text is shorter than its record, so it fits where the record's body was.
    BYTE* body = bytes + start + (haveData ? kRecordHeader : 0);
    if (plain > 0) std::memcpy(body, text.data(), plain);
    // Wipes the scratch copy before the vector's memory is released; unlike a plain memset, this
    // call isn't optimised away.
    OPENSSL_cleanse(text.data(), plain);
    // The caller's four buffers now describe its own memory. For a 122-byte record with 100 bytes
    // of text and 40 bytes behind it: header 5 at offset 0, data 100 at 5, trailer 122 - 105 = 17
    // at 105, EXTRA 40 at 122. The EXTRA bytes are still encrypted and must be passed in again.
    buffers[0] = {static_cast<ULONG>(haveData ? kRecordHeader : 0), SECBUFFER_STREAM_HEADER, bytes + start};
    buffers[1] = {static_cast<ULONG>(plain), SECBUFFER_DATA, body};
    buffers[2] = {static_cast<ULONG>(bytes + recordEnd - (body + plain)), SECBUFFER_STREAM_TRAILER, body + plain};
    if (recordEnd < count)
        buffers[3] = {static_cast<ULONG>(count - recordEnd), SECBUFFER_EXTRA, bytes + recordEnd};
    else
        buffers[3] = {0, SECBUFFER_EMPTY, nullptr};
    if (qop != nullptr) *qop = 0;
    return SEC_E_OK;
}

}  // namespace platform::sspi

PSecurityFunctionTableW InitSecurityInterfaceW()
{
    using namespace platform::sspi;
    // Built once, on the first call, and safe against simultaneous first calls. Callers get a
    // pointer to this static table and must not free it; entries not set below stay null.
    static SecurityFunctionTableW table = [] {
        SecurityFunctionTableW t{};
        t.dwVersion = 1;
        t.AcquireCredentialsHandleW = &AcquireCredentialsHandleW;
        t.FreeCredentialsHandle = &FreeCredentialsHandle;
        t.InitializeSecurityContextW = &InitializeSecurityContextW;
        t.DeleteSecurityContext = &DeleteSecurityContext;
        t.QueryContextAttributesW = &QueryContextAttributesW;
        t.FreeContextBuffer = &FreeContextBuffer;
        t.EncryptMessage = &EncryptMessage;
        t.DecryptMessage = &DecryptMessage;
        return t;
    }();
    return &table;
}

namespace platform::modules::builtin {

// Only the entry point is listed by name; callers reach the other functions through the table it
// returns.
SymbolTable Secur32()
{
    return {{"InitSecurityInterfaceW", Proc(&InitSecurityInterfaceW)}};
}

}  // namespace platform::modules::builtin
