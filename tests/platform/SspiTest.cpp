// The TLS package and the certificate stores, against an OpenSSL server over memory, with certificates
// made for each test.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Crypt.h"
#include "platform/Error.h"
#include "platform/Module.h"
#include "platform/Sspi.h"
#include "platform/System.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"
#include "tests/support/TlsTestPeer.h"

namespace {

namespace tls = testsupport::tls;
using tls::Bytes;

// The same flags go with the first call and each later step. ISC_REQ_ALLOCATE_MEMORY is why output
// tokens start with a null pointer and are freed in Take, and ISC_REQ_EXTENDED_ERROR lets a failed
// step still produce an alert for the server.
constexpr ULONG kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                           ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM;

// Reaches the package as a Windows program does, through the entry point exported by the library.
// The module must stay loaded for as long as the table is used, since the table points to its
// functions.
PSecurityFunctionTableW Table()
{
    HMODULE module = LoadLibraryW(u"Secur32.dll");
    EXPECT_NE(module, nullptr);
    auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_W>(GetProcAddress(module, "InitSecurityInterfaceW"));
    EXPECT_NE(init, nullptr);
    return init != nullptr ? init() : nullptr;
}

// A client made of the package's calls, as a caller of the interface drives it; `pending` keeps what
// a call left unconsumed.
class Client {
public:
    explicit Client(PSecurityFunctionTableW table) : m_sspi(table) {}
    // The context is deleted before the credential it was made from. The two flags tell which
    // handles were really obtained, so a client that failed half way releases only what it has.
    ~Client()
    {
        if (m_haveContext) m_sspi->DeleteSecurityContext(&m_context);
        if (m_haveCredential) m_sspi->FreeCredentialsHandle(&m_credential);
    }

    // A null `record` asks for the defaults: no certificate is named for the client, while the
    // server's certificate is still checked.
    SECURITY_STATUS Acquire(SCHANNEL_CRED* record)
    {
        std::u16string package = UNISP_NAME_W;
        const SECURITY_STATUS status = m_sspi->AcquireCredentialsHandleW(
            nullptr, package.data(), SECPKG_CRED_OUTBOUND, nullptr, record, nullptr, nullptr, &m_credential, nullptr);
        m_haveCredential = status == SEC_E_OK;
        return status;
    }

