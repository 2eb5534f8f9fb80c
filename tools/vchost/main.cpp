// vchost: a remote-desktop client of our own for a virtual driver library.
//
//   vchost --relay PORT [--route ROUTE] [--print-port N] [--client-name NAME] [--request HEX]...
//          [--refuse-room N] DRIVER
//
// Loads the driver, opens it, and listens on 127.0.0.1:PORT (0: a free port, printed on the first
// line of standard output). The one connection it accepts plays the server's end of 'VEVEZER': its
// opening is COMM_OPEN, every piece it sends arrives as COMM_DATA, what the driver writes back on
// 'VEVEZER' goes to it, and its close is COMM_CLOSE.
//
// The route the driver finds to the print client:
//   tcp        (the default) nothing more: the loopback stream to the print port of the registry;
//   dll        the single-session print client library, relaying to 127.0.0.1:--print-port;
//   dll-multi  the same library in its multi-session form;
//   nested     a nested session: the session-in-session switch of this session's volatile
//              environment on, a remote desktop session with the client name (--client-name,
//              default VCHOST), and the ICA channel library whose print channel leads to --print-port.
// The libraries are the platform's doubles of them (platform/OutsideLibraries.h).
//
// Each --request (hexadecimal bytes) arrives on 'ZURERAV' after the open; what the driver answers
// on 'ZURERAV' is printed as "reply HEX", one line per request, after the port line. --refuse-room N
// makes the host refuse output room N times in a row before each time it gives it.
//
// Exit code 0 after a relayed connection, 1 for a wrong command line, 2 when the driver cannot be
// loaded or opened, 3 for a socket failure.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "platform/Session.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "platform/Winsock.h"
#include "tools/vchost/VcHost.h"

namespace {

// The most a single arrival carries, with its command byte.
constexpr int kPieceSize = 16384;
constexpr const char* kPrintChannel = "VEVEZER";
constexpr const char* kRequestChannel = "ZURERAV";

struct Options {
    int port = -1;
    std::string route = "tcp";
    int printPort = 0;
    std::string clientName = "VCHOST";
    std::vector<std::string> requests;
    int refuseRoom = 0;
    std::string driver;
};

bool FromHex(const std::string& hex, std::string& bytes)
{
    if (hex.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = hex.substr(i, 2);
        const long value = std::strtol(pair.c_str(), &end, 16);
        if (end != pair.c_str() + 2) return false;
        bytes.push_back(static_cast<char>(value));
    }
    return true;
}

std::string ToHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        hex.push_back(digits[(static_cast<unsigned char>(c) >> 4) & 0xF]);
        hex.push_back(digits[static_cast<unsigned char>(c) & 0xF]);
    }
    return hex;
}

bool Parse(int argc, char** argv, Options& options)
{
    if (argc < 4 || std::string(argv[1]) != "--relay") return false;
    options.port = std::atoi(argv[2]);
    int i = 3;
    for (; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--route") {
            options.route = value;
        } else if (name == "--print-port") {
            options.printPort = std::atoi(value.c_str());
        } else if (name == "--client-name") {
            options.clientName = value;
        } else if (name == "--request") {
            std::string bytes;
            if (!FromHex(value, bytes) || bytes.empty()) return false;
            options.requests.push_back(bytes);
        } else if (name == "--refuse-room") {
            options.refuseRoom = std::atoi(value.c_str());
        } else {
            return false;
        }
    }
    if (i != argc - 1) return false;
    options.driver = argv[i];
    const bool needsPort = options.route == "dll" || options.route == "dll-multi" || options.route == "nested";
    if (!needsPort && options.route != "tcp") return false;
    return !needsPort || (options.printPort > 0 && options.printPort < 65536);
}

