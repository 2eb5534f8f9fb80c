// A loopback peer of plain Winsock calls for the virtual channel client's tests: a listener on a port
// of the system's choice and the connection it accepted.
#pragma once

#include <algorithm>
#include <string>

#include "platform/Winsock.h"

namespace vctest {

// A blocking loopback listener of plain Winsock calls on a port of the system's choice.
inline SOCKET Listen(int backlog, sockaddr_in& address)
{
    SOCKET const listener = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener, backlog);
    int length = sizeof(address);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    return listener;
}

// The far end: a listener and the connection it accepted.
class Peer {
public:
    Peer()
    {
        WSADATA data{};
        WSAStartup(MAKEWORD(2, 2), &data);
        sockaddr_in address{};
        m_listener = Listen(5, address);
        m_port = ntohs(address.sin_port);
    }
    ~Peer()
    {
        if (m_accepted != INVALID_SOCKET) closesocket(m_accepted);
        StopListening();
        WSACleanup();
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    WORD Port() const { return m_port; }
    bool Accept()
    {
        m_accepted = accept(m_listener, nullptr, nullptr);
        return m_accepted != INVALID_SOCKET;
    }
    void StopListening()
    {
        if (m_listener != INVALID_SOCKET) closesocket(m_listener);
        m_listener = INVALID_SOCKET;
    }
    void Send(const std::string& bytes) { send(m_accepted, bytes.data(), static_cast<int>(bytes.size()), 0); }
    std::string Receive(std::size_t count)
    {
        std::string got;
        char buffer[4096];
        while (got.size() < count) {
            const int n = recv(m_accepted, buffer, static_cast<int>(std::min<std::size_t>(sizeof(buffer), count - got.size())), 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    void Close()
    {
        closesocket(m_accepted);
        m_accepted = INVALID_SOCKET;
    }

private:
    SOCKET m_listener = INVALID_SOCKET;
    SOCKET m_accepted = INVALID_SOCKET;
    WORD m_port = 0;
};

}  // namespace vctest