    // The first step: the client hello.
    SECURITY_STATUS Start(Bytes& out, const char16_t* target = nullptr)
    {
        // The interface takes a mutable string, hence the copy. A null `target` is passed on as
        // null, and then the server's certificate is judged by its issuer and dates but not by its
        // name.
        std::u16string name = target != nullptr ? target : u"";
        SecBuffer token{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc output{SECBUFFER_VERSION, 1, &token};
        ULONG attributes = 0;
        const SECURITY_STATUS status = m_sspi->InitializeSecurityContextW(
            &m_credential, nullptr, target != nullptr ? name.data() : nullptr, kRequest, 0, SECURITY_NATIVE_DREP,
            nullptr, 0, &m_context, &output, &attributes, nullptr);
        // A good first step ends in SEC_I_CONTINUE_NEEDED, since the server has not answered yet.
        // With any other status no context is recorded for deletion.
        m_haveContext = status == SEC_I_CONTINUE_NEEDED;
        Take(token, out);
        return status;
    }

    // One step with `in` added to what is pending.
    SECURITY_STATUS Step(const Bytes& in, Bytes& out)
    {
        // What earlier calls left over goes in front of the new bytes, because a message may be
        // cut at any point.
        m_pending.insert(m_pending.end(), in.begin(), in.end());
        // The second buffer goes in empty so that the package can report leftovers: it becomes
        // SECBUFFER_EXTRA, with the number of unconsumed bytes at the end of the input.
        SecBuffer inputs[2] = {{static_cast<ULONG>(m_pending.size()), SECBUFFER_TOKEN, m_pending.data()},
                               {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc input{SECBUFFER_VERSION, 2, inputs};
        SecBuffer token{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc output{SECBUFFER_VERSION, 1, &token};
        ULONG attributes = 0;
        const SECURITY_STATUS status =
            m_sspi->InitializeSecurityContextW(&m_credential, &m_context, nullptr, kRequest, 0, SECURITY_NATIVE_DREP,
                                               &input, 0, nullptr, &output, &attributes, nullptr);
        Take(token, out);
        // Nothing was consumed, so m_pending stays whole and the next step offers the same bytes
        // again with more behind them.
        if (status == SEC_E_INCOMPLETE_MESSAGE) return status;
        // Keeps only the last cbBuffer bytes: of 120 bytes with 20 extra, the first 100 are
        // erased. What remains may already belong to the records that follow the handshake, and
        // Decrypt reads it from the same m_pending.
        if (inputs[1].BufferType == SECBUFFER_EXTRA)
            m_pending.erase(m_pending.begin(), m_pending.end() - inputs[1].cbBuffer);
        else
            m_pending.clear();
        return status;
    }

    // Lays out header, text and trailer in one block and encrypts it in place. On refusal the
    // result is empty, and `result`, when given, receives the status.
    Bytes Encrypt(const std::string& plain, SECURITY_STATUS* result = nullptr)
    {
        // The sizes depend on the negotiated cipher, so they can be asked for only after the
        // handshake has finished.
        SecPkgContext_StreamSizes sizes{};
        EXPECT_EQ(m_sspi->QueryContextAttributesW(&m_context, SECPKG_ATTR_STREAM_SIZES, &sizes), SEC_E_OK);
        Bytes message(sizes.cbHeader + plain.size() + sizes.cbTrailer);
        std::memcpy(message.data() + sizes.cbHeader, plain.data(), plain.size());
        SecBuffer buffers[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, message.data()},
                                {static_cast<ULONG>(plain.size()), SECBUFFER_DATA, message.data() + sizes.cbHeader},
                                {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER,
                                 message.data() + sizes.cbHeader + plain.size()},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
        const SECURITY_STATUS status = m_sspi->EncryptMessage(&m_context, 0, &desc, 0);
        if (result != nullptr) *result = status;
        if (status != SEC_E_OK) return {};
        // The trailer may come out shorter than the maximum reserved for it. Only the lengths the
        // package reports belong to the message, and stray bytes at the end would be read as the
        // start of another record.
        message.resize(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
        return message;
    }

    // One DecryptMessage on what is pending plus `in`; the plain text of a record, if any.
    SECURITY_STATUS Decrypt(const Bytes& in, std::string& plain)
    {
        m_pending.insert(m_pending.end(), in.begin(), in.end());
        // Decryption overwrites its input. Working on a copy keeps the encrypted bytes intact in
        // m_pending in case the record turns out to be incomplete.
        Bytes work = m_pending;
        // One data buffer and three empty ones go in; the package relabels them to mark the plain
        // text and any bytes after the record.
        SecBuffer buffers[4] = {{static_cast<ULONG>(work.size()), SECBUFFER_DATA, work.data()},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
        const SECURITY_STATUS status = m_sspi->DecryptMessage(&m_context, &desc, 0, nullptr);
        plain.clear();
        if (status != SEC_E_OK) return status;
        // Clearing first is possible because the buffers point into `work`. If a SECBUFFER_EXTRA
        // is found, its bytes become the new pending input.
        m_pending.clear();
        for (const SecBuffer& buffer : buffers) {
            if (buffer.BufferType == SECBUFFER_DATA && plain.empty())
                plain.assign(static_cast<const char*>(buffer.pvBuffer), buffer.cbBuffer);
            if (buffer.BufferType == SECBUFFER_EXTRA) {
                const auto* extra = static_cast<const BYTE*>(buffer.pvBuffer);
                m_pending.assign(extra, extra + buffer.cbBuffer);
            }
        }
        return status;
    }

    std::size_t Pending() const { return m_pending.size(); }

private:
    // Moves a token allocated by the package into `out` and returns its memory. `out` is emptied
    // even when there is no token, so bytes from an earlier step are not sent twice.
    void Take(SecBuffer& token, Bytes& out)
    {
        out.clear();
        if (token.pvBuffer == nullptr) return;
        const auto* bytes = static_cast<const BYTE*>(token.pvBuffer);
        out.assign(bytes, bytes + token.cbBuffer);
        EXPECT_EQ(m_sspi->FreeContextBuffer(token.pvBuffer), SEC_E_OK);
    }

    PSecurityFunctionTableW m_sspi;
    CredHandle m_credential{};
    CtxtHandle m_context{};
    bool m_haveCredential = false;
    bool m_haveContext = false;
    Bytes m_pending;
};

// The credential record that offers one certificate, and only it.
SCHANNEL_CRED WithCertificate(PCCERT_CONTEXT* cert)
{
    SCHANNEL_CRED record{};
    record.dwVersion = SCHANNEL_CRED_VERSION;
    record.cCreds = 1;
    // The record keeps the address of the caller's variable, so that variable and the certificate
    // must stay valid until Acquire has returned.
    record.paCred = cert;
    record.dwFlags = SCH_CRED_NO_DEFAULT_CREDS;
    return record;
}

// A machine with a certificate authority among the current user's trusted roots, a print server
// certificate it signed, and a client certificate with its key in the current user's "MY" store.
class SspiTest : public testsupport::StateDirTest {
protected:
    SspiTest()
    {
        // The dates are days from now. Starting a day ago makes the certificates valid at once,
        // and 30 days leaves ample time. The authority comes first because it signs the other two.
        m_ca = tls::MakeIdentity({"Test Root", -1, 30, true});
        m_server = tls::MakeIdentity({"printserver", -1, 30, false, {"printserver.example"}, {"127.0.0.1"}}, &m_ca);
        m_client = tls::MakeIdentity({"Print Client", -1, 30}, &m_ca);
        // Only the authority's certificate is stored, without its key. The server's certificate
        // goes into no store, so the client has to judge it by its issuer.
        tls::PutInStore("CurrentUser", "ROOT", "root", m_ca.cert.get());
        tls::PutInStore("CurrentUser", "MY", "client", m_client.cert.get(), m_client.key.get());
        m_sspi = Table();
    }

    // The client's certificate from its store, as a caller finds it.
    PCCERT_CONTEXT ClientCertificate()
    {
        // The open store is kept in m_store for the destructor, so it must be closed and reset
        // before a second call, or the first handle is lost. The certificate itself belongs to the
        // caller, who frees it.
        m_store = CertOpenSystemStoreW(0, u"MY");
        EXPECT_NE(m_store, nullptr);
        // The text is lower case although the subject is "Print Client": the search ignores case
        // and accepts a part of the subject.
        return CertFindCertificateInStore(m_store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W, u"print client",
                                          nullptr);
    }
    ~SspiTest() override
    {
        if (m_store != nullptr) CertCloseStore(m_store, 0);
    }

    // Runs the handshake, handing each side's output to the other in pieces of `chunk` bytes (0: whole).
    // The client's last status.
    SECURITY_STATUS Handshake(Client& client, tls::Server& server, std::size_t chunk,
                              const char16_t* target = nullptr)
    {
        Bytes out;
        SECURITY_STATUS status = client.Start(out, target);
        EXPECT_EQ(status, SEC_I_CONTINUE_NEEDED);
        // The limit of 20 rounds turns two sides that never finish into a failed test and not a
        // hang.
        for (int round = 0; round < 20 && status != SEC_E_OK; ++round) {
            server.Feed(out);
            server.Handshake();
            // This status is the helper's own sign that the server gave up; it does not come from
            // the package.
            if (server.Failed()) return SEC_E_ILLEGAL_MESSAGE;
            const Bytes reply = server.TakeOutput();
            out.clear();
            std::size_t at = 0;
            do {
                // With a reply of 250 bytes and a chunk of 100, the pieces are 100, 100 and
                // min(100, 50) = 50. The loop tests its condition at the end, so an empty reply
                // still gives the client one step.
                const std::size_t size = chunk == 0 ? reply.size() : std::min(chunk, reply.size() - at);
                Bytes piece(reply.begin() + static_cast<long>(at), reply.begin() + static_cast<long>(at + size));
                at += size;
                Bytes step;
                status = client.Step(piece, step);
                // Output is gathered over all the pieces and goes to the server at the start of
                // the next round, or after the loop.
                out.insert(out.end(), step.begin(), step.end());
                // SEC_E_INCOMPLETE_MESSAGE counts as a failure by its value but only asks for more
                // bytes. Treating it as an error would end any handshake cut into small pieces.
                if (!SEC_SUCCESS(status) && status != SEC_E_INCOMPLETE_MESSAGE) {
                    server.Feed(out);  // the alert
                    return status;
                }
            } while (at < reply.size() && status != SEC_E_OK);
        }
        // In TLS 1.3 the client finishes last, and its closing message is still in `out` when the
        // loop ends. Without this the server would never complete.
        server.Feed(out);
        server.Handshake();
        return status;
    }

    tls::Identity m_ca;
    tls::Identity m_server;
    tls::Identity m_client;
    PSecurityFunctionTableW m_sspi = nullptr;
    HCERTSTORE m_store = nullptr;
};

struct HandshakeCase {
    const char* what;
    int version;
    std::size_t chunk;
    // GoogleTest finds PrintTo through argument-dependent lookup and prints the case's description
    // in place of its raw bytes.
    friend void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.what; }
};

class SspiHandshake : public SspiTest, public ::testing::WithParamInterface<HandshakeCase> {};

// The whole road: handshake in pieces, a message each way, records split and records together.
TEST_P(SspiHandshake, CarriesRecordsBothWays)
{
    const HandshakeCase& c = GetParam();
    Client client(m_sspi);
    ASSERT_EQ(client.Acquire(nullptr), SEC_E_OK);
    // The version is both the lowest and the highest allowed, so the two sides cannot settle on
    // another one.
    tls::Server server(m_server, c.version, c.version);
    ASSERT_EQ(Handshake(client, server, c.chunk), SEC_E_OK);
    // The helper reports only the client's view; this asks whether the server has finished too.
    ASSERT_TRUE(server.Handshake());
    EXPECT_EQ(server.Version(), c.version);

    server.Feed(client.Encrypt("36 bytes of a command header, say"));
    EXPECT_EQ(server.Read(), "36 bytes of a command header, say");

    // Two records in one piece: one plain text per call, the second from what was left.
    server.Write("first");
    server.Write("second");
    const Bytes both = server.TakeOutput();
    std::string plain;
    // Session tickets of TLS 1.3 come first; they carry no data.
    SECURITY_STATUS status = client.Decrypt(both, plain);
    while (status == SEC_E_OK && plain.empty() && client.Pending() > 0) status = client.Decrypt({}, plain);
    ASSERT_EQ(status, SEC_E_OK);
    EXPECT_EQ(plain, "first");
    ASSERT_EQ(client.Decrypt({}, plain), SEC_E_OK);
    EXPECT_EQ(plain, "second");
    EXPECT_EQ(client.Pending(), 0u);
    // With nothing pending, the answer is that a record is incomplete, and not a success with
    // empty text.
    EXPECT_EQ(client.Decrypt({}, plain), SEC_E_INCOMPLETE_MESSAGE);

    // A record cut in two: nothing until its end has come.
    server.Write("split record");
    const Bytes record = server.TakeOutput();
    // Seven bytes are the five-byte record header and two bytes of the body: the length is known,
    // but the record is not whole.
    const Bytes head(record.begin(), record.begin() + 7);
    const Bytes tail(record.begin() + 7, record.end());
    EXPECT_EQ(client.Decrypt(head, plain), SEC_E_INCOMPLETE_MESSAGE);
    // Only the tail is passed, so success shows that the head was kept after the incomplete call.
    ASSERT_EQ(client.Decrypt(tail, plain), SEC_E_OK);
    EXPECT_EQ(plain, "split record");
}

// Each version runs once with whole replies and once with cut ones. A chunk of 1 stops at every
// possible place inside a message, which tests how leftovers are kept.
INSTANTIATE_TEST_SUITE_P(Sspi, SspiHandshake,
                         ::testing::Values(HandshakeCase{"tls 1.3 whole", TLS1_3_VERSION, 0},
                                           HandshakeCase{"tls 1.3 byte by byte", TLS1_3_VERSION, 1},
                                           HandshakeCase{"tls 1.2 whole", TLS1_2_VERSION, 0},
                                           HandshakeCase{"tls 1.2 in pieces of 100", TLS1_2_VERSION, 100}),
                         testsupport::CaseName());

TEST_F(SspiTest, ClientCertificateFromTheStoreIsPresented)
{
    Client client(m_sspi);
    PCCERT_CONTEXT cert = ClientCertificate();
    ASSERT_NE(cert, nullptr);
    SCHANNEL_CRED record = WithCertificate(&cert);
    ASSERT_EQ(client.Acquire(&record), SEC_E_OK);
    // Freed before the handshake on purpose: the credential must hold what it needs by itself.
    CertFreeCertificateContext(cert);
    // Handing the server the authority's certificate makes it ask for a client certificate and
    // check the one it gets.
    tls::Server server(m_server, TLS1_2_VERSION, TLS1_3_VERSION, m_ca.cert.get());
    ASSERT_EQ(Handshake(client, server, 0), SEC_E_OK);
    EXPECT_TRUE(server.Handshake());
    EXPECT_EQ(server.PeerCommonName(), "Print Client");
}

TEST_F(SspiTest, KeyThatOthersCanReadIsNotUsed)
{
    // Writes the same pair again, now with a key file that group and others may read. This has to
    // come before the store is opened for the search.
    tls::PutInStore("CurrentUser", "MY", "client", m_client.cert.get(), m_client.key.get(), 0644);
    Client client(m_sspi);
    PCCERT_CONTEXT cert = ClientCertificate();
    ASSERT_NE(cert, nullptr);
    SCHANNEL_CRED record = WithCertificate(&cert);
    EXPECT_EQ(client.Acquire(&record), SEC_E_NO_CREDENTIALS);
    // SEC_E_NO_CREDENTIALS has more than one cause, and the last error tells them apart:
    // ERROR_ACCESS_DENIED for a key others can read, ERROR_FILE_NOT_FOUND for a key that does not
    // fit. It is read before the next call could replace it.
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CertFreeCertificateContext(cert);
}

// Each credential is made from the stores as they are when it is acquired, though a connection's
// credential reuses what an earlier one with the same certificates and key made.
struct StoreChangeCase {
    const char* what;
    // A plain function pointer, to which only lambdas without captures convert, so the identities
    // come in as arguments.
    void (*change)(const tls::Identity& client, const tls::Identity& ca);
    SECURITY_STATUS acquired;
    DWORD lastError;            // when not acquired
    SECURITY_STATUS handshake;  // when acquired
    // Null where no successful handshake is expected, and not read in those cases.
    const char* presented;      // the client certificate the server sees
    friend void PrintTo(const StoreChangeCase& c, std::ostream* os) { *os << c.what; }
};

class SspiStoreChange : public SspiTest, public ::testing::WithParamInterface<StoreChangeCase> {
protected:
    // A credential with the client certificate and a handshake with a server that asks for it.
    SECURITY_STATUS Connect(Client& client, std::string& presented)
    {
        PCCERT_CONTEXT cert = ClientCertificate();
        if (cert == nullptr) return SEC_E_NO_CREDENTIALS;
        SCHANNEL_CRED record = WithCertificate(&cert);
        const SECURITY_STATUS acquired = client.Acquire(&record);
        // The test reads the last error after Connect has returned, so the value set by Acquire
        // has to survive this clean-up.
        CertFreeCertificateContext(cert);
        CertCloseStore(m_store, 0);
        // Reset so that the next Connect in the same test can open the store anew and the
        // destructor does not close it twice.
        m_store = nullptr;
        if (acquired != SEC_E_OK) return acquired;
        tls::Server server(m_server, TLS1_2_VERSION, TLS1_3_VERSION, m_ca.cert.get());
        const SECURITY_STATUS status = Handshake(client, server, 0);
        // In TLS 1.3 the client is done before the server has checked the client's certificate.
        // The name is therefore taken only when the server has finished as well.
        if (status == SEC_E_OK && server.Handshake()) presented = server.PeerCommonName();
        return status;
    }
};

TEST_P(SspiStoreChange, NextCredentialSeesTheStoresAsTheyAre)
{
    const StoreChangeCase& c = GetParam();
    {
        // The first connection proves that the untouched stores work and gives the package
        // something to reuse. Only then can the second one show that a stale result is not used.
        Client first(m_sspi);
        std::string presented;
        ASSERT_EQ(Connect(first, presented), SEC_E_OK);
        EXPECT_EQ(presented, "Print Client");
    }
    c.change(m_client, m_ca);
    Client next(m_sspi);
    std::string presented;
    SetLastError(0);
    const SECURITY_STATUS status = Connect(next, presented);
    if (c.acquired != SEC_E_OK) {
        EXPECT_EQ(status, c.acquired);
        EXPECT_EQ(GetLastError(), c.lastError);
        // No handshake took place, so the expectations for it do not apply.
        return;
    }
    EXPECT_EQ(status, c.handshake);
    if (c.handshake == SEC_E_OK) {
        EXPECT_EQ(presented, c.presented);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sspi, SspiStoreChange,
    ::testing::Values(
        StoreChangeCase{"nothing changed",
                        [](const tls::Identity&, const tls::Identity&) {}, SEC_E_OK, 0, SEC_E_OK, "Print Client"},
        StoreChangeCase{"key made readable by others",
                        [](const tls::Identity& client, const tls::Identity&) {
                            // Certificate and key keep their contents and only the file mode
                            // differs, so a reuse decided by contents alone would miss this
                            // change.
                            tls::PutInStore("CurrentUser", "MY", "client", client.cert.get(), client.key.get(), 0644);
                        },
                        SEC_E_NO_CREDENTIALS, ERROR_ACCESS_DENIED, SEC_E_OK, nullptr},
        StoreChangeCase{"key file holding another key",
                        [](const tls::Identity& client, const tls::Identity& ca) {
                            // Same subject, new key pair. The old certificate stays in place, so
                            // only a comparison of the key with the certificate shows that they do
                            // not belong together.
                            tls::Identity other = tls::MakeIdentity({"Print Client", -1, 30}, &ca);
                            tls::PutInStore("CurrentUser", "MY", "client", client.cert.get(), other.key.get());
                        },
                        SEC_E_NO_CREDENTIALS, ERROR_FILE_NOT_FOUND, SEC_E_OK, nullptr},
        StoreChangeCase{"certificate and key replaced",
                        [](const tls::Identity&, const tls::Identity& ca) {
                            // The new subject still contains "Print Client", so the search in
                            // ClientCertificate finds it, while the server can tell the two names
                            // apart.
                            tls::Identity other = tls::MakeIdentity({"Print Client Two", -1, 30}, &ca);
                            tls::PutInStore("CurrentUser", "MY", "client", other.cert.get(), other.key.get());
                        },
                        SEC_E_OK, 0, SEC_E_OK, "Print Client Two"},
        StoreChangeCase{"trusted root taken away",
                        [](const tls::Identity&, const tls::Identity&) {
                            // Removes the file that the fixture stored as "root". The client's own
                            // certificate is untouched, so acquiring still succeeds and only the
                            // check of the server fails.
                            std::filesystem::remove(std::filesystem::path(platform::StateDirectory()) /
                                                    "certstores" / "CurrentUser" / "ROOT" / "root.pem");
                        },
                        SEC_E_OK, 0, SEC_E_UNTRUSTED_ROOT, nullptr}),
    testsupport::CaseName());

TEST_F(SspiTest, ServerCheckCannotBeSwitchedOff)
{
    Client client(m_sspi);
    SCHANNEL_CRED record{};
    record.dwVersion = SCHANNEL_CRED_VERSION;
    // This flag asks the package to leave the server's certificate to the caller. The refusal
    // comes when the credential is acquired, before any connection could run without the check.
    record.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION;
    EXPECT_NE(client.Acquire(&record), SEC_E_OK);
}

struct RefusedCase {
    const char* what;
    long from, to;           // the server certificate's validity, days from now
    bool signedByTrustedCa;  // else self-signed
    const char16_t* target;  // the name the caller expects, if any
    SECURITY_STATUS expected;
    friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.what; }
};

class SspiRefusal : public SspiTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(SspiRefusal, ServerCertificateIsChecked)
{
    const RefusedCase& c = GetParam();
    // Each case makes its own server certificate and leaves m_server unused. A null issuer makes
    // it self-signed, so no trusted root stands behind it.
    tls::Identity server =
        tls::MakeIdentity({"printserver", c.from, c.to, false, {"printserver.example"}, {"127.0.0.1"}},
                          c.signedByTrustedCa ? &m_ca : nullptr);
    Client client(m_sspi);
    ASSERT_EQ(client.Acquire(nullptr), SEC_E_OK);
    tls::Server peer(server, TLS1_2_VERSION, TLS1_3_VERSION);
    EXPECT_EQ(Handshake(client, peer, 0, c.target), c.expected);
    if (c.expected != SEC_E_OK) {
        EXPECT_FALSE(peer.Handshake()) << "the server learns of the refusal";
        EXPECT_TRUE(peer.Failed());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sspi, SspiRefusal,
    ::testing::Values(RefusedCase{"trusted", -1, 30, true, nullptr, SEC_E_OK},
                      RefusedCase{"self signed", -1, 30, false, nullptr, SEC_E_UNTRUSTED_ROOT},
                      RefusedCase{"expired", -30, -1, true, nullptr, SEC_E_CERT_EXPIRED},
                      RefusedCase{"not yet valid", 2, 30, true, nullptr, SEC_E_CERT_EXPIRED},
                      RefusedCase{"host name matches", -1, 30, true, u"printserver.example", SEC_E_OK},
                      RefusedCase{"address matches", -1, 30, true, u"127.0.0.1", SEC_E_OK},
                      RefusedCase{"other host", -1, 30, true, u"elsewhere.example", SEC_E_WRONG_PRINCIPAL},
                      RefusedCase{"other address", -1, 30, true, u"10.1.2.3", SEC_E_WRONG_PRINCIPAL}),
    testsupport::CaseName());

TEST_F(SspiTest, MessageBeyondTheMaximumIsRefused)
{
    Client client(m_sspi);
    ASSERT_EQ(client.Acquire(nullptr), SEC_E_OK);
    tls::Server server(m_server, TLS1_3_VERSION, TLS1_3_VERSION);
    ASSERT_EQ(Handshake(client, server, 0), SEC_E_OK);
    SECURITY_STATUS status = SEC_E_OK;
    // 16384 bytes, 2 to the power of 14, is the largest plain text a TLS record carries. One byte
    // more is refused as a whole and not split into two records.
    EXPECT_FALSE(client.Encrypt(std::string(16384, 'x'), &status).empty());
    EXPECT_EQ(status, SEC_E_OK);
    EXPECT_TRUE(client.Encrypt(std::string(16385, 'x'), &status).empty());
    EXPECT_NE(status, SEC_E_OK);
}

// The stores: names, order, validity, and the search by subject.
TEST_F(SspiTest, StoreEnumeratesItsCertificatesInNameOrder)
{
    // The prefixes of the stored names fix the expected order: "a-expired", "b-lower", "c-valid".
    // The subjects differ only in case, so an order by subject or a comparison that ignores case
    // would show up.
    tls::Identity expired = tls::MakeIdentity({"Print Client", -30, -2}, &m_ca);
    tls::Identity other = tls::MakeIdentity({"print client", -1, 30}, &m_ca);
    tls::PutInStore("LocalMachine", "MY", "a-expired", expired.cert.get(), expired.key.get());
    // Stored without a key, to show that the listing does not depend on one.
    tls::PutInStore("LocalMachine", "MY", "b-lower", other.cert.get());
    tls::PutInStore("LocalMachine", "MY", "c-valid", m_client.cert.get(), m_client.key.get());
    // The store is asked for as "my" though it was filled as "MY", so store names match without
    // regard to case.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG |
                                         CERT_SYSTEM_STORE_LOCAL_MACHINE,
                                     u"my");
    ASSERT_NE(store, nullptr);
    std::vector<std::pair<std::u16string, LONG>> seen;
    PCCERT_CONTEXT cert = nullptr;
    // Each call frees the certificate passed to it, so the loop frees nothing itself. Code that
    // leaves such a loop early has to free the current one.
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        char16_t name[128];
        const DWORD size = CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_DISABLE_IE4_UTF8_FLAG,
                                              nullptr, name, 128);
        // Without a buffer the call returns the size needed, terminator included, which must equal
        // the count returned when the name was written.
        EXPECT_EQ(CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0), size);
        // A null time means now. The result is 1 for a certificate past its end and 0 for one
        // within its dates, as in the expected list below.
        seen.emplace_back(name, CertVerifyTimeValidity(nullptr, cert->pCertInfo));
    }
    // Null alone does not tell the end of the list from a failure; CRYPT_E_NOT_FOUND marks the
    // ordinary end.
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    const std::vector<std::pair<std::u16string, LONG>> expected = {
        {u"Print Client", 1}, {u"print client", 0}, {u"Print Client", 0}};
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(CertCloseStore(store, 0));

    // The flag for existing stores forbids making a new one, so an unknown name fails and leaves
    // no empty store behind.
    EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                            CERT_STORE_OPEN_EXISTING_FLAG | CERT_SYSTEM_STORE_LOCAL_MACHINE, u"NOSUCH"),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(SspiTest, CertificateOutlivesItsClosedStore)
{
    HCERTSTORE store = CertOpenSystemStoreW(0, u"MY");
    PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(cert, nullptr);
    // Closed while the certificate is still held. The name and the encoded bytes read below must
    // not depend on the store.
    CertCloseStore(store, 0);
    char16_t name[64];
    CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 64);
    EXPECT_EQ(std::u16string(name), u"Print Client");
    EXPECT_GT(cert->cbCertEncoded, 100u);
    CertFreeCertificateContext(cert);
}

// The stores keep what they read of a file while it is unchanged; a file written again, even to the
// same size at once, is read again at the next open.
TEST_F(SspiTest, CertificateFileWrittenAgainIsReadAgain)
{
    const auto firstName = [] {
        HCERTSTORE store = CertOpenSystemStoreW(0, u"MY");
        PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr);
        // Zeroed so that an empty store gives an empty name and not whatever was on the stack.
        char16_t name[64] = {};
        if (cert != nullptr) CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 64);
        CertFreeCertificateContext(cert);
        CertCloseStore(store, 0);
        return std::u16string(name);
    };
    EXPECT_EQ(firstName(), u"Print Client");
    // The new subject differs in its last letter only, so its length is the same and the file can
    // keep its size. Size, or a coarse time of writing, would then not reveal the change.
    tls::Identity renamed = tls::MakeIdentity({"Print Clienu", -1, 30}, &m_ca);
    tls::PutInStore("CurrentUser", "MY", "client", renamed.cert.get(), renamed.key.get());
    EXPECT_EQ(firstName(), u"Print Clienu");
}

}  // namespace
