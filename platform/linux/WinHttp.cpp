// The HTTP client stand-in on Boost.Beast and OpenSSL. Every call is synchronous; each network step
// runs on the request's own io_context under the handle's time-out, so a silent server costs at most
// that time per step.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Text.h"
#include "platform/WinHttp.h"
#include "platform/linux/CertStoreState.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using platform::ToLower;
using platform::Utf16ToUtf8;
using platform::Utf8ToUtf16;
using platform::Utf8ToUtf16Strict;

namespace {

// Applies to the proxy's CONNECT answer as well as to the server's response headers.
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kChunk = 16 * 1024;

// Limits in milliseconds for the separate steps of a request. A connection copies them from its
// session and a request from its connection when it is created, so a later change to the parent
// does not reach existing children.
struct Timeouts {
    int resolve = 0;  // 0: no limit
    int connect = 60000;
    int send = 30000;
    int receive = 30000;
};

// Common base of what a handle can stand for. The kind is fixed at construction and is what makes
// the downcast in Lookup valid, so each derived type must pass its own.
struct Object {
    enum class Kind { Session, Connection, Request } kind;
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Timeouts timeouts;
};

struct Session final : Object {
    Session() : Object(Kind::Session) {}
    std::string agent;
    std::string proxy;  // "host[:port]" of a named proxy; empty: direct
};

struct Connection final : Object {
    Connection() : Object(Kind::Connection) {}
    // Owning the parent keeps the session usable after its handle is closed; a request holds its
    // connection the same way.
    std::shared_ptr<Session> session;
    std::string host;  // without brackets
    INTERNET_PORT port = 0;
};

// The default port can be settled only here, because the connection is opened before anyone says
// whether the request is secure.
INTERNET_PORT PortOf(const Connection& connection, bool secure)
{
    if (connection.port != INTERNET_DEFAULT_PORT) return connection.port;
    return secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
}

// Holds one exchange from opening to the last body byte. It moves forward only: sent is set first,
// then parser exists once the response is being read, and the chunk fields serve the body.
struct Request final : Object {
    Request() : Object(Kind::Request) {}
    std::shared_ptr<Connection> connection;
    std::string verb;
    std::string target;
    bool secure = false;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string proxyUser;
    std::string proxyPassword;

    // Declared before the streams because members are destroyed in reverse order: the streams must
    // go before the io_context they run on, and tls before tlsContext.
    asio::io_context ioc;
    std::optional<asio::ssl::context> tlsContext;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
    std::unique_ptr<beast::tcp_stream> plain;
    // Reads may take in more than the headers; the surplus waits here for the next read, so the
    // same buffer must be passed to each read on the connection.
    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::buffer_body>> parser;
    bool sent = false;
    std::vector<char> chunk;
    // Body bytes from chunkStart up to chunkEnd have arrived but are not yet handed out. Equal
    // values mean the chunk is used up and may be overwritten.
    std::size_t chunkStart = 0;
    std::size_t chunkEnd = 0;

