/*
 * Carries one WebSocket connection over TLS, directly or through an HTTP proxy's CONNECT tunnel,
 * as a chain of asynchronous steps. Resolve, connect, tunnel, TLS handshake and upgrade each lead
 * to the next from their completion handler, and the handlers hold a shared reference that keeps
 * the session alive. After the upgrade a read loop appends incoming bytes to m_received, which the
 * owner drains from its receive callback. Writes and closes can be asked for on other threads;
 * they are posted to the io_context, so the write queue is touched only by the thread that runs
 * it.
 */
#include "printjobs/cloud/WebsocketSession.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "foundation/log/DebugLog.h"
#include "foundation/text/Utf8.h"
#include "platform/Error.h"
#include "platform/Winsock.h"
#include "printjobs/cloud/Certificates.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// The answer to a CONNECT: at most this much, up to and including the empty line.
constexpr std::size_t kProxyAnswerLimit = 1024;

// The casts to unsigned char are needed because tolower is undefined for negative char values.
bool StartsWithNoCase(const std::string& text, const std::string& prefix)
{
    if (text.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

// The proxy's status line, for the log (never a request line, which could carry credentials).
std::string FirstLine(const std::string& text)
{
    return text.substr(0, text.find("\r\n"));
}

}  // namespace

// Only ties the members to the io_context, which must outlive the session; connecting begins in
// async_start_session. The object has to be owned by a shared_ptr, since the steps call
// shared_from_this.
WebsocketSession::WebsocketSession(net::io_context& ioc, net::ssl::context& tls)
    : m_ioc(ioc), m_resolver(ioc), m_stopTimer(ioc), m_stream(ioc, tls)
{
    QV_TRACE(QV_TRACE_INFO, "WebsocketSession::WebsocketSession", " WebsocketSession created: %p", static_cast<void*>(this));
}

WebsocketSession::~WebsocketSession()
{
    // The last reference goes once no operation is pending: with the I/O thread ended or the stream
    // closed. Nothing can complete any more, so there is nothing to wait for.
    QV_TRACE(QV_TRACE_INFO, "WebsocketSession::~WebsocketSession", " ~WebsocketSession called for %p",
             static_cast<void*>(this));
    if (m_open.load()) {
        QV_TRACE(QV_TRACE_WARNING, "WebsocketSession::~WebsocketSession", "websocket %p released while open",
                 static_cast<void*>(this));
    }
}

void WebsocketSession::note(const boost::system::error_code& result)
{
    if (m_owner != nullptr) m_owner->SetLastResult(result);
}

void WebsocketSession::log_websocket_error(const boost::system::error_code& result, const char* name)
{
    // 1 is the value of Beast's websocket::error::closed, an orderly end and no failure; the
    // category is not compared.
    const DWORD level = result.value() == 1 ? QV_TRACE_INFO : QV_TRACE_ERROR;
    QV_TRACE(level, "WebsocketSession::log_websocket_error", "websocket error: %S (%S) (%d)", std::string(name),
             result.message(), result.value());
}

// Ends the attempt. Callers return right after it and start no further step, so no pending handler
// keeps the session alive.
void WebsocketSession::fail_connect(const boost::system::error_code& result, const char* step)
{
    log_websocket_error(result, step);
    if (m_owner != nullptr) m_owner->HandleWebsocketResult(result);
}

void WebsocketSession::async_start_session(const InternetURL& url, IWebsocketOwner* owner, LPCWSTR proxy)
{
    if (owner == nullptr || url.host.empty() || url.port.empty()) {
        QV_TRACE(QV_TRACE_ERROR, "WebsocketSession::async_start_session", "Invalid input! base: %p, host: %S  port: %S",
                 static_cast<void*>(owner), url.host, url.port);
        return;
    }
    InternetURL proxyUrl;
    if (proxy != nullptr && proxy[0] != 0) {
        // A proxy named without a scheme ("host:port") is an HTTP proxy.
        std::u16string text(proxy);
        if (text.find(u"://") == std::u16string::npos) text = u"http://" + text;
        if (!proxyUrl.CrackURL(text.c_str())) {
            QV_TRACE(QV_TRACE_WARNING, "WebsocketSession::async_start_session",
                     "Parsing proxy name failed. Proceeding without proxy...");
            // An empty proxy host is what selects the direct way, below and in on_connect, so a
            // half-parsed one must not stay.
            proxyUrl.Clear();
        }
    }
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_url = url;
    m_proxy = proxyUrl;
    m_owner = owner;
    const bool viaProxy = !m_proxy.host.empty();
    if (viaProxy) {
        QV_TRACE(QV_TRACE_INFO, "WebsocketSession::async_start_session",
                 "Starting HTTP proxy connection to host: %S, port: %S", m_proxy.host, m_proxy.port);
    } else {
        QV_TRACE(QV_TRACE_INFO, "WebsocketSession::async_start_session",
                 "Starting direct connection to host: base: %p, host: %S  port: %S", static_cast<void*>(owner),
                 m_url.host, m_url.port);
    }
    // Text is Beast's default and would have to be valid UTF-8; the payload here is arbitrary
    // bytes.
    m_stream.binary(true);
    // Behind a proxy only the proxy's name is resolved here; the target's name goes into the
    // CONNECT request and is left to the proxy.
    m_resolver.async_resolve(viaProxy ? m_proxy.host : m_url.host, viaProxy ? m_proxy.port : m_url.port,
                             beast::bind_front_handler(&WebsocketSession::on_resolve, shared_from_this()));
}

void WebsocketSession::on_resolve(const boost::system::error_code& result,
                                  const net::ip::tcp::resolver::results_type& endpoints)
{
    note(result);
    if (result) {
        fail_connect(result, "resolve");
        return;
    }
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // One limit for all endpoints tried in turn. It is not renewed in on_connect, so the proxy
    // exchange has to finish within the same time.
    beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(kStepSeconds));
    beast::get_lowest_layer(m_stream).async_connect(
        endpoints, [self = shared_from_this()](const boost::system::error_code& error, const net::ip::tcp::endpoint&) {
            self->on_connect(error);
        });
}

