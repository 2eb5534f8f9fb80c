// The cloud transport: the print protocol over a WebSocket inside TLS to a "wss:" server. Each
// connection attempt has its own I/O context, TLS context, session and I/O thread. The I/O thread
// first prepares the attempt (the token refresh when due, the bearer header), so the thread that
// asked for the connection never waits for the token endpoint; then it runs the session, the
// protocol object of the connection, and the thread's messages (the answers that a server
// message's box and a property request's worker post to the connection's thread).
//
// The I/O thread is joined only by StopSocket (the destructor, and Connect of a further attempt),
// never by Close: the pool closes connections while holding its locks, which the I/O thread may
// want, so the pool destroys cloud connections only once it holds no lock.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "printjobs/cloud/WebsocketSession.h"
#include "printjobs/transport/CommunicationSocketAsync.h"
#include "printjobs/transport/InternetURL.h"

class CommunicationSocketAsyncWebsocket : public CommunicationSocketAsync, public IWebsocketOwner {
public:
    // How long a close from this side may take before the attempt's I/O is stopped.
    static constexpr int kCloseWaitMilliseconds = 2500;

    explicit CommunicationSocketAsyncWebsocket(CConnectionContext& context);
    ~CommunicationSocketAsyncWebsocket() override;

    // Queued onto the I/O thread as one binary message: `length`, or -1 (no session, sending shut
    // down, or the stream not open).
    int Send(const void* bytes, int length) override;
    // Bytes already received; -1 with WSAEWOULDBLOCK when none are waiting (never 0: that is the
    // peer's close for the layers above).
    int Receive(void* buffer, int length, int flags = 0) override;
    BOOL GetPeerName(CString& address, UINT& port) override;
    // Ends the attempt from this side without waiting: a close with 1001, and the I/O stopped after
    // kCloseWaitMilliseconds at the latest.
    void Close() override;
    BOOL Create(UINT port, int type, long events, LPCWSTR address) override;
    BOOL ShutDown(int how) override;
    BOOL Connect(LPCWSTR server, UINT port, LPCWSTR proxy) override;
    void AsyncClose() override;
    BOOL HasPendingOutput() override;

    // Ends the current attempt and waits for its I/O thread; from the I/O thread itself the wait is
    // left to a later call from another thread.
    void StopSocket();

    // What the pool's query of cloud connection states reports.
    boost::system::error_code GetLastResult() const;
    unsigned GetHandshakeStatus();

    void SetLastResult(const boost::system::error_code& result) override;
    void HandleWebsocketResult(const boost::system::error_code& result) override;
    void OnSessionReceive() override;
    void OnSessionClose(int result) override;

private:
    void RunAttempt(InternetURL url, std::u16string proxy);
    bool PrepareAttempt(InternetURL& url);
    void RunIo();
    bool OnOwnThread() const;
    std::shared_ptr<WebsocketSession> Session() const;
    void SetSession(std::shared_ptr<WebsocketSession> session);

    std::unique_ptr<boost::asio::io_context> m_ioc;
    std::unique_ptr<boost::asio::ssl::context> m_tls;
    // The current session; replaced only by Connect and StopSocket (under the transport lock, which
    // the I/O thread only ever tries), read by every thread under m_sessionLock.
    std::shared_ptr<WebsocketSession> m_session;
    mutable std::mutex m_sessionLock;
    std::thread m_thread;
    std::atomic<bool> m_bConnected{false};
    std::recursive_mutex m_csTransport;
    mutable std::mutex m_resultLock;
    boost::system::error_code m_lastResult;
};