    ~Request() override
    {
        // The proxy password is a secret: cleared before the memory goes back.
        OPENSSL_cleanse(proxyPassword.data(), proxyPassword.size());
    }
    // Needs a stream to exist already: plain is created in Send before the first timed step, and
    // MakeTlsStream moves it into tls.
    beast::tcp_stream& Lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
};

// Maps handle values to objects. Handles are plain numbers, never addresses, so a closed one is
// simply not found. The lock covers the map and the counter, not the objects themselves.
struct Table {
    std::mutex lock;
    std::map<std::uintptr_t, std::shared_ptr<Object>> objects;
    std::uintptr_t next = 0x1000;
};

Table& Handles()
{
    // Allocated and never freed, so handles can still be looked up or closed while other static
    // objects are being destroyed at exit.
    static Table* table = new Table;
    return *table;
}

HINTERNET Insert(std::shared_ptr<Object> object)
{
    std::lock_guard<std::mutex> lock(Handles().lock);
    const std::uintptr_t value = Handles().next;
    // Values only count upwards, so a closed handle does not come back as the handle of a newer
    // object.
    Handles().next += 4;
    Handles().objects.emplace(value, std::move(object));
    return reinterpret_cast<HINTERNET>(value);
}

// Returns shared ownership, so the object stays alive for the whole call even if another thread
// closes the handle meanwhile. An unknown handle and a handle of the wrong kind set different
// errors.
template <typename T>
std::shared_ptr<T> Lookup(HINTERNET handle, Object::Kind kind)
{
    std::shared_ptr<Object> object;
    {
        std::lock_guard<std::mutex> lock(Handles().lock);
        auto it = Handles().objects.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it != Handles().objects.end()) object = it->second;
    }
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (object->kind != kind) {
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return std::static_pointer_cast<T>(object);
}

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// Both -1 and 0 mean that the text ends at its terminator; any other length is taken as it is, in
// characters. Null gives an empty string.
std::u16string Text(LPCWSTR text, DWORD length)
{
    if (text == nullptr) return {};
    if (length == static_cast<DWORD>(-1) || length == 0) return std::u16string(text);
    return std::u16string(text, length);
}

bool EqualNoCase(const std::string& a, const std::string& b)
{
    // The sizes are compared first because std::equal reads b for the full length of a.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// Runs the io_context until the operation's handler ran; a step past its time-out is cancelled by
// closing the socket, which completes it with an error.
void RunUntilDone(Request& request, int timeoutMs, bool& done)
{
    // An io_context that ran out of work in an earlier step counts as stopped, and would return at
    // once without this.
    request.ioc.restart();
    if (timeoutMs > 0) {
        request.ioc.run_for(std::chrono::milliseconds(timeoutMs));
        if (!done) {
            beast::error_code ignored;
            request.Lowest().socket().close(ignored);
            request.ioc.restart();
            // Closing only queues the handler with an error; this run delivers it, setting done
            // and the result before the caller's frame goes away.
            request.ioc.run();
        }
    } else {
        request.ioc.run();
    }
}

// Must be called before the operation starts, since the deadline applies to operations begun
// afterwards. The stream's own timer normally reports beast::error::timeout before RunUntilDone
// has to close the socket.
void Expire(beast::tcp_stream& stream, int timeoutMs)
{
    if (timeoutMs > 0) {
        stream.expires_after(std::chrono::milliseconds(timeoutMs));
    } else {
        // Clears the deadline of an earlier step, which would otherwise still be in force for this
        // one.
        stream.expires_never();
    }
}

DWORD NetworkError(const beast::error_code& ec)
{
    // operation_aborted counts as a time-out because RunUntilDone closes the socket when the time
    // is up.
    if (ec == beast::error::timeout || ec == asio::error::operation_aborted) return ERROR_WINHTTP_TIMEOUT;
    return ERROR_WINHTTP_CONNECTION_ERROR;
}

// Expects the bare form: "::1" is an address, "[::1]" is not. WinHttpConnect strips the brackets
// for this reason.
bool IsAddress(const std::string& host)
{
    beast::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Leaves out the port when it is the scheme's default and brackets an address containing colons:
// "::1" with port 8443 gives "[::1]:8443", while a secure request to port 443 gives the host
// alone.
std::string HostHeader(const std::string& host, INTERNET_PORT port, bool secure)
{
    std::string text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != (secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT)) {
        text += ":" + std::to_string(port);
    }
    return text;
}

std::string Base64(const std::string& text)
{
    // Every started group of three bytes takes four characters, plus one for the terminator that
    // EVP_EncodeBlock writes. Four bytes need 4 * 2 + 1 = 9, and the resize below then drops the
    // terminator.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// Splits "host[:port]" (a bracketed IPv6 address allowed) of a proxy name.
bool SplitHostPort(const std::string& text, std::string& host, std::string& port)
{
    std::string rest = text;
    const auto scheme = rest.find("://");
    if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    port = "80";
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) return false;
        host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') return false;
            port = rest.substr(close + 2);
        }
    } else {
        // Splits at the last colon, so an IPv6 address needs its brackets to be told apart from a
        // port. Without a colon the whole text is the host.
        const auto colon = rest.rfind(':');
        host = rest.substr(0, colon);
        if (colon != std::string::npos) port = rest.substr(colon + 1);
    }
    // A colon with nothing after it leaves the port empty and fails here, as does anything but
    // digits.
    return !host.empty() && !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
}

DWORD Resolve(Request& request, const std::string& host, const std::string& port, tcp::resolver::results_type& out)
{
    // A literal address with a port in range is its own endpoint: the resolver would start a thread
    // of its own for each request only to hand it back.
    beast::error_code literal;
    const asio::ip::address address = asio::ip::make_address(host, literal);
    // At most five digits, so std::stoul can neither throw nor overflow. A number above 65535 is
    // then ruled out by the range test below.
    const bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    const unsigned long number = digits ? std::stoul(port) : 0;
    if (!literal && digits && number <= 65535) {
        out = tcp::resolver::results_type::create(tcp::endpoint(address, static_cast<unsigned short>(number)), host,
                                                  port);
        return ERROR_SUCCESS;
    }
    tcp::resolver resolver(request.ioc);
    bool done = false;
    beast::error_code result;
    resolver.async_resolve(host, port, [&](const beast::error_code& ec, tcp::resolver::results_type results) {
        done = true;
        result = ec;
        out = std::move(results);
    });
    // Runs the loop itself instead of calling RunUntilDone, because no stream exists yet whose
    // socket could be closed; the resolver is cancelled instead.
    request.ioc.restart();
    if (request.timeouts.resolve > 0) {
        request.ioc.run_for(std::chrono::milliseconds(request.timeouts.resolve));
        if (!done) {
            resolver.cancel();
            request.ioc.restart();
            // Lets the cancelled handler finish, as it refers to done, result and out.
            request.ioc.run();
            return ERROR_WINHTTP_TIMEOUT;
        }
    } else {
        request.ioc.run();
    }
    return result ? ERROR_WINHTTP_NAME_NOT_RESOLVED : ERROR_SUCCESS;
}