void WebsocketSession::on_connect(const boost::system::error_code& result)
{
    note(result);
    if (result) {
        fail_connect(result, "connect");
        return;
    }
    m_closed.store(false);
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    boost::system::error_code error;
    auto& socket = beast::get_lowest_layer(m_stream).socket();
    socket.set_option(net::ip::tcp::no_delay(true), error);
    if (error) {
        fail_connect(error, "connect");
        return;
    }
    // A failure here leaves the address empty and does not end the attempt. Behind a proxy this is
    // the proxy's address, not the target's.
    const auto remote = socket.remote_endpoint(error);
    m_remoteAddress = error ? std::string() : remote.address().to_string();
    m_stream.auto_fragment(false);
    if (!m_proxy.host.empty()) {
        start_proxy_tunnel();
    } else {
        start_tls();
    }
}

void WebsocketSession::start_proxy_tunnel()
{
    // An IPv6 address contains colons and needs brackets to set the port apart: "::1" and "443"
    // give "[::1]:443".
    std::string target = m_url.host.find(':') != std::string::npos ? "[" + m_url.host + "]" : m_url.host;
    if (!m_url.port.empty()) target += ":" + m_url.port;
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!m_proxy.user.empty()) {
        const std::string credentials = m_proxy.user + ":" + m_proxy.password;
        request += "Proxy-Authorization: Basic " +
                   Base64Encode(reinterpret_cast<const BYTE*>(credentials.data()), static_cast<DWORD>(credentials.size())) +
                   "\r\n";
    }
    request += "\r\n";
    // The write only refers to the text, so the handler's copy of this pointer keeps it alive
    // until the write is done.
    auto text = std::make_shared<std::string>(std::move(request));
    m_proxyExchange.clear();
    net::async_write(beast::get_lowest_layer(m_stream), net::buffer(*text),
                     [self = shared_from_this(), text](const boost::system::error_code& error, std::size_t) {
                         self->note(error);
                         if (error) {
                             self->fail_connect(error, "connect");
                             return;
                         }
                         net::async_read_until(beast::get_lowest_layer(self->m_stream),
                                               net::dynamic_buffer(self->m_proxyExchange, kProxyAnswerLimit), "\r\n\r\n",
                                               beast::bind_front_handler(&WebsocketSession::on_proxy_answer, self));
                     });
}

