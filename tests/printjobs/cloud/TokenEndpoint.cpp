#include "tests/printjobs/cloud/TokenEndpoint.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "platform/Text.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace cloudtest {

struct TokenEndpoint::Impl {
    asio::io_context ioc;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{ioc};
};

testsupport::tls::Identity TrustedTestCa()
{
    auto ca = testsupport::tls::MakeIdentity(testsupport::tls::CertSpec("Cloud Test Root", -1, 30, true));
    testsupport::tls::PutInStore("CurrentUser", "ROOT", "cloud-test-root", ca.cert.get());
    return ca;
}

TokenEndpoint::TokenEndpoint(const testsupport::tls::Identity& ca, Handler handler, std::vector<std::string> dnsNames,
                             std::vector<std::string> ips)
    : m_identity(testsupport::tls::MakeIdentity(
          testsupport::tls::CertSpec("token endpoint", -1, 30, false, std::move(dnsNames), std::move(ips)), &ca)),
      m_handler(std::move(handler)),
      m_impl(std::make_unique<Impl>())
{
    const std::string certPem = testsupport::tls::CertPem(m_identity.cert.get());
    const std::string keyPem = testsupport::tls::KeyPem(m_identity.key.get());
    m_impl->tls.use_certificate(asio::buffer(certPem), asio::ssl::context::pem);
    m_impl->tls.use_private_key(asio::buffer(keyPem), asio::ssl::context::pem);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    m_impl->acceptor.open(endpoint.protocol());
    m_impl->acceptor.bind(endpoint);
    m_impl->acceptor.listen();
    m_port = m_impl->acceptor.local_endpoint().port();
    m_thread = std::thread([this] { Serve(); });
}

TokenEndpoint::~TokenEndpoint()
{
    m_stop = true;
    // Wakes the blocking accept.
    try {
        asio::io_context ioc;
        tcp::socket wake(ioc);
        wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), m_port));
    } catch (const std::exception&) {
    }
    m_thread.join();
}

std::u16string TokenEndpoint::BaseUrl(const std::string& host) const
{
    return platform::Utf8ToUtf16("https://" + host + ":" + std::to_string(m_port));
}

std::vector<SeenRequest> TokenEndpoint::Requests()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_requests;
}

void TokenEndpoint::Serve()
{
    while (!m_stop) {
        beast::error_code ec;
        tcp::socket socket(m_impl->ioc);
        m_impl->acceptor.accept(socket, ec);
        if (ec || m_stop) continue;
        beast::ssl_stream<tcp::socket> stream(std::move(socket), m_impl->tls);
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (ec) continue;
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(stream, buffer, request, ec);
        if (ec) continue;
        SeenRequest seen{std::string(request.method_string()), std::string(request.target()),
                         std::string(request[http::field::content_type]),
                         std::string(request[http::field::authorization]), request.body()};
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_requests.push_back(seen);
        }
        const Answer answer = m_handler(seen);
        http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
        response.set(http::field::content_type, "application/json");
        response.body() = answer.body;
        response.prepare_payload();
        http::write(stream, response, ec);
        stream.shutdown(ec);
    }
}

}  // namespace cloudtest
