// An HTTPS token endpoint of the test's own on loopback (Boost.Beast), with a server certificate made
// at run time and signed by a test CA. Each connection carries one request; the test's handler gives
// the answer. What the client sent is kept for the test to check.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TlsTestPeer.h"

namespace cloudtest {

struct SeenRequest {
    std::string method;
    std::string target;
    std::string contentType;
    std::string authorization;
    std::string body;
};

struct Answer {
    int status = 200;
    std::string body;
};

class TokenEndpoint {
public:
    using Handler = std::function<Answer(const SeenRequest&)>;
    // The server's certificate names "localhost" and 127.0.0.1 unless told otherwise.
    TokenEndpoint(const testsupport::tls::Identity& ca, Handler handler,
                  std::vector<std::string> dnsNames = {"localhost"}, std::vector<std::string> ips = {"127.0.0.1"});
    ~TokenEndpoint();
    TokenEndpoint(const TokenEndpoint&) = delete;
    TokenEndpoint& operator=(const TokenEndpoint&) = delete;

    unsigned short Port() const { return m_port; }
    std::u16string BaseUrl(const std::string& host = "localhost") const;
    std::vector<SeenRequest> Requests();

private:
    void Serve();

    testsupport::tls::Identity m_identity;
    Handler m_handler;
    unsigned short m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<SeenRequest> m_requests;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::thread m_thread;
};

// A CA put into the current user's trusted roots of the test's state directory.
testsupport::tls::Identity TrustedTestCa();

}  // namespace cloudtest
