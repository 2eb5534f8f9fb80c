// vchost: a remote-desktop client of our own for a virtual driver library.
//
//   vchost --relay PORT DRIVER
//
// Loads the driver, opens it, and listens on 127.0.0.1:PORT (0: a free port, printed on the first
// line of standard output). The one connection it accepts plays the server's end of 'VEVEZER': its
// opening is COMM_OPEN, every piece it sends arrives as COMM_DATA, what the driver writes back goes to
// it, and its close is COMM_CLOSE. Exit code 0 after a relayed connection, 1 for a wrong command line,
// 2 when the driver cannot be loaded or opened, 3 for a socket failure.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/System.h"
#include "platform/Text.h"
#include "platform/Winsock.h"
#include "tools/vchost/VcHost.h"

namespace {

// The most a single arrival carries, with its command byte.
constexpr int kPieceSize = 16384;

bool SendAll(SOCKET s, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const int n = send(s, bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
        if (n == SOCKET_ERROR) {
            if (WSAGetLastError() == WSAEWOULDBLOCK) {
                Sleep(1);
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int Relay(vchost::CVcHost& host, SOCKET server)
{
    unsigned long nonBlocking = 1;
    ioctlsocket(server, static_cast<long>(FIONBIO), &nonBlocking);
    host.Arrive("VEVEZER", std::string(1, '\x01'));
    std::string piece(kPieceSize, '\0');
    for (;;) {
        bool idle = true;
        const int n = recv(server, piece.data() + 1, kPieceSize - 1, 0);
        if (n == 0 || (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK)) break;
        if (n > 0) {
            piece[0] = '\x03';
            host.Arrive("VEVEZER", piece.substr(0, static_cast<std::size_t>(n) + 1));
            idle = false;
        }
        host.Poll();
        for (const auto& write : host.writes) {
            if (!SendAll(server, write.bytes)) return 3;
            idle = false;
        }
        host.writes.clear();
        if (idle) Sleep(5);
    }
    host.Arrive("VEVEZER", std::string(1, '\x02'));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4 || std::string(argv[1]) != "--relay") {
        std::fprintf(stderr, "usage: vchost --relay PORT DRIVER\n");
        return 1;
    }
    const int port = std::atoi(argv[2]);
    std::unique_ptr<vchost::CVcHost> host(vchost::CVcHost::FromLibrary(platform::W(argv[3])));
    if (!host) {
        std::fprintf(stderr, "vchost: cannot load %s\n", argv[3]);
        return 2;
    }
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET const listener = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    int length = sizeof(address);
    if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::fprintf(stderr, "vchost: cannot listen on port %d\n", port);
        return 3;
    }
    if (const int rc = host->Open(); rc != 0) {
        std::fprintf(stderr, "vchost: the driver did not open (%d)\n", rc);
        return 2;
    }
    std::printf("%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
    std::fflush(stdout);
    SOCKET const server = accept(listener, nullptr, nullptr);
    closesocket(listener);
    if (server == INVALID_SOCKET) return 3;
    const int result = Relay(*host, server);
    closesocket(server);
    host->Close();
    WSACleanup();
    return result;
}
