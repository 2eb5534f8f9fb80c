/*
 * Runs a non-blocking client socket so that each operation tries the Winsock call first and waits
 * only when it reports WSAEWOULDBLOCK. WaitForEvent does the waiting for Connect, Receive and
 * Send, on a network event and a cancel event together. Connect ties the network event to the
 * socket, so it has to come before the other two. After a false, m_cancelled and m_timedOut tell a
 * cancellation or a time-out from an error. Close is final: no method creates the socket again.
 */
#include "vcclient/Socket.h"

#include "platform/Error.h"
#include "platform/Format.h"
#include "platform/Text.h"
#include "vcclient/Logger.h"

namespace Orvalis::Network {
namespace {

using namespace Orvalis::Logging;

constexpr const char16_t* kFile = u"Socket";
constexpr DWORD kHostUnreachable = 1232;

// FreeAddrInfoW returns nothing, while the function given to CAddressList returns an int.
int FreeAddrInf(PADDRINFOW list)
{
    FreeAddrInfoW(list);
    return 1;
}

using CAddressList = System::Types::CWinHandle<PADDRINFOW, FreeAddrInf>;

// The bit's place in the error table of WSAEnumNetworkEvents.
int BitIndex(long event)
{
    switch (event) {
    case FD_READ: return FD_READ_BIT;
    case FD_WRITE: return FD_WRITE_BIT;
    case FD_ACCEPT: return FD_ACCEPT_BIT;
    case FD_CONNECT: return FD_CONNECT_BIT;
    // WaitForEvent takes -1 as "no error entry" and does not look into the table.
    default: return -1;
    }
}

}  // namespace

CSocket::CSocket(int family, int type, int protocol) : m_family(family), m_type(type), m_protocol(protocol)
{
    WSADATA data{};
    // Remembered so that the destructor calls WSACleanup only to match a successful start.
    m_started = WSAStartup(MAKEWORD(2, 0), &data) == 0;
    if (!CreateEvents()) return;
    m_socket = WSASocketW(family, type, protocol, nullptr, 0, 0);
    if (m_socket == INVALID_SOCKET) {
        SetError(static_cast<DWORD>(WSAGetLastError()));
        ORV_VCLOG(kLogError, kFile, "Creating socket failed with error ", GetError());
        return;
    }
    unsigned long nonBlocking = 1;
    if (ioctlsocket(m_socket, static_cast<long>(FIONBIO), &nonBlocking) != 0) {
        // The error is read before closesocket, which could replace it.
        SetError(static_cast<DWORD>(WSAGetLastError()));
        closesocket(m_socket);
        m_socket = INVALID_SOCKET;
        ORV_VCLOG(kLogError, kFile, "Configure socket failed with error ", GetError());
    }
}

CSocket::~CSocket()
{
    // Close still uses both events, so they are released after it, and WSACleanup comes last
    // because the steps before it are Winsock calls.
    Close();
    for (WSAEVENT& event : m_events) {
        if (event != WSA_INVALID_EVENT) WSACloseEvent(event);
        event = WSA_INVALID_EVENT;
    }
    if (m_started) WSACleanup();
}

bool CSocket::CreateEvents()
{
    for (WSAEVENT& event : m_events) {
        event = WSACreateEvent();
        // The entries not reached stay WSA_INVALID_EVENT, which the destructor skips.
        if (event == WSA_INVALID_EVENT) {
            SetError(static_cast<DWORD>(WSAGetLastError()));
            ORV_VCLOG(kLogError, kFile, "WSACreateEvent failed with error ", GetError());
            return false;
        }
    }
    return true;
}

// Connect and Receive begin with this, so a cancellation made before they start is dropped.
void CSocket::ResetEvents()
{
    m_cancelled = false;
    m_timedOut = false;
    for (WSAEVENT event : m_events) WSAResetEvent(event);
}

bool CSocket::Connect(const char* host, WORD port, DWORD milliseconds)
{
    if (m_socket == INVALID_SOCKET || host == nullptr || host[0] == 0 || port == 0) {
        SetError(ERROR_INVALID_PARAMETER);
        return false;
    }
    ResetEvents();
    const std::u16string node = platform::AnsiToUtf16(host);
    // GetAddrInfoW takes the port as text: 8080 becomes "8080".
    const std::u16string service = platform::WSprintf("%u", static_cast<unsigned int>(port));
    ADDRINFOW hints{};
    hints.ai_family = m_family;
    hints.ai_socktype = m_type;
    hints.ai_protocol = m_protocol;
    PADDRINFOW found = nullptr;
    const int resolved = GetAddrInfoW(node.c_str(), service.c_str(), &hints, &found);
    // Takes over the list before the result is checked, so every return below releases it.
    const CAddressList addresses(found);
    if (resolved != 0) {
        SetError(static_cast<DWORD>(WSAGetLastError()));
        ORV_VCLOG(kLogError, kFile, "Retrieving address information failed with error ", resolved, "/", GetError());
        return false;
    }
    // The association outlives this call; Receive and Send later wait on the same event.
    if (WSAEventSelect(m_socket, m_events[0], FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE) != 0) {
        SetError(static_cast<DWORD>(WSAGetLastError()));
        ORV_VCLOG(kLogError, kFile, "WSAEventSelect failed with error ", GetError());
        return false;
    }
    for (const ADDRINFOW* address = addresses.IsValid() ? addresses.Get() : nullptr; address != nullptr;
         address = address->ai_next) {
        const int result = connect(m_socket, address->ai_addr, static_cast<int>(address->ai_addrlen));
        const int error = result == 0 ? 0 : WSAGetLastError();
        // On a non-blocking socket connect normally returns WSAEWOULDBLOCK, and the outcome
        // arrives later as FD_CONNECT.
        if (result == 0 || (error == WSAEWOULDBLOCK && WaitForEvent(FD_CONNECT, milliseconds))) {
            ORV_VCLOG(kLogInformation, kFile, "Successfully connected to ", host, " at ", port);
            return true;
        }
        if (error != WSAEWOULDBLOCK) {
            SetError(static_cast<DWORD>(error));
            ORV_VCLOG(kLogError, kFile, "Connect failed with error ", GetError());
        }
    }
    // Replaces the errors of the single attempts, so a time-out or cancellation shows only in
    // IsTimedOut and IsCanceled.
    SetError(kHostUnreachable);
    ORV_VCLOG(kLogError, kFile, "Could not connect to ", host, " at ", port);
    return false;
}

bool CSocket::Receive(void* buffer, int size, int* received, bool all, DWORD milliseconds)
{
    if (m_socket == INVALID_SOCKET || buffer == nullptr || size <= 0 || received == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return false;
    }
    ResetEvents();
    *received = 0;
    char* position = static_cast<char*>(buffer);
    int remaining = size;
    for (;;) {
        if (m_cancelled) {
            ORV_VCLOG(kLogError, kFile, "Receiving data was canceled");
            return false;
        }
        // Reading comes before waiting, since data may have arrived with its event already used
        // up, and Winsock signals FD_READ again only after a recv.
        const int n = recv(m_socket, position, remaining, 0);
        if (n == 0) {
            // An orderly end of the peer's stream carries no error of its own.
            SetError(0);
            ORV_VCLOG(kLogError, kFile, "Connection was closed (error = ", GetError(), ")");
            return false;
        }
        if (n == SOCKET_ERROR) {
            const int error = WSAGetLastError();
            if (error != WSAEWOULDBLOCK) {
                SetError(static_cast<DWORD>(error));
                ORV_VCLOG(kLogError, kFile, "Receiving data failed with error ", GetError());
                return false;
            }
            if (!WaitForEvent(FD_READ, milliseconds)) return false;
            continue;
        }
        *received += n;
        // With `all` and a size of 10, a first piece of 4 leaves 6 to go; a second piece of 6
        // equals the remainder and ends the call with 10 received. If a later step fails, the
        // count still tells how many bytes are in the buffer.
        if (!all || n == remaining) return true;
        position += n;
        remaining -= n;
    }
}

bool CSocket::Send(const void* data, int length, DWORD milliseconds)
{
    if (m_socket == INVALID_SOCKET || data == nullptr || length <= 0) {
        SetError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Only the flags: a cancellation signalled meanwhile still ends the first wait.
    m_cancelled = false;
    m_timedOut = false;
    const char* position = static_cast<const char*>(data);
    int remaining = length;
    while (!m_cancelled) {
        const int n = send(m_socket, position, remaining, 0);
        if (n > 0) {
            // The system may take only part: of 100 bytes, 60 accepted leave 40 for the next pass.
            if (n == remaining) return true;
            position += n;
            remaining -= n;
            continue;
        }
        const int error = WSAGetLastError();
        if (error != WSAEWOULDBLOCK) {
            SetError(static_cast<DWORD>(error));
            ORV_VCLOG(kLogError, kFile, "Sending data failed with error ", GetError());
            return false;
        }
        // Winsock signals FD_WRITE again only after a send has failed with WSAEWOULDBLOCK and room
        // has returned, so waiting before trying could wait for nothing.
        if (!WaitForEvent(FD_WRITE, milliseconds)) return false;
    }
    ORV_VCLOG(kLogError, kFile, "Sending data was canceled");
    return false;
}

bool CSocket::WaitForEvent(long event, DWORD milliseconds)
{
    while (!m_cancelled) {
        // Either event ends the wait, and the lower index is reported when both are set. The
        // time-out starts afresh on each pass, so unrelated events can lengthen the total.
        const DWORD waited = WSAWaitForMultipleEvents(2, m_events, FALSE, milliseconds, FALSE);
        if (waited == WSA_WAIT_FAILED) {
            SetError(static_cast<DWORD>(WSAGetLastError()));
            ORV_VCLOG(kLogError, kFile, "WSAWaitForMultipleEvents failed with error ", GetError());
            return false;
        }
        if (waited == WSA_WAIT_TIMEOUT) {
            m_timedOut = true;
            return false;
        }
        if (waited == WSA_WAIT_EVENT_0 + 1) {
            m_cancelled = true;
            // Reset by hand so that this cancellation does not end the next operation as well.
            WSAResetEvent(m_events[1]);
            ORV_VCLOG(kLogInformation, kFile, "Network operation was canceled");
            return false;
        }
        if (waited != WSA_WAIT_EVENT_0) continue;
        WSANETWORKEVENTS events{};
        // Fetches the recorded network events and, in the same step, clears the record and resets
        // the event object.
        if (WSAEnumNetworkEvents(m_socket, m_events[0], &events) != 0) {
            SetError(static_cast<DWORD>(WSAGetLastError()));
            ORV_VCLOG(kLogError, kFile, "WSAEnumNetworkEvents failed with error ", GetError());
            return false;
        }
        if ((events.lNetworkEvents & FD_CLOSE) != 0) {
            ORV_VCLOG(kLogError, kFile, "Connection was closed");
            return false;
        }
        // Another event woke the wait, such as FD_WRITE while FD_READ is wanted, so it goes on.
        if ((events.lNetworkEvents & event) == 0) {
            WSAResetEvent(m_events[0]);
            continue;
        }
        const int index = BitIndex(event);
        // The outcome of a delayed operation is found here: a refused connection sets the entry
        // for FD_CONNECT. The code goes to the log and not to the last error.
        const int error = index < 0 ? 0 : events.iErrorCode[index];
        if (error == 0) return true;
        ORV_VCLOG(kLogError, kFile, "Event ", event, " failed with error ", error);
        return false;
    }
    return false;
}

bool CSocket::HasData()
{
    if (m_socket == INVALID_SOCKET) return false;
    unsigned long waiting = 0;
    // FIONREAD gives the number of bytes that can be read now, without taking them. A failed query
    // counts as no data and leaves the last error alone.
    return ioctlsocket(m_socket, static_cast<long>(FIONREAD), &waiting) == 0 && waiting >= 1;
}

void CSocket::Close()
{
    if (m_socket == INVALID_SOCKET) return;
    // Must run while m_socket is still valid, because Cancel does nothing otherwise.
    Cancel();
    // An event mask of 0 ends the association. Winsock refuses to make a socket blocking while one
    // exists, so this precedes the ioctlsocket call.
    WSAEventSelect(m_socket, m_events[0], 0);
    unsigned long blocking = 0;
    ioctlsocket(m_socket, static_cast<long>(FIONBIO), &blocking);
    shutdown(m_socket, SD_BOTH);
    closesocket(m_socket);
    // Marks the socket as closed, so a second Close, as from the destructor, returns at once.
    m_socket = INVALID_SOCKET;
}

void CSocket::Cancel()
{
    if (m_socket == INVALID_SOCKET) return;
    ORV_VCLOG(kLogInformation, kFile, "Canceling socket operation");
    // The flag stops the loops between waits and the event ends a wait in progress. The flag is
    // set first, so a thread woken by the event already sees it.
    m_cancelled = true;
    WSASetEvent(m_events[1]);
}

}  // namespace Orvalis::Network
