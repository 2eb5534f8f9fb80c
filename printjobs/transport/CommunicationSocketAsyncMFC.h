// The plain TCP transport: a connection on the framework's asynchronous socket (with IPv6 and
// host-name connects). Its socket events arrive as messages of the socket window of the thread that
// made it, so every handler of the connection runs on that thread.
#pragma once

#include <cstddef>
#include <vector>

#include "printjobs/transport/AsyncSocket_IPv6.h"
#include "printjobs/transport/CommunicationSocketAsync.h"

// Send is the transport interface's, queuing what the socket does not take; the socket's own Send
// with flags stays hidden behind it on purpose (clang warns of that, GCC does not).
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Woverloaded-virtual"
#endif
class CommunicationSocketAsyncMFC : public CommunicationSocketAsync, public CAsyncSocket_IPv6 {
public:
    explicit CommunicationSocketAsyncMFC(CConnectionContext& context);
    // Closes the socket when it is still open.
    ~CommunicationSocketAsyncMFC() override;

    // Writes what the socket takes now and queues the rest, which OnSend writes as the socket drains;
    // `length` then, or SOCKET_ERROR when the socket failed. Bytes after queued ones are queued behind
    // them, so the peer gets every answer whole and in order.
    int Send(const void* bytes, int length) override;
    int Receive(void* buffer, int length, int flags = 0) override;
    BOOL GetPeerName(CString& address, UINT& port) override;
    // Asks the kernel who owns the socket at the other end; FALSE (with the reason traced) when it
    // cannot tell.
    BOOL IsPeerAdministrator() override;
    // Also the socket's own Close, so the framework's paths close the transport the same way.
    void Close() override;
    BOOL Create(UINT port, int type, long events, LPCWSTR address) override;
    BOOL ShutDown(int how) override;
    // The proxy is not used by plain TCP.
    BOOL Connect(LPCWSTR server, UINT port, LPCWSTR proxy) override;
    void AsyncClose() override;
    void Disconnect() override;
    BOOL HasPendingOutput() override { return m_nSendOffset < m_sendQueue.size() ? TRUE : FALSE; }
    // Every answer leaves as soon as it is sent, not after the peer's (possibly delayed) ACK of the
    // one before; the protocol answers whole and waits for the peer, so there is nothing to gather.
    void SendWithoutDelay();

protected:
    void OnReceive(int error) override;
    void OnSend(int error) override;
    void OnConnect(int error) override;
    void OnClose(int error) override;

private:
    // Posts a socket notification for this socket to the socket window of the owning thread.
    void PostNotification(long event, int error);
    // Writes queued bytes until the socket would block; FALSE when it failed.
    BOOL FlushQueue();
    // What waits for the queue to drain: the shutdown of sending, the orderly close.
    void OnQueueDrained();

    // The socket state of the constructing thread, whose socket window gets the notifications.
    CSocketThreadState* const m_pSocketState;
    std::vector<BYTE> m_sendQueue;
    std::size_t m_nSendOffset = 0;
    int m_nShutdownWhenSent = -1;
    BOOL m_bCloseWhenSent = FALSE;
};
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
