// The TLS context of a print connection, and command 16 on a protocol object, against an OpenSSL
// server over memory that plays the print server. Certificates are made for each test.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <cstdint>
#include <string>

#include "printjobs/protocol/DUDizaSSL.h"
#include "tests/printjobs/ProtoTestSupport.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"
#include "tests/support/TlsTestPeer.h"

namespace {

namespace tls = testsupport::tls;
using prototest::Bytes;

Bytes ToBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

std::string Contents(CMemFile& file)
{
    std::string bytes(static_cast<std::size_t>(file.GetLength()), '\0');
    file.SeekToBegin();
    file.Read(bytes.data(), static_cast<UINT>(bytes.size()));
    return bytes;
}

// A certificate authority among the current user's trusted roots and a print server certificate it
// signed; the service's client certificates are added by each test.
class TlsMachine {
public:
    TlsMachine()
        : m_ca(tls::MakeIdentity({"Test Root", -1, 30, true})),
          m_server(tls::MakeIdentity({"printserver", -1, 30, false, {"printserver.example"}}, &m_ca))
    {
        tls::PutInStore("CurrentUser", "ROOT", "root", m_ca.cert.get());
    }
    // A client certificate signed by the authority, with its key, in a "MY" store.
    void AddClientCertificate(const std::string& location, const std::string& stem, const std::string& name,
                              long from = -1, long to = 30)
    {
        tls::Identity identity = tls::MakeIdentity({name, from, to}, &m_ca);
        tls::PutInStore(location, "MY", stem, identity.cert.get(), identity.key.get());
    }

    tls::Identity m_ca;
    tls::Identity m_server;
};

class DUDizaSSLTest : public testsupport::StateDirTest {
protected:
    // The handshake of `context` with `server`, the server's flights handed over whole. What the
    // context leaves over after its last step is returned in `leftover`.
    bool Handshake(CDUDizaSSL& context, tls::Server& server, std::string* leftover = nullptr,
                   const std::string& dataWithLastFlight = {})
    {
        std::string bytes;
        CMemFile first;
        if (!context.HandshakeStep(bytes, first)) return false;
        server.Feed(ToBytes(Contents(first)));
        for (int round = 0; round < 10 && !context.IsReady(); ++round) {
            const bool serverDone = server.Handshake();
            if (server.Failed()) return false;
            if (serverDone && !dataWithLastFlight.empty()) server.Write(dataWithLastFlight);
            const Bytes flight = server.TakeOutput();
            bytes.assign(flight.begin(), flight.end());
            CMemFile output;
            if (!context.HandshakeStep(bytes, output)) {
                server.Feed(ToBytes(Contents(output)));
                server.Handshake();
                return false;
            }
            server.Feed(ToBytes(Contents(output)));
        }
        if (leftover != nullptr) *leftover = bytes;
        return context.IsReady() && server.Handshake();
    }

    TlsMachine m_machine;
};

struct ChoiceCase {
    const char* what;
    const char16_t* certName;
    DWORD certStore;
    bool supported;
    friend void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.what; }
};

class CertificateChoice : public DUDizaSSLTest, public ::testing::WithParamInterface<ChoiceCase> {};

// The configured name picks the certificate exactly, from the store the selector names, and only one
// that is valid now; the server (which requires a client certificate from the authority) tells which
// one was offered.
TEST_P(CertificateChoice, TakesTheValidCertificateOfThatNameFromThatStore)
{
    const ChoiceCase& c = GetParam();
    m_machine.AddClientCertificate("CurrentUser", "a-expired", "Print Client", -30, -2);
    m_machine.AddClientCertificate("CurrentUser", "b-valid", "Print Client");
    m_machine.AddClientCertificate("LocalMachine", "machine", "Machine Client");
    CDUDizaSSL context(c.certName, c.certStore);
    ASSERT_EQ(context.IsSupportedOnOS(), c.supported ? TRUE : FALSE);
    if (!c.supported) return;
    tls::Server server(m_machine.m_server, TLS1_2_VERSION, TLS1_3_VERSION, m_machine.m_ca.cert.get());
    ASSERT_TRUE(Handshake(context, server));
    EXPECT_EQ(server.PeerCommonName(), std::string(platform::N(c.certName)));
}

