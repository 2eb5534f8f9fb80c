// The protocol engine after command 16: one accepted connection per input on a transport in memory
// switches to TLS with a print server of the target's own (OpenSSL over memory, its certificate signed
// by a test authority among the current user's trusted roots; the service offers a client certificate
// of that authority), and then reads the input as what comes over the encrypted stream. The
// certificates, the stores and the run-time core are made once; the handshake is the connection's own,
// so it runs per input. Input: a piece size code (pieces of (code + 1) * 8 bytes, 255: the whole
// stream in one piece), a flags byte (bit 0: the peer is an administrator of this computer; bit 1:
// TLS 1.3, else TLS 1.2; bit 2: the stream as it is, records and all, else its pieces as the plain text
// of one record each), then the stream.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "printjobs/protocol/ProtoWire.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/ProtoFuzzCore.h"
#include "tests/support/TlsTestPeer.h"

namespace {

namespace tls = testsupport::tls;
using fuzzsupport::ProtoFuzzCore;

struct Certificates {
    tls::Identity authority;
    tls::Identity server;
};

const Certificates& TheCertificates()
{
    static const Certificates* made = [] {
        fuzzsupport::StateDirectory();
        auto* c = new Certificates{tls::MakeIdentity({"Test Root", -1, 30, true}), {}};
        c->server = tls::MakeIdentity({"printserver", -1, 30, false, {"printserver.example"}}, &c->authority);
        tls::PutInStore("CurrentUser", "ROOT", "root", c->authority.cert.get());
        tls::Identity client = tls::MakeIdentity({"Print Client"}, &c->authority);
        tls::PutInStore("CurrentUser", "MY", "client", client.cert.get(), client.key.get());
        // The protocol object takes the certificate's name when it is made.
        ProtoFuzzCore::Get().Config().m_strCertName = u"Print Client";
        return c;
    }();
    return *made;
}

// Command 16 and the handshake; a connection that does not reach the encrypted stream is a fault.
void StartTls(prototest::FakeTransport& transport, tls::Server& server)
{
    transport.Deliver(prototest::CommandHeader("", 2, CMD_START_ENCRYPTION));
    prototest::Bytes sent = transport.TakeSent();
    if (sent.empty() || sent[0] != QV_ACK_OK) fuzzsupport::Broken("tls", "command 16 is not acknowledged");
    server.Feed(prototest::Bytes(sent.begin() + 1, sent.end()));
    CProto& proto = *transport.GetProto();
    for (int round = 0; round < 10 && proto.GetState() == CProto::TLSHANDSHAKE; ++round) {
        server.Handshake();
        if (server.Failed()) fuzzsupport::Broken("tls", "the test server refuses the handshake");
        transport.Deliver(server.TakeOutput());
        server.Feed(transport.TakeSent());
    }
    if (!server.Handshake() || proto.GetState() != CProto::WAITHEADER_TLS)
        fuzzsupport::Broken("tls", "the handshake with the test server does not complete");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ProtoFuzzCore::Get();
    TheCertificates();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    const Certificates& certificates = TheCertificates();
    const std::size_t piece = data[0] == 0xFF ? size : (static_cast<std::size_t>(data[0]) + 1) * 8;
    const bool raw = (data[1] & 4) != 0;
    const int version = (data[1] & 2) != 0 ? TLS1_3_VERSION : TLS1_2_VERSION;
    {
        auto transport = ProtoFuzzCore::Accept((data[1] & 1) != 0, "tls");
        CProto* proto = transport->GetProto();
        tls::Server server(certificates.server, version, version);
        StartTls(*transport, server);
        for (std::size_t at = 2; at < size && !proto->IsFinished(); at += piece) {
            const std::size_t take = std::min(piece, size - at);
            if (raw) {
                transport->Deliver(prototest::Bytes(data + at, data + at + take));
            } else {
                server.Write(std::string(reinterpret_cast<const char*>(data + at), take));
                transport->Deliver(server.TakeOutput());
            }
            ProtoFuzzCore::AwaitAnswer(*proto);
            // The answers go through the server's record layer too, as the print server reads them.
            server.Feed(transport->TakeSent());
            server.Read();
            ProtoFuzzCore::DispatchPosted();
        }
        transport->PeerCloses();
        ProtoFuzzCore::DispatchPosted();
    }
    ProtoFuzzCore::DispatchPosted();
    return 0;
}
