// The TCP client socket of the virtual channel client: non-blocking, driven by Winsock event objects,
// connecting, sending and receiving with time-outs. A second event cancels the operation that waits,
// also from another thread; Close cancels before it closes.
#pragma once

#include <atomic>

#include "platform/Winsock.h"
#include "platform/WinTypes.h"
#include "vcclient/Types.h"

namespace Orvalis::Network {

class CSocket : public System::Types::CErrorHandler {
public:
    // Failures only set the last error; the socket then stays INVALID_SOCKET and every operation
    // reports ERROR_INVALID_PARAMETER.
    CSocket(int family, int type, int protocol);
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;
    ~CSocket() override;

    // Tries every resolved address in turn, each within the time-out (WSA_INFINITE: no limit).
    virtual bool Connect(const char* host, WORD port, DWORD milliseconds);
    // With `all` only the whole size ends it; otherwise the first piece does.
    virtual bool Receive(void* buffer, int size, int* received, bool all, DWORD milliseconds);
    // True when every byte was sent; the time-out is per wait.
    virtual bool Send(const void* data, int length, DWORD milliseconds);
    virtual bool HasData();
    virtual void Close();
    virtual void Cancel();
    virtual bool IsCanceled() const { return m_cancelled.load(); }
    virtual bool IsTimedOut() const { return m_timedOut; }

    bool IsValid() const { return m_socket != INVALID_SOCKET; }

private:
    bool CreateEvents();
    void ResetEvents();
    bool WaitForEvent(long event, DWORD milliseconds);

    SOCKET m_socket = INVALID_SOCKET;
    WSAEVENT m_events[2] = {WSA_INVALID_EVENT, WSA_INVALID_EVENT};  // network event, cancel event
    std::atomic<bool> m_cancelled{false};
    bool m_timedOut = false;
    int m_family;
    int m_type;
    int m_protocol;
    bool m_started = false;
};

}  // namespace Orvalis::Network