INSTANTIATE_TEST_SUITE_P(
    DUDizaSSL, CertificateChoice,
    ::testing::Values(ChoiceCase{"expired one passed over", u"Print Client", 0, true},
                      ChoiceCase{"other letter case", u"print client", 0, false},
                      ChoiceCase{"part of the name", u"Print", 0, false},
                      ChoiceCase{"no name configured", u"", 0, false},
                      ChoiceCase{"local machine store", u"Machine Client", 1, true},
                      ChoiceCase{"current user for any other selector", u"Machine Client", 2, false},
                      ChoiceCase{"user certificate not in machine store", u"Print Client", 1, false}),
    testsupport::CaseName());

struct VersionCase {
    const char* what;
    int version;
    friend void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.what; }
};

class ContextRecords : public DUDizaSSLTest, public ::testing::WithParamInterface<VersionCase> {
protected:
    void SetUp() override
    {
        m_machine.AddClientCertificate("CurrentUser", "client", "Print Client");
        ASSERT_TRUE(m_context.IsSupportedOnOS());
    }

    // The plain text of every record in `piece`, one DecryptBuffer at a time (length 0 after the first).
    std::vector<std::string> DecryptAll(const std::string& piece)
    {
        std::vector<std::string> plain;
        std::string out;
        int result = m_context.DecryptBuffer(reinterpret_cast<const BYTE*>(piece.data()),
                                             static_cast<DWORD>(piece.size()), out);
        while (result == 0) {
            if (!out.empty()) plain.push_back(out);
            result = m_context.DecryptBuffer(reinterpret_cast<const BYTE*>(""), 0, out);
        }
        EXPECT_EQ(result, 1) << "all records taken, none broken";
        return plain;
    }

    CDUDizaSSL m_context{u"Print Client", 0};
};

// Data the server sends right behind its last handshake message comes back as the step's leftover and
// decrypts next; two records in one piece give two plain texts.
TEST_P(ContextRecords, DataBehindTheHandshakeAndRecordsTogether)
{
    tls::Server server(m_machine.m_server, GetParam().version, GetParam().version);
    std::string leftover;
    ASSERT_TRUE(Handshake(m_context, server, &leftover, GetParam().version == TLS1_2_VERSION ? "early" : ""));
    if (GetParam().version == TLS1_2_VERSION) {
        EXPECT_EQ(DecryptAll(leftover), std::vector<std::string>{"early"});
    } else {
        EXPECT_TRUE(leftover.empty()) << "TLS 1.3 ends with the client's message";
    }

    server.Write("first");
    server.Write("second");
    const Bytes both = server.TakeOutput();
    EXPECT_EQ(DecryptAll(std::string(both.begin(), both.end())), (std::vector<std::string>{"first", "second"}));

    std::string record;
    const std::string header(36, 'h');
    ASSERT_EQ(m_context.EncryptBuffer(reinterpret_cast<const BYTE*>(header.data()), 36, record), 0);
    server.Feed(ToBytes(record));
    EXPECT_EQ(server.Read(), header);

    const std::string large(16385, 'x');
    EXPECT_NE(m_context.EncryptBuffer(reinterpret_cast<const BYTE*>(large.data()), 16385, record), 0);
    EXPECT_EQ(m_context.EncryptBuffer(reinterpret_cast<const BYTE*>(large.data()), 16384, record), 0);
}