// The server's certificate must chain to a trusted root of the certificate stores and name the host.
DWORD MakeTlsStream(Request& request, const std::string& host)
{
    request.tlsContext.emplace(asio::ssl::context::tls_client);
    auto& ctx = *request.tlsContext;
    // Together these leave TLS 1.2 as the lowest protocol version.
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    X509_STORE* trust = SSL_CTX_get_cert_store(ctx.native_handle());
    // The store takes its own reference to each certificate, so the roots' owner and this context
    // are released independently.
    for (const auto& root : platform::crypt::DefaultRoots()) X509_STORE_add_cert(trust, root->cert.get());
    // Has to precede the stream's construction: a new SSL object copies the verify mode from its
    // context.
    ctx.set_verify_mode(asio::ssl::verify_peer);
    request.tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(*request.plain), ctx);
    // Drops the moved-from stream, so that exactly one of plain and tls is set and Lowest picks
    // the right one.
    request.plain.reset();
    SSL* ssl = request.tls->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (IsAddress(host)) {
        // An address is matched against the certificate's IP entries and a host name against its
        // DNS names. Both checks only register what to expect; they take effect during the
        // handshake, as part of peer verification.
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return ERROR_WINHTTP_SECURE_FAILURE;
    } else {
        if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) != 1) return ERROR_WINHTTP_SECURE_FAILURE;
        // The server name extension is sent for names alone, since the TLS standard does not
        // permit literal addresses in it.
        if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return ERROR_WINHTTP_SECURE_FAILURE;
    }
    return ERROR_SUCCESS;
}

// Asks the connected proxy to open a raw connection to the target. It runs on the plain stream,
// before any TLS, and on success that same stream leads to the target. Send uses it for http as
// well as https.
DWORD Tunnel(Request& request, const std::string& host, INTERNET_PORT port)
{
    // The tunnel's target always carries its port.
    const std::string authority = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                                  std::to_string(port);
    http::request<http::empty_body> connect{http::verb::connect, authority, 11};
    connect.set(http::field::host, connect.target());
    // Credentials go into this CONNECT request and not into the later message, so the target
    // server does not receive them.
    if (!request.proxyUser.empty()) {
        connect.set(http::field::proxy_authorization,
                    "Basic " + Base64(request.proxyUser + ":" + request.proxyPassword));
    }
    bool done = false;
    beast::error_code result;
    Expire(*request.plain, request.timeouts.send);
    http::async_write(*request.plain, connect, [&](const beast::error_code& ec, std::size_t) {
        done = true;
        result = ec;
    });
    RunUntilDone(request, request.timeouts.send, done);
    if (result) return NetworkError(result);
    http::response_parser<http::empty_body> answer;
    answer.header_limit(kHeaderLimit);
    answer.skip(true);  // a CONNECT answer has no body
    // Reset before each new operation. A leftover true would make RunUntilDone return after a
    // time-out with the read still pending on these locals.
    done = false;
    Expire(*request.plain, request.timeouts.receive);
    http::async_read_header(*request.plain, request.buffer, answer, [&](const beast::error_code& ec, std::size_t) {
        done = true;
        result = ec;
    });
    RunUntilDone(request, request.timeouts.receive, done);
    if (result) return result == http::error::header_limit ? ERROR_WINHTTP_INVALID_SERVER_RESPONSE : NetworkError(result);
    // Any other status, such as 407 for missing proxy credentials, counts as a failed connection.
    if (answer.get().result_int() != 200) return ERROR_WINHTTP_CANNOT_CONNECT;
    return ERROR_SUCCESS;
}