void WebsocketSession::on_proxy_answer(const boost::system::error_code& result, std::size_t bytes)
{
    note(result);
    if (result) {
        if (result == net::error::not_found) {
            QV_TRACE(QV_TRACE_ERROR, "WebsocketSession::on_connect", "Websocket-Error in on_connect: Proxy response too long: %S",
                     FirstLine(m_proxyExchange));
        }
        fail_connect(result, "connect");
        return;
    }
    const std::string answer = m_proxyExchange.substr(0, bytes);
    // Any HTTP version's 200 opens the tunnel; every other status (407 without or with wrong
    // credentials among them) means there is none, and TLS over the proxy's own answer cannot work.
    const std::string status = FirstLine(answer);
    if (!(StartsWithNoCase(status, "http/1.1 200") || StartsWithNoCase(status, "http/1.0 200"))) {
        QV_TRACE(QV_TRACE_ERROR, "WebsocketSession::on_connect", "Websocket-Error in on_connect: Unexpected proxy response: %S",
                 status);
        fail_connect(net::error::connection_refused, "connect");
        return;
    }
    QV_TRACE(QV_TRACE_INFO, "WebsocketSession::on_connect", "Websocket established via proxy: %S", status);
    m_proxyExchange.clear();
    start_tls();
}

// Runs with m_lock already held when on_connect calls it and without it when on_proxy_answer does,
// which works because the mutex is recursive.
void WebsocketSession::start_tls()
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    auto& tls = m_stream.next_layer();
    tls.set_verify_mode(net::ssl::verify_peer);
    // The library trusts nothing of its own; the check decides for every certificate of the chain.
    tls.set_verify_callback([host = m_url.host](bool, net::ssl::verify_context& context) {
        // The name passed on is the target's, also behind a proxy, because the tunnel carries the
        // TLS bytes through to the target.
        return verify_certificate_cb(context, host);
    });
    beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(kStepSeconds));
    tls.async_handshake(net::ssl::stream_base::client,
                        beast::bind_front_handler(&WebsocketSession::on_ssl_handshake, shared_from_this()));
}

void WebsocketSession::on_ssl_handshake(const boost::system::error_code& result)
{
    note(result);
    if (result) {
        fail_connect(result, "ssl_handshake");
        return;
    }
    start_handshake();
}

void WebsocketSession::start_handshake()
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // From here the WebSocket stream keeps its own time: 30 s for the upgrade, no idle limit, no pings.
    beast::get_lowest_layer(m_stream).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(kStepSeconds);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    m_stream.set_option(timeouts);
    // Runs when the upgrade request is built and has its own copy of the headers. set replaces a
    // field of the same name, so a header given twice keeps its last value.
    m_stream.set_option(websocket::stream_base::decorator([headers = m_url.headers](websocket::request_type& request) {
        for (const auto& [name, value] : headers) request.set(name, value);
    }));
    const std::string target = m_url.path.empty() ? std::string("/") : m_url.path;
    m_stream.async_handshake(m_upgradeResponse, m_url.host, target,
                             beast::bind_front_handler(&WebsocketSession::on_handshake, shared_from_this()));
}

void WebsocketSession::on_handshake(const boost::system::error_code& result)
{
    note(result);
    boost::system::error_code reported = result;
    const unsigned status = m_upgradeResponse.result_int();
    m_handshakeStatus.store(status);
    if (result) {
        if (CDebugLog::IsLevelEnabled(QV_TRACE_INFO)) {
            const auto message = m_upgradeResponse.find("X-Message");
            const std::string text = message != m_upgradeResponse.end() ? std::string(message->value()) : std::string();
            QV_TRACE(QV_TRACE_INFO, "WebsocketSession::on_handshake",
                     "Error on Handshake: %d  (message from remote server: x-message: %S)", status, text);
        }
        log_websocket_error(result, "handshake");
        // Beast reports a refused upgrade with one general error, so 401 and 404 get codes of
        // their own that the owner can tell apart; other statuses keep Beast's error. The second
        // note replaces the one made on entry.
        if (status == 401) reported = websocket::error(kNotAuthorised);
        if (status == 404) reported = websocket::error(kNotFound);
        note(reported);
    } else {
        // Set before the owner is told, since sync_write refuses data while m_open is false and
        // the owner may write from its callback.
        m_open.store(true);
        do_read();
    }
    if (m_owner != nullptr) m_owner->HandleWebsocketResult(reported);
}

void WebsocketSession::do_read()
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_stream.async_read(m_readBuffer, beast::bind_front_handler(&WebsocketSession::on_read, shared_from_this()));
}

