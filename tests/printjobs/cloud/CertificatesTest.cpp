#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "printjobs/cloud/Certificates.h"
#include "tests/foundation/TraceFile.h"
#include "tests/printjobs/cloud/TokenEndpoint.h"
#include "tests/support/CaseName.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A TLS client that trusts nothing itself and lets the callback decide, as the cloud transport does.
bool Handshake(unsigned short port, const std::string& host)
{
    asio::io_context ioc;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_peer);
    ctx.set_verify_callback(
        [host](bool, asio::ssl::verify_context& context) { return verify_certificate_cb(context, host); });
    boost::beast::ssl_stream<tcp::socket> stream(ioc, ctx);
    stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::client, ec);
    return !ec;
}

enum class RootIn { UserRoot, MachineRootOnly, Nowhere };

struct VerifyCase {
    const char* what;
    RootIn root;
    std::vector<std::string> dns;
    std::vector<std::string> ips;
    std::string host;
    bool accepted;
    const char* line;  // expected in the trace when rejected
    friend void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.what; }
};

class ServerCertificate : public testsupport::TraceFileTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(ServerCertificate, IsCheckedByChainRootAndHost)
{
    EnableTrace(0xF);
    const auto& c = GetParam();
    const auto ca = testsupport::tls::MakeIdentity(testsupport::tls::CertSpec("Cloud Check Root", -1, 30, true));
    if (c.root == RootIn::UserRoot) testsupport::tls::PutInStore("CurrentUser", "ROOT", "root", ca.cert.get());
    if (c.root == RootIn::MachineRootOnly) testsupport::tls::PutInStore("LocalMachine", "ROOT", "root", ca.cert.get());
    cloudtest::TokenEndpoint server(ca, [](const cloudtest::SeenRequest&) { return cloudtest::Answer{}; }, c.dns,
                                    c.ips);
    EXPECT_EQ(c.accepted, Handshake(server.Port(), c.host));
    if (!c.accepted) {
        EXPECT_NE(std::string::npos, FileText().find(c.line)) << c.line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cloud, ServerCertificate,
    ::testing::Values(
        VerifyCase{"trusted by name", RootIn::UserRoot, {"localhost"}, {}, "localhost", true, ""},
        VerifyCase{"wildcard name", RootIn::UserRoot, {"*.cloud.example"}, {}, "print.cloud.example", true, ""},
        VerifyCase{"address listed", RootIn::UserRoot, {"localhost"}, {"127.0.0.1"}, "127.0.0.1", true, ""},
        VerifyCase{"root only in the machine store", RootIn::MachineRootOnly, {"localhost"}, {}, "localhost", false,
                   "Could not find root CA of remote host in own trusted root store"},
        VerifyCase{"unknown root", RootIn::Nowhere, {"localhost"}, {}, "localhost", false,
                   "CertVerifyCertificateChainPolicy yielded PolicyStatus.dwError: 0x800b010a"},
        VerifyCase{"another host", RootIn::UserRoot, {"elsewhere.example"}, {}, "localhost", false,
                   "does not match hostname 'localhost'"},
        VerifyCase{"address not listed", RootIn::UserRoot, {"localhost"}, {}, "127.0.0.1", false,
                   "does not match hostname '127.0.0.1'"}),
    testsupport::CaseName());

TEST(ServerCertificateParts, AKnownRootIsFoundByItsBytes)
{
    testsupport::TestStateDir state;
    const auto ca = testsupport::tls::MakeIdentity(testsupport::tls::CertSpec("Known Root", -1, 30, true));
    const auto other = testsupport::tls::MakeIdentity(testsupport::tls::CertSpec("Known Root", -1, 30, true));
    testsupport::tls::PutInStore("CurrentUser", "ROOT", "root", ca.cert.get());
    auto contextOf = [](X509* cert) {
        std::vector<BYTE> der(static_cast<std::size_t>(i2d_X509(cert, nullptr)));
        BYTE* out = der.data();
        i2d_X509(cert, &out);
        return CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    };
    PCCERT_CONTEXT known = contextOf(ca.cert.get());
    PCCERT_CONTEXT sameName = contextOf(other.cert.get());
    ASSERT_NE(nullptr, known);
    EXPECT_TRUE(Certificates::is_certificate_known_root(known));
    EXPECT_FALSE(Certificates::is_certificate_known_root(sameName));  // same name, other key
    EXPECT_FALSE(Certificates::is_certificate_known_root(nullptr));
    EXPECT_EQ(u"Known Root", GetCertificateDisplayName(known));
    CertFreeCertificateContext(known);
    CertFreeCertificateContext(sameName);
    const BYTE junk[] = {0x30, 0x03, 0x02, 0x01, 0x01, 0x00};
    EXPECT_EQ(nullptr, CertCreateCertificateContext(X509_ASN_ENCODING, junk, sizeof junk));
}

}  // namespace
