// The WinHTTP stand-in's reading of answers over any bytes: a request posted as the token refresh
// posts it, answered by a peer of the target's own in this process (a loopback socket, nothing leaves
// the computer) with the input as the whole answer, then the status and the body read as the token
// refresh reads them. Plain HTTP: the TLS layer under it is OpenSSL's, not the stand-in's. The input
// also goes through the URL splitter, as a URL from the settings does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/WinHttp.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

// Answers the connection the request made, on the target's own thread: the stand-in's send has
// connected (the listener's queue holds the connection) and written the request when it returns, so
// the peer takes the connection then and puts the whole answer into it before the answer is read. No
// thread of the peer waits between the two, so an input costs no switch of threads. An answer above
// what the socket holds is written by a helper thread while the stand-in reads it.
class Peer {
public:
    Peer()
    {
        // Not blocking: a connection that is not there is not waited for.
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_listener, 16) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            fuzzsupport::Broken("winhttp", "the peer cannot listen");
        }
        m_port = ntohs(address.sin_port);
    }
    INTERNET_PORT Port() const { return m_port; }

    // Takes the connection the stand-in has made and sends it `answer`, then the end of the stream.
    void Answer(const std::uint8_t* bytes, std::size_t size)
    {
        m_connection = accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK);
        if (m_connection < 0) return;
        std::size_t sent = 0;
        while (sent < size) {
            const ssize_t put = send(m_connection, bytes + sent, size - sent, MSG_NOSIGNAL);
            if (put <= 0) break;
            sent += static_cast<std::size_t>(put);
        }
        if (sent == size) {
            shutdown(m_connection, SHUT_WR);
            return;
        }
        // The rest as the stand-in reads; its close ends a send that would wait for ever.
        m_rest.assign(bytes + sent, bytes + size);
        m_writer = std::thread([this] {
            const int connection = m_connection;
            fcntl(connection, F_SETFL, fcntl(connection, F_GETFL) & ~O_NONBLOCK);
            std::size_t at = 0;
            while (at < m_rest.size()) {
                const ssize_t put = send(connection, m_rest.data() + at, m_rest.size() - at, MSG_NOSIGNAL);
                if (put <= 0) break;
                at += static_cast<std::size_t>(put);
            }
            shutdown(connection, SHUT_WR);
        });
    }

    // After the stand-in has closed its side: the connection goes at once, as a reset, so no closed
    // connection of the many inputs waits out its time on the loopback ports.
    void Close()
    {
        if (m_writer.joinable()) m_writer.join();
        Reset(m_connection);
        m_connection = -1;
        // A connection no answer was taken for (its request failed) is not left for the next input.
        for (int stale; (stale = accept(m_listener, nullptr, nullptr)) >= 0;) Reset(stale);
    }

private:
    static void Reset(int connection)
    {
        if (connection < 0) return;
        linger now{1, 0};
        setsockopt(connection, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        close(connection);
    }

    int m_listener = -1;
    int m_connection = -1;
    INTERNET_PORT m_port = 0;
    std::vector<std::uint8_t> m_rest;
    std::thread m_writer;
};

Peer& ThePeer()
{
    static Peer* peer = new Peer();
    return *peer;
}

HINTERNET Session()
{
    static HINTERNET session = [] {
        HINTERNET made = WinHttpOpen(u"fuzz", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
        if (made == nullptr) fuzzsupport::Broken("winhttp", "no session");
        WinHttpSetTimeouts(made, 2000, 2000, 2000, 2000);
        return made;
    }();
    return session;
}

void Post(const std::uint8_t* data, std::size_t size)
{
    HINTERNET connection = WinHttpConnect(Session(), u"127.0.0.1", ThePeer().Port(), 0);
    if (connection == nullptr) fuzzsupport::Broken("winhttp", "no connection handle");
    HINTERNET request = WinHttpOpenRequest(connection, u"POST", u"/oauth/access_token/", nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
    if (request == nullptr) fuzzsupport::Broken("winhttp", "no request handle");
    std::string form = "grant_type=refresh_token&refresh_token=x";
    WinHttpAddRequestHeaders(request, u"Content-Type: application/x-www-form-urlencoded", static_cast<DWORD>(-1),
                             WINHTTP_ADDREQ_FLAG_ADD);
    const BOOL sent = WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, form.data(),
                                         static_cast<DWORD>(form.size()), static_cast<DWORD>(form.size()), 0);
    if (sent) ThePeer().Answer(data, size);
    if (sent && WinHttpReceiveResponse(request, nullptr)) {
        DWORD status = 0;
        DWORD size = sizeof status;
        WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                            &status, &size, WINHTTP_NO_HEADER_INDEX);
        char16_t text[16];
        size = sizeof text;
        WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                            WINHTTP_NO_HEADER_INDEX);
        // The body as the token refresh reads it, up to its bound.
        std::vector<char> body;
        DWORD available = 0;
        while (body.size() <= (1u << 20) && WinHttpQueryDataAvailable(request, &available) && available > 0) {
            const std::size_t at = body.size();
            body.resize(at + available);
            DWORD read = 0;
            if (!WinHttpReadData(request, body.data() + at, available, &read) || read == 0) break;
            if (read > available) fuzzsupport::Broken("winhttp", "a read gave more than was available");
            body.resize(at + read);
        }
    }
    WinHttpCloseHandle(request);
    WinHttpCloseHandle(connection);
    ThePeer().Close();
}

void CrackUrl(const std::uint8_t* data, std::size_t size)
{
    const std::u16string url(data, data + size);
    for (DWORD flags : {DWORD{0}, ICU_DECODE}) {
        char16_t scheme[32], host[256], user[64], password[64], path[1024], extra[256];
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof parts;
        parts.lpszScheme = scheme;
        parts.dwSchemeLength = 32;
        parts.lpszHostName = host;
        parts.dwHostNameLength = 256;
        parts.lpszUserName = user;
        parts.dwUserNameLength = 64;
        parts.lpszPassword = password;
        parts.dwPasswordLength = 64;
        parts.lpszUrlPath = path;
        parts.dwUrlPathLength = 1024;
        parts.lpszExtraInfo = extra;
        parts.dwExtraInfoLength = 256;
        WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), flags, &parts);
        // Pointers into the URL itself: lengths only.
        URL_COMPONENTS pointers{};
        pointers.dwStructSize = sizeof pointers;
        pointers.dwSchemeLength = pointers.dwHostNameLength = pointers.dwUrlPathLength = static_cast<DWORD>(-1);
        pointers.dwUserNameLength = pointers.dwPasswordLength = pointers.dwExtraInfoLength = static_cast<DWORD>(-1);
        if (flags == 0) WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &pointers);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ThePeer();
    Session();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Post(data, size);
    CrackUrl(data, size);
    return 0;
}