void WebsocketSession::on_read(const boost::system::error_code& result, std::size_t bytes)
{
    QV_TRACE(QV_TRACE_INFO, "WebsocketSession::on_read", "WebsocketSession::on_read got %d bytes", static_cast<int>(bytes));
    note(result);
    const int shutdown = m_shutdown.load();
    // The flag follows Winsock's shutdown: 0 stops receiving, 1 sending, 2 both. A message that
    // arrives after receiving was stopped is dropped, and no new read starts.
    if (shutdown == 0 || shutdown == 2) {
        log_websocket_error(result, "read-shutdown");
        m_open.store(false);
        return;
    }
    if (result == websocket::error::closed) {
        log_websocket_error(result, "socket closed on read");
        m_open.store(false);
        return;
    }
    if (result) {
        log_websocket_error(result, "read");
        m_open.store(false);
        return;
    }
    const auto data = m_readBuffer.data();
    const auto* first = static_cast<const std::uint8_t*>(data.data());
    // Appended behind what the owner left over, so message borders are lost and m_received is one
    // stream of bytes.
    m_received.insert(m_received.end(), first, first + data.size());
    // Otherwise the next read would append to this message and it would be delivered twice.
    m_readBuffer.consume(m_readBuffer.size());
    // Each call lets the protocol take one chunk; a call that takes nothing (a reconnect holds the
    // connection) leaves the rest for the next message.
    for (;;) {
        const std::size_t before = m_received.size();
        if (m_owner != nullptr) m_owner->OnSessionReceive();
        // With 10 bytes held and a first call that takes 4, the loop calls again with 6; it ends
        // at 0 bytes or when a call took none.
        if (m_received.empty() || m_received.size() == before) break;
    }
    if (m_shutdown.load() == 0 || m_shutdown.load() == 2) {
        log_websocket_error(boost::system::error_code(), "read-shutdown");
        return;
    }
    do_read();
}

// Hands out the oldest bytes and keeps the rest: of 10 bytes held, a length of 4 returns 4 and
// leaves 6. An empty store gives 0, not an error. There is no lock around m_received, which
// on_read fills, so this belongs on the I/O thread, within OnSessionReceive.
int WebsocketSession::read_buffered(void* buffer, int length)
{
    if (buffer == nullptr || length <= 0) return 0;
    const std::size_t count = std::min(m_received.size(), static_cast<std::size_t>(length));
    if (count == 0) return 0;
    std::memcpy(buffer, m_received.data(), count);
    m_received.erase(m_received.begin(), m_received.begin() + static_cast<std::ptrdiff_t>(count));
    return static_cast<int>(count);
}

// Only queues the message: the returned length means accepted, not sent, and a later write failure
// shows up as m_open being cleared. Errors follow Winsock, with -1 and WSAGetLastError.
int WebsocketSession::sync_write(const void* buffer, int length)
{
    const int shutdown = m_shutdown.load();
    if (shutdown == 1 || shutdown == 2) {
        log_websocket_error(boost::system::error_code(), "write-shutdown");
        WSASetLastError(WSAESHUTDOWN);
        return -1;
    }
    if (length < 0 || (buffer == nullptr && length > 0)) {
        WSASetLastError(WSAEINVAL);
        return -1;
    }
    auto message = std::make_shared<std::vector<std::uint8_t>>(static_cast<const std::uint8_t*>(buffer),
                                                                static_cast<const std::uint8_t*>(buffer) + length);
    // The lock keeps the test and the count together, so drop_pending_output cannot come between
    // them.
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (!m_open.load()) {
        WSASetLastError(WSAENOTCONN);
        return -1;
    }
    // Counted before posting, so a message still on its way to the queue is already included.
    ++m_pendingMessages;
    net::post(m_ioc, [self = shared_from_this(), message] { self->queue_write(message); });
    return length;
}

// Leaves the queue to the I/O thread: messages posted but not yet queued find m_open false in
// queue_write and are discarded.
void WebsocketSession::drop_pending_output()
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_open.store(false);
    m_pendingMessages.store(0);
}

void WebsocketSession::queue_write(std::shared_ptr<std::vector<std::uint8_t>> message)
{
    if (!m_open.load() || m_closing) {
        // drop_pending_output may already have set the count to 0, and a further decrement would
        // wrap.
        if (m_pendingMessages.load() > 0) --m_pendingMessages;
        return;
    }
    m_writeQueue.push_back(std::move(message));
    // Beast allows one write at a time; while one runs, on_write takes the next from the queue.
    if (!m_writing) do_write();
}

