// The network half of one cloud connection attempt: a WebSocket stream over TLS over TCP (optionally
// through an HTTP proxy's CONNECT tunnel). Everything the stream does runs on the owner's I/O context,
// which only the owner's I/O thread runs: completions, and the writes other threads hand over, which
// are queued there and written one message at a time, so the stream is never used by two threads.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/WinTypes.h"
#include "printjobs/transport/InternetURL.h"

// What a session reports to the transport that owns it; all calls come on the owner's I/O thread.
class IWebsocketOwner {
public:
    virtual ~IWebsocketOwner() = default;
    // Every completion step stores its result first.
    virtual void SetLastResult(const boost::system::error_code& result) = 0;
    // The end of the connect phase: success (the upgrade was accepted) or the failure.
    virtual void HandleWebsocketResult(const boost::system::error_code& result) = 0;
    // Received bytes wait in the session; the owner takes them with read_buffered.
    virtual void OnSessionReceive() = 0;
    // A close this side asked for has completed (0) or failed.
    virtual void OnSessionClose(int result) = 0;
};

class WebsocketSession : public std::enable_shared_from_this<WebsocketSession> {
public:
    // The upgrade answers 401 and 404 are kept as these WebSocket error values in the last result.
    static constexpr int kNotAuthorised = 15;
    static constexpr int kNotFound = 20;
    // Time limits of the connect phase: the TCP connect, the proxy's answer, the TLS handshake and the
    // upgrade each.
    static constexpr int kStepSeconds = 30;

    WebsocketSession(boost::asio::io_context& ioc, boost::asio::ssl::context& tls);
    ~WebsocketSession();
    WebsocketSession(const WebsocketSession&) = delete;
    WebsocketSession& operator=(const WebsocketSession&) = delete;

    // Starts resolving, connecting, the proxy tunnel, TLS and the upgrade; the outcome goes to the
    // owner's HandleWebsocketResult. `proxy` may be null or empty (a direct connection).
    void async_start_session(const InternetURL& url, IWebsocketOwner* owner, LPCWSTR proxy);
    // Any thread: hands the bytes to the I/O thread as one binary message. `length`, or -1 (with the
    // thread's last error) when sending is shut down or the stream is not open.
    int sync_write(const void* buffer, int length);
    // I/O thread: up to `length` received bytes, taken from the front; 0 when none are buffered.
    int read_buffered(void* buffer, int length);
    std::size_t buffered() const { return m_received.size(); }
    void set_shutdown_flag(int how);
    // Any thread: a WebSocket close with `code` once the queued messages are written.
    void async_close(std::uint16_t code);
    // Any thread: async_close, and the I/O context stopped if the close has not completed within
    // `milliseconds` (a peer that never answers the close does not hold the I/O thread).
    void close_and_stop(std::uint16_t code, int milliseconds);
    // The remote IP address of the TCP connection (the proxy's through a proxy), or empty.
    std::string get_remote_address();
    bool closed() const { return m_closed.load(); }
    // Messages handed over and not yet written.
    bool has_pending_output() const { return m_pendingMessages.load() != 0; }
    // The I/O thread has ended: what is still queued is never written.
    void drop_pending_output();
    // The HTTP status of the upgrade's answer (0 before one came).
    unsigned handshake_status() const { return m_handshakeStatus.load(); }

private:
    using Stream = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

    void on_resolve(const boost::system::error_code& result, const boost::asio::ip::tcp::resolver::results_type& endpoints);
    void on_connect(const boost::system::error_code& result);
    void start_proxy_tunnel();
    void on_proxy_answer(const boost::system::error_code& result, std::size_t bytes);
    void start_tls();
    void on_ssl_handshake(const boost::system::error_code& result);
    void start_handshake();
    void on_handshake(const boost::system::error_code& result);
    void do_read();
    void on_read(const boost::system::error_code& result, std::size_t bytes);
    void queue_write(std::shared_ptr<std::vector<std::uint8_t>> message);
    void do_write();
    void on_write(const boost::system::error_code& result);
    void start_close(std::uint16_t code);
    void on_close(const boost::system::error_code& result);
    void fail_connect(const boost::system::error_code& result, const char* step);
    void note(const boost::system::error_code& result);
    static void log_websocket_error(const boost::system::error_code& result, const char* name);

    boost::asio::io_context& m_ioc;
    boost::asio::ip::tcp::resolver m_resolver;
    boost::asio::steady_timer m_stopTimer;
    Stream m_stream;
    // Received and not yet taken (I/O thread only).
    std::vector<std::uint8_t> m_received;
    boost::beast::flat_buffer m_readBuffer;
    IWebsocketOwner* m_owner = nullptr;
    // -1 none, 0 receive, 1 send, 2 both.
    std::atomic<int> m_shutdown{-1};
    std::recursive_mutex m_lock;
    InternetURL m_url;
    InternetURL m_proxy;
    std::string m_proxyExchange;
    // Set when the TCP connection is made, read by other threads.
    std::string m_remoteAddress;
    std::atomic<bool> m_closed{false};
    // The upgrade was accepted and no close or read end has come since.
    std::atomic<bool> m_open{false};
    boost::beast::http::response<boost::beast::http::string_body> m_upgradeResponse;
    std::atomic<unsigned> m_handshakeStatus{0};
    // I/O thread only: the messages waiting, whether one is being written, and a close asked for.
    std::deque<std::shared_ptr<std::vector<std::uint8_t>>> m_writeQueue;
    bool m_writing = false;
    int m_closeAfterWrites = -1;
    bool m_closing = false;
    std::atomic<std::size_t> m_pendingMessages{0};
};