// Performs the steps in fixed order: resolve, connect, tunnel through a proxy, TLS handshake,
// write. The first failure ends it with that step's error code, and the response is left for
// WinHttpReceiveResponse to read.
DWORD Send(Request& request, const std::string& body)
{
    const Connection& connection = *request.connection;
    const std::string& proxy = connection.session->proxy;
    std::string targetHost = connection.host;
    const INTERNET_PORT port = PortOf(connection, request.secure);
    std::string targetPort = std::to_string(port);
    // With a proxy, targetHost and targetPort become the proxy's address, while port keeps the
    // server's own for the tunnel and the Host header.
    if (!proxy.empty() && !SplitHostPort(proxy, targetHost, targetPort)) return ERROR_WINHTTP_INVALID_URL;
    tcp::resolver::results_type endpoints;
    if (DWORD error = Resolve(request, targetHost, targetPort, endpoints)) return error;

    request.plain = std::make_unique<beast::tcp_stream>(request.ioc);
    bool done = false;
    beast::error_code result;
    Expire(*request.plain, request.timeouts.connect);
    request.plain->async_connect(endpoints, [&](const beast::error_code& ec, const tcp::endpoint&) {
        done = true;
        result = ec;
    });
    RunUntilDone(request, request.timeouts.connect, done);
    if (result) return result == beast::error::timeout ? ERROR_WINHTTP_TIMEOUT : ERROR_WINHTTP_CANNOT_CONNECT;
    if (!proxy.empty()) {
        if (DWORD error = Tunnel(request, connection.host, port)) return error;
    }
    if (request.secure) {
        // Gets the server's name and not the proxy's, because the certificate at the far end of
        // the tunnel is the server's.
        if (DWORD error = MakeTlsStream(request, connection.host)) return error;
        done = false;
        // The handshake gets the connect limit afresh, so connecting and handshaking may together
        // take twice that time.
        Expire(request.Lowest(), request.timeouts.connect);
        request.tls->async_handshake(asio::ssl::stream_base::client, [&](const beast::error_code& ec) {
            done = true;
            result = ec;
        });
        RunUntilDone(request, request.timeouts.connect, done);
        if (result) {
            return result == beast::error::timeout ? ERROR_WINHTTP_TIMEOUT : ERROR_WINHTTP_SECURE_FAILURE;
        }
    }

    http::request<http::string_body> message;
    message.method_string(request.verb);
    message.target(request.target);
    message.version(11);
    message.set(http::field::host, HostHeader(connection.host, port, request.secure));
    if (!connection.session->agent.empty()) message.set(http::field::user_agent, connection.session->agent);
    // insert keeps repeated names as separate fields, where set would let the last one win.
    for (const auto& [name, value] : request.headers) message.insert(name, value);
    message.body() = body;
    // Derives the body's length header from the body, so it has to come after the body is
    // assigned.
    message.prepare_payload();
    done = false;
    Expire(request.Lowest(), request.timeouts.send);
    auto onWrite = [&](const beast::error_code& ec, std::size_t) {
        done = true;
        result = ec;
    };
    if (request.tls) {
        http::async_write(*request.tls, message, onWrite);
    } else {
        http::async_write(*request.plain, message, onWrite);
    }
    RunUntilDone(request, request.timeouts.send, done);
    if (result) return NetworkError(result);
    return ERROR_SUCCESS;
}

// Runs one read on whichever stream is in use and returns the raw error code, so the caller can
// tell need_buffer and a time-out from real failures. The receive limit starts afresh with each
// step.
template <typename Parser>
beast::error_code ReadStep(Request& request, Parser& parser, bool headerOnly)
{
    bool done = false;
    beast::error_code result;
    Expire(request.Lowest(), request.timeouts.receive);
    auto onRead = [&](const beast::error_code& ec, std::size_t) {
        done = true;
        result = ec;
    };
    if (request.tls) {
        if (headerOnly) {
            http::async_read_header(*request.tls, request.buffer, parser, onRead);
        } else {
            http::async_read_some(*request.tls, request.buffer, parser, onRead);
        }
    } else {
        if (headerOnly) {
            http::async_read_header(*request.plain, request.buffer, parser, onRead);
        } else {
            http::async_read_some(*request.plain, request.buffer, parser, onRead);
        }
    }
    RunUntilDone(request, request.timeouts.receive, done);
    return result;
}

// Percent escapes decoded; the decoded bytes are UTF-8 when they form it, else one character each.
std::u16string Decode(const std::u16string& text)
{
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != u'%') {
            out.push_back(text[i++]);
            continue;
        }
        std::string bytes;
        std::size_t j = i;
        auto hex = [](char16_t c) -> int {
            if (c >= u'0' && c <= u'9') return c - u'0';
            if (c >= u'a' && c <= u'f') return c - u'a' + 10;
            if (c >= u'A' && c <= u'F') return c - u'A' + 10;
            return -1;
        };
        // Collects a whole run of escapes before decoding, because one character may span several:
        // "%C3%A9" becomes U+00E9. If the run is not valid UTF-8, each of its bytes becomes a
        // character, so "%E9" also gives U+00E9.
        while (j + 2 < text.size() && text[j] == u'%' && hex(text[j + 1]) >= 0 && hex(text[j + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex(text[j + 1]) * 16 + hex(text[j + 2])));
            j += 3;
        }
        if (bytes.empty()) {
            // A percent sign without two hex digits after it is kept literally, as in "100%".
            out.push_back(text[i++]);
            continue;
        }
        std::u16string decoded;
        if (Utf8ToUtf16Strict(bytes, decoded)) {
            out += decoded;
        } else {
            // Through unsigned char, since a negative char would be widened to something like
            // 0xFFE9 instead of 0xE9.
            for (char b : bytes) out.push_back(static_cast<unsigned char>(b));
        }
        i = j;
    }
    return out;
}