// The message stays at the front until on_write removes it, because the write uses its memory.
void WebsocketSession::do_write()
{
    m_writing = true;
    m_stream.async_write(net::buffer(*m_writeQueue.front()),
                         [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                             self->on_write(error);
                         });
}

void WebsocketSession::on_write(const boost::system::error_code& result)
{
    m_writeQueue.pop_front();
    if (m_pendingMessages.load() > 0) --m_pendingMessages;
    if (result) {
        if (result != websocket::error::closed) {
            QV_TRACE(QV_TRACE_ERROR, "WebsocketSession::sync_write", "Websocket-Error in sync-write: %S  (%d)",
                     result.message(), result.value());
        }
        m_open.store(false);
        const std::size_t dropped = m_writeQueue.size();
        m_writeQueue.clear();
        // The failed message is already subtracted above. With 3 counted and the first failing, 2
        // are left and dropped, which gives 0; min guards against wrapping after
        // drop_pending_output.
        m_pendingMessages.fetch_sub(std::min(dropped, m_pendingMessages.load()));
        m_writing = false;
        // The connection is broken: the read ends as well, and with it the I/O thread.
        boost::system::error_code ignored;
        beast::get_lowest_layer(m_stream).socket().close(ignored);
        return;
    }
    if (!m_writeQueue.empty()) {
        do_write();
        return;
    }
    m_writing = false;
    // A close asked for during writing waits here until the queue is empty; a negative value means
    // that none was asked for.
    if (m_closeAfterWrites >= 0) start_close(static_cast<std::uint16_t>(m_closeAfterWrites));
}

void WebsocketSession::set_shutdown_flag(int how)
{
    // Only the flag: a TCP half-close under TLS and WebSocket would only break the closing handshake.
    m_shutdown.store(how);
}

// Messages posted before this call are queued first, so on an open connection they go out ahead of
// the close frame.
void WebsocketSession::async_close(std::uint16_t code)
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (!m_open.load()) {
        QV_TRACE(QV_TRACE_INFO, "WebsocketSession::async_close", "socket is already closed, notifying other threads");
        m_closed.store(true);
    }
    net::post(m_ioc, [self = shared_from_this(), code] {
        if (self->m_writing || !self->m_writeQueue.empty()) {
            self->m_closeAfterWrites = code;
        } else {
            self->start_close(code);
        }
    });
}

// Puts a time limit on the close: if it is not done after the given milliseconds, the io_context
// is stopped with whatever is pending.
void WebsocketSession::close_and_stop(std::uint16_t code, int milliseconds)
{
    async_close(code);
    net::post(m_ioc, [self = shared_from_this(), milliseconds] {
        self->m_stopTimer.expires_after(std::chrono::milliseconds(milliseconds));
        self->m_stopTimer.async_wait([self](const boost::system::error_code& error) {
            // on_close cancels the timer, which ends the wait with an error, so only a real expiry
            // stops the context.
            if (!error) self->m_ioc.stop();
        });
    });
}

void WebsocketSession::start_close(std::uint16_t code)
{
    if (m_closing) return;
    m_closing = true;
    if (!m_open.load()) {
        // Still connecting (or already ended): whatever is pending ends now.
        boost::system::error_code ignored;
        m_resolver.cancel();
        beast::get_lowest_layer(m_stream).socket().close(ignored);
        m_closed.store(true);
        m_stopTimer.cancel();
        if (m_owner != nullptr) m_owner->OnSessionClose(0);
        return;
    }
    // m_open stays true until on_close; meanwhile m_closing makes queue_write discard new
    // messages.
    m_stream.async_close(websocket::close_reason(code),
                         beast::bind_front_handler(&WebsocketSession::on_close, shared_from_this()));
}

void WebsocketSession::on_close(const boost::system::error_code& result)
{
    note(result);
    if (result) log_websocket_error(result, "close");
    m_open.store(false);
    m_stopTimer.cancel();
    if (m_owner != nullptr) m_owner->OnSessionClose(result.value());
    // Set last on this path, so that a thread watching it finds the owner already told.
    m_closed.store(true);
}

std::string WebsocketSession::get_remote_address()
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_remoteAddress;
}