// Offers the route's libraries to the driver's module table, which is built from the environment.
bool ChooseRoute(const Options& options)
{
    const std::string port = std::to_string(options.printPort);
    std::string libraries;
    if (options.route == "dll") libraries = "DuDiza.dll:port=" + port;
    if (options.route == "dll-multi") libraries = "DuDiza.dll:multi,port=" + port;
    if (options.route == "nested") {
        libraries = "WTSAPI32.dll:client=" + options.clientName + ";QVICAW32.dll:version=0x3004,port=" + port +
                    ",client=" + options.clientName;
        DWORD session = 1;
        ProcessIdToSessionId(GetCurrentProcessId(), &session);
        const std::u16string key = u"Volatile Environment\\" + platform::W(std::to_string(session));
        HKEY handle = nullptr;
        const DWORD on = 1;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr) !=
                ERROR_SUCCESS ||
            RegSetValueExW(handle, u"SISActive", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof(on)) !=
                ERROR_SUCCESS) {
            if (handle != nullptr) RegCloseKey(handle);
            return false;
        }
        RegCloseKey(handle);
    }
    return libraries.empty() || setenv("ORV_OUTSIDE_LIBRARIES", libraries.c_str(), 1) == 0;
}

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

// The bytes the driver wrote on the channel since the last call; the host forgets all writes.
std::string TakeWrites(vchost::CVcHost& host, const char* channel)
{
    std::string bytes;
    const USHORT number = host.channelNumbers[channel];
    for (const auto& write : host.writes) {
        if (write.channel == number) bytes += write.bytes;
    }
    host.writes.clear();
    return bytes;
}

// Each request on 'ZURERAV', answered once the driver stays quiet after its first reply bytes.
void Requests(vchost::CVcHost& host, const std::vector<std::string>& requests)
{
    for (const std::string& request : requests) {
        host.writes.clear();
        std::string reply;
        if (host.Arrive(kRequestChannel, request)) {
            int quiet = 0;
            for (int i = 0; i < 2000 && quiet < 20; ++i) {
                host.Poll();
                const std::string more = TakeWrites(host, kRequestChannel);
                reply += more;
                quiet = more.empty() && !reply.empty() ? quiet + 1 : 0;
                Sleep(1);
            }
        }
        std::printf("reply %s\n", ToHex(reply).c_str());
        std::fflush(stdout);
    }
}

int Relay(vchost::CVcHost& host, SOCKET server)
{
    unsigned long nonBlocking = 1;
    ioctlsocket(server, static_cast<long>(FIONBIO), &nonBlocking);
    host.Arrive(kPrintChannel, std::string(1, '\x01'));
    std::string piece(kPieceSize, '\0');
    for (;;) {
        bool idle = true;
        const int n = recv(server, piece.data() + 1, kPieceSize - 1, 0);
        if (n == 0 || (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK)) break;
        if (n > 0) {
            piece[0] = '\x03';
            host.Arrive(kPrintChannel, piece.substr(0, static_cast<std::size_t>(n) + 1));
            idle = false;
        }
        host.Poll();
        const std::string answers = TakeWrites(host, kPrintChannel);
        if (!answers.empty()) {
            if (!SendAll(server, answers)) return 3;
            idle = false;
        }
        if (idle) Sleep(5);
    }
    host.Arrive(kPrintChannel, std::string(1, '\x02'));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!Parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: vchost --relay PORT [--route tcp|dll|dll-multi|nested] [--print-port N]\n"
                     "              [--client-name NAME] [--request HEX]... [--refuse-room N] DRIVER\n");
        return 1;
    }
    if (!ChooseRoute(options)) {
        std::fprintf(stderr, "vchost: cannot set up the route %s\n", options.route.c_str());
        return 2;
    }
    std::unique_ptr<vchost::CVcHost> host(vchost::CVcHost::FromLibrary(platform::W(options.driver)));
    if (!host) {
        std::fprintf(stderr, "vchost: cannot load %s\n", options.driver.c_str());
        return 2;
    }
    host->refuseRoom = options.refuseRoom;
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET const listener = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(options.port));
    int length = sizeof(address);
    if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::fprintf(stderr, "vchost: cannot listen on port %d\n", options.port);
        return 3;
    }
    if (const int rc = host->Open(); rc != 0) {
        std::fprintf(stderr, "vchost: the driver did not open (%d)\n", rc);
        return 2;
    }
    std::printf("%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
    std::fflush(stdout);
    Requests(*host, options.requests);
    SOCKET const server = accept(listener, nullptr, nullptr);
    closesocket(listener);
    if (server == INVALID_SOCKET) return 3;
    const int result = Relay(*host, server);
    closesocket(server);
    host->Close();
    WSACleanup();
    return result;
}