// A message above one record's size goes out as several records, each within the limit, and reads
// back whole and in order.
TEST_P(ContextRecords, LargeMessageIsSplitIntoRecords)
{
    tls::Server server(m_machine.m_server, GetParam().version, GetParam().version);
    ASSERT_TRUE(Handshake(m_context, server));
    (void)server.Read();
    std::string message(40000, '\0');
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>((i * 7 + i / 251) % 256);
    std::string records;
    ASSERT_EQ(m_context.EncryptMessage(reinterpret_cast<const BYTE*>(message.data()), message.size(), records), 0);
    // Each record: type, version, u16 length (big-endian), then that many bytes.
    std::size_t count = 0;
    std::size_t at = 0;
    for (; at + 5 <= records.size(); ++count) {
        const std::size_t length = (static_cast<BYTE>(records[at + 3]) << 8) | static_cast<BYTE>(records[at + 4]);
        EXPECT_LE(length, 16384u + 256u) << "record " << count;
        at += 5 + length;
    }
    EXPECT_EQ(at, records.size()) << "the records end where the output ends";
    EXPECT_EQ(count, 3u) << "16384 + 16384 + 7232 bytes";
    server.Feed(ToBytes(records));
    EXPECT_EQ(server.Read(), message);
}

INSTANTIATE_TEST_SUITE_P(DUDizaSSL, ContextRecords,
                         ::testing::Values(VersionCase{"tls 1.2", TLS1_2_VERSION}, VersionCase{"tls 1.3", TLS1_3_VERSION}),
                         testsupport::CaseName());

TEST_F(DUDizaSSLTest, ServerOutsideTheTrustedRootsIsRefused)
{
    m_machine.AddClientCertificate("CurrentUser", "client", "Print Client");
    CDUDizaSSL context(u"Print Client", 0);
    ASSERT_TRUE(context.IsSupportedOnOS());
    tls::Identity stranger = tls::MakeIdentity({"printserver"});
    tls::Server server(stranger, TLS1_2_VERSION, TLS1_3_VERSION);
    EXPECT_FALSE(Handshake(context, server));
    EXPECT_FALSE(context.IsReady());
    std::string out;
    EXPECT_EQ(context.DecryptBuffer(reinterpret_cast<const BYTE*>("x"), 1, out), -1);
}

// Command 16 on a protocol object: the handshake, then one more command header, encrypted, and its
// answer encrypted.
class ProtoTlsBase : public prototest::ProtoTest {
protected:
    void SetUp() override
    {
        prototest::ProtoTest::SetUp();
        m_machine.AddClientCertificate("CurrentUser", "client", "Print Client");
        Config().m_strCertName = u"Print Client";
        Config().m_nPacketSize = 0x12345;
        // The protocol object takes the certificate name when it is made.
        m_transport = std::make_unique<prototest::FakeTransport>(m_core->Context());
        Accept();
    }

    std::string Plain(tls::Server& server)
    {
        const Bytes sent = Sent();
        server.Feed(sent);
        return server.Read();
    }

    // Command 16 and the handshake with `server`, its flights handed over in pieces of `piece` bytes.
    void StartTls(tls::Server& server, std::size_t piece)
    {
        Deliver(prototest::CommandHeader("", 2, CMD_START_ENCRYPTION));
        Bytes sent = Sent();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0], 1) << "ack 1, in plain text";
        EXPECT_EQ(Proto().GetState(), CProto::TLSHANDSHAKE);
        server.Feed(Bytes(sent.begin() + 1, sent.end()));
        for (int round = 0; round < 10 && Proto().GetState() == CProto::TLSHANDSHAKE; ++round) {
            server.Handshake();
            ASSERT_FALSE(server.Failed());
            const Bytes flight = server.TakeOutput();
            for (std::size_t at = 0; at < flight.size(); at += piece)
                Deliver(Bytes(flight.begin() + static_cast<long>(at),
                              flight.begin() + static_cast<long>(std::min(at + piece, flight.size()))));
            server.Feed(Sent());
        }
        ASSERT_TRUE(server.Handshake());
        ASSERT_EQ(Proto().GetState(), CProto::WAITHEADER_TLS);
    }

    TlsMachine m_machine;
};

class ProtoTls : public ProtoTlsBase, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(ProtoTls, HeaderAfterTheHandshakeIsAnsweredEncrypted)
{
    tls::Server server(m_machine.m_server, GetParam().version, GetParam().version);
    // The server's flights, each in pieces of 7 bytes, as a slow network hands them over.
    StartTls(server, 7);
    if (HasFatalFailure()) return;