// Hands out one part as WinHttpCrackUrl does (pointer into the URL, or a copy into the caller's buffer).
bool Give(const char16_t* url, std::size_t start, std::size_t length, bool decode, LPWSTR& pointer, DWORD& size)
{
    // A null pointer with size 0 means the caller does not want this part.
    if (pointer == nullptr && size == 0) return true;
    if (pointer == nullptr) {
        // Decoding would need storage of its own, which a pointer into the caller's URL cannot
        // offer.
        if (decode) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        // The part is not terminated here; its end is known from size alone.
        pointer = const_cast<LPWSTR>(url + start);
        size = static_cast<DWORD>(length);
        return true;
    }
    std::u16string part(url + start, length);
    if (decode) part = Decode(part);
    // Sizes are in characters. An 11-character host needs 12 for the terminator, so a size of 11
    // fails and is set to 12, while success reports 11.
    if (size <= part.size()) {
        size = static_cast<DWORD>(part.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    std::memcpy(pointer, part.data(), part.size() * sizeof(char16_t));
    pointer[part.size()] = 0;
    size = static_cast<DWORD>(part.size());
    return true;
}

}  // namespace

BOOL WinHttpCrackUrl(LPCWSTR url, DWORD urlLength, DWORD flags, LPURL_COMPONENTS parts)
{
    if (url == nullptr || parts == nullptr || parts->dwStructSize != sizeof(URL_COMPONENTS)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // The copy starts at the same character as url, so positions found in it hold for both.
    const std::u16string text = Text(url, urlLength);
    const bool decode = (flags & ICU_DECODE) != 0;
    const auto schemeEnd = text.find(u"://");
    if (schemeEnd == std::u16string::npos) return Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    const std::u16string scheme = ToLower(text.substr(0, schemeEnd));
    INTERNET_SCHEME nScheme = 0;
    INTERNET_PORT port = 0;
    if (scheme == u"http") {
        nScheme = INTERNET_SCHEME_HTTP;
        port = INTERNET_DEFAULT_HTTP_PORT;
    } else if (scheme == u"https") {
        nScheme = INTERNET_SCHEME_HTTPS;
        port = INTERNET_DEFAULT_HTTPS_PORT;
    } else {
        return Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    }
    const std::size_t authorityStart = schemeEnd + 3;
    std::size_t authorityEnd = text.find_first_of(u"/?#", authorityStart);
    if (authorityEnd == std::u16string::npos) authorityEnd = text.size();
    std::size_t hostStart = authorityStart;
    std::size_t userStart = authorityStart, userLength = 0, passwordStart = authorityStart, passwordLength = 0;
    // The last '@' of the authority ends the user information, so a password may contain one. The
    // search starts at the authority's end, which keeps an '@' in the path out of it.
    const auto at = text.rfind(u'@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at != std::u16string::npos && at >= authorityStart && at < authorityEnd) {
        // The first colon separates user and password: "u:p:q@" gives "u" and "p:q".
        const auto colon = text.find(u':', authorityStart);
        if (colon != std::u16string::npos && colon < at) {
            userLength = colon - authorityStart;
            passwordStart = colon + 1;
            passwordLength = at - colon - 1;
        } else {
            userLength = at - authorityStart;
            passwordStart = at;
        }
        hostStart = at + 1;
    }
    std::size_t hostBegin = hostStart, hostLength = 0, portStart = std::u16string::npos;
    if (hostStart < authorityEnd && text[hostStart] == u'[') {
        const auto close = text.find(u']', hostStart);
        // The closing bracket must come before the authority ends, not somewhere in the path. The
        // host is then reported without its brackets.
        if (close == std::u16string::npos || close >= authorityEnd) return Fail(ERROR_WINHTTP_INVALID_URL);
        hostBegin = hostStart + 1;
        hostLength = close - hostBegin;
        if (close + 1 < authorityEnd) {
            if (text[close + 1] != u':') return Fail(ERROR_WINHTTP_INVALID_URL);
            portStart = close + 2;
        }
    } else {
        const auto colon = text.find(u':', hostStart);
        if (colon != std::u16string::npos && colon < authorityEnd) {
            hostLength = colon - hostStart;
            portStart = colon + 1;
        } else {
            hostLength = authorityEnd - hostStart;
        }
    }
    if (hostLength == 0) return Fail(ERROR_WINHTTP_INVALID_URL);
    if (portStart != std::u16string::npos) {
        const std::u16string digits = text.substr(portStart, authorityEnd - portStart);
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of(u"0123456789") != std::u16string::npos) {
            return Fail(ERROR_WINHTTP_INVALID_URL);
        }
        unsigned long value = 0;
        // Five digits reach at most 99999, so the sum cannot overflow before the range test.
        for (char16_t c : digits) value = value * 10 + (c - u'0');
        if (value == 0 || value > 65535) return Fail(ERROR_WINHTTP_INVALID_URL);
        port = static_cast<INTERNET_PORT>(value);
    }
    const bool wantsExtra = parts->lpszExtraInfo != nullptr || parts->dwExtraInfoLength != 0;
    std::size_t extraStart = text.find_first_of(u"?#", authorityEnd);
    if (extraStart == std::u16string::npos) extraStart = text.size();
    // Query and fragment are split off only for a caller who asks for them: "/x?y" stays whole in
    // the path otherwise, and becomes "/x" and "?y" when the extra part is wanted.
    const std::size_t pathEnd = wantsExtra ? extraStart : text.size();
    // Pointers handed out must point into the caller's URL, not into the copy.
    const char16_t* origin = url;
    if (!Give(origin, 0, schemeEnd, false, parts->lpszScheme, parts->dwSchemeLength)) return FALSE;
    if (!Give(origin, hostBegin, hostLength, false, parts->lpszHostName, parts->dwHostNameLength)) return FALSE;
    if (!Give(origin, userStart, userLength, decode, parts->lpszUserName, parts->dwUserNameLength)) return FALSE;
    if (!Give(origin, passwordStart, passwordLength, decode, parts->lpszPassword, parts->dwPasswordLength)) {
        return FALSE;
    }
    if (!Give(origin, authorityEnd, pathEnd - authorityEnd, decode, parts->lpszUrlPath, parts->dwUrlPathLength)) {
        return FALSE;
    }
    if (wantsExtra &&
        !Give(origin, extraStart, text.size() - extraStart, decode, parts->lpszExtraInfo, parts->dwExtraInfoLength)) {
        return FALSE;
    }
    // Scheme and port are stored only after every part was handed out, so a failed call leaves
    // these two fields alone.
    parts->nScheme = nScheme;
    parts->nPort = port;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

HINTERNET WinHttpOpen(LPCWSTR agent, DWORD accessType, LPCWSTR proxyName, LPCWSTR, DWORD)
{
    auto session = std::make_shared<Session>();
    session->agent = Utf16ToUtf8(Text(agent, static_cast<DWORD>(-1)));
    if (accessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
        // Only the first proxy of a list is used.
        std::string proxy = Utf16ToUtf8(Text(proxyName, static_cast<DWORD>(-1)));
        // Cuts at the first semicolon or space: "a:80;b:81" gives "a:80". Host and port are not
        // taken apart until Send does it.
        proxy = proxy.substr(0, proxy.find_first_of("; "));
        if (proxy.empty()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        session->proxy = proxy;
    } else if (accessType != WINHTTP_ACCESS_TYPE_DEFAULT_PROXY && accessType != WINHTTP_ACCESS_TYPE_NO_PROXY &&
               accessType != WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return Insert(std::move(session));
}

BOOL WinHttpSetTimeouts(HINTERNET handle, int resolveTimeout, int connectTimeout, int sendTimeout, int receiveTimeout)
{
    if (resolveTimeout < -1 || connectTimeout < -1 || sendTimeout < -1 || receiveTimeout < -1) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // Looks the object up itself, because Lookup insists on one kind and time-outs can be set on a
    // session, connection or request.
    std::shared_ptr<Object> object;
    {
        std::lock_guard<std::mutex> lock(Handles().lock);
        auto it = Handles().objects.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it != Handles().objects.end()) object = it->second;
    }
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    // The API's -1 and 0 both mean no limit, which the steps recognise by 0.
    auto limit = [](int ms) { return ms == -1 ? 0 : ms; };
    object->timeouts = Timeouts{limit(resolveTimeout), limit(connectTimeout), limit(sendTimeout), limit(receiveTimeout)};
    return TRUE;
}

HINTERNET WinHttpConnect(HINTERNET sessionHandle, LPCWSTR serverName, INTERNET_PORT serverPort, DWORD)
{
    auto session = Lookup<Session>(sessionHandle, Object::Kind::Session);
    if (!session) return nullptr;
    std::string host = Utf16ToUtf8(Text(serverName, static_cast<DWORD>(-1)));
    // Stored without brackets, as IsAddress and the certificate check need it; HostHeader and
    // Tunnel put them back.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // The name ends up in the Host header and in the tunnel's request line, which a space, slash
    // or line break would split.
    if (host.empty() || host.find_first_of(" /\r\n") != std::string::npos) {
        SetLastError(ERROR_WINHTTP_INVALID_URL);
        return nullptr;
    }
    auto connection = std::make_shared<Connection>();
    connection->session = session;
    connection->timeouts = session->timeouts;
    connection->host = host;
    connection->port = serverPort;  // INTERNET_DEFAULT_PORT: the scheme's port, decided by the request
    SetLastError(ERROR_SUCCESS);
    return Insert(std::move(connection));
}

HINTERNET WinHttpOpenRequest(HINTERNET connectHandle, LPCWSTR verb, LPCWSTR objectName, LPCWSTR, LPCWSTR, LPCWSTR*,
                             DWORD flags)
{
    auto connection = Lookup<Connection>(connectHandle, Object::Kind::Connection);
    if (!connection) return nullptr;
    auto request = std::make_shared<Request>();
    request->connection = connection;
    request->timeouts = connection->timeouts;
    // A null verb means GET, whereas an empty one is rejected below. A null or empty object name
    // becomes "/", so the front() test has a character to look at.
    request->verb = verb != nullptr ? Utf16ToUtf8(verb) : "GET";
    request->target = objectName != nullptr && *objectName != 0 ? Utf16ToUtf8(objectName) : "/";
    // Verb and target form the request line, in which spaces and line breaks are separators.
    if (request->target.front() != '/' || request->target.find_first_of(" \r\n") != std::string::npos ||
        request->verb.empty() || request->verb.find_first_of(" \r\n") != std::string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    request->secure = (flags & WINHTTP_FLAG_SECURE) != 0;
    SetLastError(ERROR_SUCCESS);
    return Insert(std::move(request));
}

BOOL WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length)
{
    auto request = Lookup<Request>(handle, Object::Kind::Request);
    if (!request) return FALSE;
    if (option != WINHTTP_OPTION_PROXY_USERNAME && option != WINHTTP_OPTION_PROXY_PASSWORD) {
        return Fail(ERROR_WINHTTP_INVALID_OPTION);
    }
    // The length counts characters, and 0 means the value is terminated. Tunnel reads the stored
    // values, so they must be set before the request is sent.
    const std::string value = Utf16ToUtf8(Text(static_cast<LPCWSTR>(buffer), length == 0 ? static_cast<DWORD>(-1) : length));
    if (value.find_first_of("\r\n") != std::string::npos) return Fail(ERROR_INVALID_PARAMETER);
    (option == WINHTTP_OPTION_PROXY_USERNAME ? request->proxyUser : request->proxyPassword) = value;
    return TRUE;
}

BOOL WinHttpAddRequestHeaders(HINTERNET handle, LPCWSTR headers, DWORD headersLength, DWORD modifiers)
{
    auto request = Lookup<Request>(handle, Object::Kind::Request);
    if (!request) return FALSE;
    if (headers == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const std::string text = Utf16ToUtf8(Text(headers, headersLength));
    // All lines are parsed before any is applied, so a malformed line leaves the request's headers
    // as they were.
    std::vector<std::pair<std::string, std::string>> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        // May step past the end after the last line, which simply ends the loop.
        start = end + 2;
        if (line.empty()) continue;
        // A lone CR or LF would start a header the caller did not write.
        if (line.find_first_of("\r\n") != std::string::npos) return Fail(ERROR_INVALID_PARAMETER);
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return Fail(ERROR_INVALID_PARAMETER);
        std::string value = line.substr(colon + 1);
        // Strips the blanks after the colon. For a value of blanks only, the search returns npos
        // and the erase empties it.
        value.erase(0, value.find_first_not_of(" \t"));
        lines.emplace_back(line.substr(0, colon), value);
    }
    const bool add = (modifiers & WINHTTP_ADDREQ_FLAG_ADD) != 0;
    const bool replace = (modifiers & WINHTTP_ADDREQ_FLAG_REPLACE) != 0;
    for (const auto& header : lines) {
        const std::string& name = header.first;
        const std::string& value = header.second;
        // Finds the first header of that name, so replacing changes one entry even if the name
        // occurs several times.
        auto it = std::find_if(request->headers.begin(), request->headers.end(),
                               [&](const auto& h) { return EqualNoCase(h.first, name); });
        if (replace && it != request->headers.end()) {
            it->second = value;
        } else if (replace && !add) {
            // Replace alone demands an existing header. Combined with add it appends when none is
            // found, and add alone appends a second entry even if the name exists.
            return Fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
        } else {
            request->headers.emplace_back(name, value);
        }
    }
    return TRUE;
}

BOOL WinHttpSendRequest(HINTERNET handle, LPCWSTR headers, DWORD headersLength, LPVOID optional, DWORD optionalLength,
                        DWORD, DWORD_PTR)
{
    auto request = Lookup<Request>(handle, Object::Kind::Request);
    if (!request) return FALSE;
    if (request->sent) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    if (headers != nullptr && headersLength != 0 &&
        !WinHttpAddRequestHeaders(handle, headers, headersLength, WINHTTP_ADDREQ_FLAG_ADD)) {
        return FALSE;
    }
    // Set after the headers were accepted, so a bad header does not use up the request, and before
    // the sending, so a failed attempt cannot be repeated on this handle.
    request->sent = true;
    std::string body;
    if (optional != nullptr && optionalLength != 0) body.assign(static_cast<const char*>(optional), optionalLength);
    if (DWORD error = Send(*request, body)) return Fail(error);
    return TRUE;
}

BOOL WinHttpReceiveResponse(HINTERNET handle, LPVOID)
{
    auto request = Lookup<Request>(handle, Object::Kind::Request);
    if (!request) return FALSE;
    // The parser's existence marks the response as received, which makes a second call fail and
    // lets the query and read calls check their order.
    if (!request->sent || request->parser) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    request->parser.emplace();
    request->parser->header_limit(kHeaderLimit);
    // The caller bounds the body as it reads it piece by piece.
    request->parser->body_limit(boost::none);
    const beast::error_code ec = ReadStep(*request, *request->parser, true);
    if (ec) {
        // Without this, the later calls would take the failed response for a usable one.
        request->parser.reset();
        if (ec == beast::error::timeout) return Fail(ERROR_WINHTTP_TIMEOUT);
        // Comparing categories catches all of Beast's HTTP parse errors at once, such as a bad
        // version or headers over the limit.
        if (ec == http::error::end_of_stream || ec.category() == http::make_error_code(http::error::bad_version).category()) {
            return Fail(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
        }
        return Fail(ERROR_WINHTTP_CONNECTION_ERROR);
    }
    return TRUE;
}

BOOL WinHttpQueryHeaders(HINTERNET handle, DWORD infoLevel, LPCWSTR, LPVOID buffer, LPDWORD bufferLength, LPDWORD)
{
    auto request = Lookup<Request>(handle, Object::Kind::Request);
    if (!request) return FALSE;
    if (!request->parser) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    // The low 16 bits select the header and the upper bits carry flags. Only the status code is
    // served.
    if ((infoLevel & 0xFFFF) != WINHTTP_QUERY_STATUS_CODE || bufferLength == nullptr) {
        return Fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
    }
    const unsigned status = request->parser->get().result_int();
    if ((infoLevel & WINHTTP_QUERY_FLAG_NUMBER) != 0) {
        if (*bufferLength < sizeof(DWORD) || buffer == nullptr) {
            *bufferLength = sizeof(DWORD);
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        const DWORD value = status;
        std::memcpy(buffer, &value, sizeof value);
        *bufferLength = sizeof(DWORD);
        return TRUE;
    }
    const std::u16string text = Utf8ToUtf16(std::to_string(status));
    // Lengths are in bytes. Status 200 needs (3 + 1) * 2 = 8 with its terminator, and a successful
    // call reports 6, without it.
    const DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(char16_t));
    if (*bufferLength < bytes || buffer == nullptr) {
        *bufferLength = bytes;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, text.c_str(), bytes);
    *bufferLength = bytes - sizeof(char16_t);
    return TRUE;
}

// Refills the chunk once it is used up and reports how many bytes are ready. It may block on the
// network for up to the receive limit per step; success with 0 means the body has ended.
BOOL WinHttpQueryDataAvailable(HINTERNET handle, LPDWORD available)
{
    auto request = Lookup<Request>(handle, Object::Kind::Request);
    if (!request) return FALSE;
    if (!request->parser) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    auto& parser = *request->parser;
    // Loops because one read may deliver only framing bytes of a chunked body and no content, and
    // a count of 0 would wrongly signal the end.
    while (request->chunkStart == request->chunkEnd && !parser.is_done()) {
        request->chunk.resize(kChunk);
        // The parser writes the body straight into the chunk, so data and size must be set again
        // before each read.
        parser.get().body().data = request->chunk.data();
        parser.get().body().size = request->chunk.size();
        beast::error_code ec = ReadStep(*request, parser, false);
        // need_buffer says that the chunk is full, which is expected whenever more body follows.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
            if (ec == beast::error::timeout) return Fail(ERROR_WINHTTP_TIMEOUT);
            return Fail(ERROR_WINHTTP_CONNECTION_ERROR);
        }
        request->chunkStart = 0;
        // The parser leaves the unused room in size: with 15384 of 16384 left, 1000 bytes arrived.
        request->chunkEnd = request->chunk.size() - parser.get().body().size;
    }
    if (available != nullptr) *available = static_cast<DWORD>(request->chunkEnd - request->chunkStart);
    return TRUE;
}

// Copies at most what the current chunk holds, so it may return fewer bytes than asked for;
// callers repeat until a read yields 0.
BOOL WinHttpReadData(HINTERNET handle, LPVOID buffer, DWORD toRead, LPDWORD read)
{
    auto request = Lookup<Request>(handle, Object::Kind::Request);
    if (!request) return FALSE;
    if (buffer == nullptr && toRead != 0) return Fail(ERROR_INVALID_PARAMETER);
    if (request->chunkStart == request->chunkEnd) {
        DWORD ignored = 0;
        // Also rejects a call made before the response was received, since the chunk is then empty
        // and no parser exists.
        if (!WinHttpQueryDataAvailable(handle, &ignored)) return FALSE;
    }
    const std::size_t n = std::min<std::size_t>(toRead, request->chunkEnd - request->chunkStart);
    if (n != 0) std::memcpy(buffer, request->chunk.data() + request->chunkStart, n);
    request->chunkStart += n;
    if (read != nullptr) *read = static_cast<DWORD>(n);
    return TRUE;
}

BOOL WinHttpCloseHandle(HINTERNET handle)
{
    std::shared_ptr<Object> object;
    {
        std::lock_guard<std::mutex> lock(Handles().lock);
        auto it = Handles().objects.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == Handles().objects.end()) return Fail(ERROR_INVALID_HANDLE);
        // Moved out of the table so that the object is destroyed after the lock is released.
        // Closing a connection's sockets therefore does not hold up other threads, and an object
        // still in use by a call or a child lives on.
        object = std::move(it->second);
        Handles().objects.erase(it);
    }
    return TRUE;
}
