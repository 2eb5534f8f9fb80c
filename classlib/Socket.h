// The framework's blocking socket: the same object as the asynchronous one, whose Connect, Accept,
// Receive and Send wait until they can complete. While one waits, only this thread's socket
// notifications are taken from the queue: those of this socket that the call waits for end the wait,
// the others are put aside and handed out after the call. Other messages wait in the queue meanwhile.
// One blocking call at a time per thread (WSAEINPROGRESS otherwise).
#pragma once

#include <atomic>

#include "classlib/AsyncSocket.h"

class CSocket : public CAsyncSocket {
    DECLARE_DYNAMIC(CSocket)
public:
    CSocket();
    ~CSocket() override;

    BOOL Create(UINT port = 0, int type = SOCK_STREAM, LPCWSTR address = nullptr);

    static CSocket* FromHandle(SOCKET socket);
    BOOL IsBlocking() const { return m_blocking.load() ? TRUE : FALSE; }
    // Ends the current wait with WSAEINTR; from the waiting thread (a handler inside the wait) or any
    // other thread.
    void CancelBlockingCall();

    BOOL Accept(CAsyncSocket& connected, SOCKADDR* address = nullptr, int* length = nullptr) override;
    void Close() override;
    // Waits for at least one byte, the end of the stream, or an error.
    int Receive(void* buffer, int length, int flags = 0) override;
    // Sends everything or fails.
    int Send(const void* buffer, int length, int flags = 0) override;

protected:
    // Called while waiting when other messages are queued; TRUE means it handled some.
    virtual BOOL OnMessagePending();
    BOOL ConnectHelper(const SOCKADDR* address, int length) override;
    // Waits for `event` of this socket (or its close); FALSE when the wait was cancelled.
    BOOL PumpMessages(long event);

private:
    int SendChunk(const char* buffer, int length, int flags);

    std::atomic<bool> m_blocking{false};
    std::atomic<bool> m_cancelled{false};
    std::atomic<DWORD> m_waitingThread{0};
    int m_connectError = -1;
};