    // Session tickets and the header in one piece.
    const Bytes header = prototest::CommandHeader("", 2, CMD_QUERY_PK_SIZE);
    server.Write(std::string(header.begin(), header.end()));
    Deliver(server.TakeOutput());
    const Bytes expected = prototest::Concat({Bytes{1}, prototest::Le32(0x12345)});
    // Each answer is a record of its own: ack 1, then the value.
    EXPECT_EQ(Plain(server), std::string(expected.begin(), expected.end()));
    EXPECT_EQ(Proto().GetState(), CProto::GOTDATA);
}

// An answer above one record's size, the configuration of command 240 with a long text in it, reads
// back whole: ack 1, then the archive with the text in it.
TEST_P(ProtoTls, LargeAnswerArrivesWhole)
{
    const std::u16string name(20000, u'N');
    Config().m_strSelectedPrinter = name.c_str();
    m_transport->m_peer = u"127.0.0.1";
    tls::Server server(m_machine.m_server, GetParam().version, GetParam().version);
    StartTls(server, SIZE_MAX);
    if (HasFatalFailure()) return;

    const Bytes header = prototest::CommandHeader("", 2, CMD_GET_CONV);
    server.Write(std::string(header.begin(), header.end()));
    Deliver(server.TakeOutput());
    const std::string plain = Plain(server);
    ASSERT_GT(plain.size(), 2 * name.size());
    EXPECT_EQ(plain[0], 1) << "ack 1";
    // A wide text of 20000 characters: FF, the mark FE FF, FF, the u16 length, the characters.
    const Bytes text =
        prototest::Concat({{0xFF, 0xFE, 0xFF, 0xFF}, prototest::Le16(20000), prototest::Utf16Le(name)});
    EXPECT_NE(plain.find(std::string(text.begin(), text.end())), std::string::npos) << "the text whole";
    EXPECT_EQ(Proto().GetState(), CProto::GOTDATA);
    EXPECT_FALSE(Proto().IsFinished());
}

INSTANTIATE_TEST_SUITE_P(DUDizaSSL, ProtoTls,
                         ::testing::Values(VersionCase{"tls 1.2", TLS1_2_VERSION}, VersionCase{"tls 1.3", TLS1_3_VERSION}),
                         testsupport::CaseName());

// A server whose certificate the machine does not trust: the handshake ends the protocol.
TEST_F(ProtoTlsBase, UntrustedServerEndsTheProtocol)
{
    tls::Identity stranger = tls::MakeIdentity({"printserver"});
    tls::Server server(stranger, TLS1_2_VERSION, TLS1_3_VERSION);
    Deliver(prototest::CommandHeader("", 2, CMD_START_ENCRYPTION));
    Bytes sent = Sent();
    server.Feed(Bytes(sent.begin() + 1, sent.end()));
    server.Handshake();
    Deliver(server.TakeOutput());
    EXPECT_EQ(Proto().GetState(), CProto::CMDERR);
    EXPECT_TRUE(Proto().IsFinished());
    server.Feed(Sent());
    EXPECT_FALSE(server.Handshake());
}

// Bytes that are no record of the stream end the protocol instead of piling up.
TEST_F(ProtoTlsBase, BrokenRecordEndsTheProtocol)
{
    tls::Server server(m_machine.m_server, TLS1_3_VERSION, TLS1_3_VERSION);
    Deliver(prototest::CommandHeader("", 2, CMD_START_ENCRYPTION));
    Bytes sent = Sent();
    server.Feed(Bytes(sent.begin() + 1, sent.end()));
    server.Handshake();
    Deliver(server.TakeOutput());
    server.Feed(Sent());
    ASSERT_TRUE(server.Handshake());
    ASSERT_EQ(Proto().GetState(), CProto::WAITHEADER_TLS);
    server.Write("a header that is tampered with on the way");
    Bytes record = server.TakeOutput();
    record[record.size() - 3] ^= 0x55;
    Deliver(record);
    EXPECT_EQ(Proto().GetState(), CProto::CMDERR);
    EXPECT_TRUE(Proto().IsFinished());
}

}  // namespace
