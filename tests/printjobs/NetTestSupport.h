// A machine for the print job service's network tests: a fresh state directory with printers in the
// spooler, a run-time core whose configuration the test sets, a thread with a message loop on which the
// listeners and connections live, and peers on plain sockets that speak the print protocol's bytes as
// a print server writes them (built here by hand, never by the code under test).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "classlib/AsyncSocket.h"
#include "platform/Registry.h"
#include "platform/Spooler.h"
#include "platform/System.h"
#include "platform/Window.h"
#include "platform/Winsock.h"
#include "printers/PrinterList.h"
#include "printjobs/core/OrvclntAppImp.h"
#include "printjobs/transport/RecSocket.h"
#include "tests/support/TestStateDir.h"

namespace nettest {

using Bytes = std::vector<BYTE>;

// Only keeps a broken test from hanging; nothing is measured against it.
constexpr ULONGLONG kGiveUpMs = 30000;

// A thread running a message loop; Run executes a function on it and returns its result.
class LoopThread {
public:
    LoopThread()
    {
        std::promise<DWORD> started;
        auto id = started.get_future();
        m_thread = std::thread([this, &started] {
            MSG message{};
            // The queue exists before anyone posts to it.
            PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
            started.set_value(GetCurrentThreadId());
            while (GetMessageW(&message, nullptr, 0, 0) > 0) {
                if (message.hwnd == nullptr && message.message == kRunMessage) {
                    (*reinterpret_cast<std::function<void()>*>(message.lParam))();
                    continue;
                }
                DispatchMessageW(&message);
            }
        });
        m_threadId = id.get();
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;
    ~LoopThread()
    {
        PostThreadMessageW(m_threadId, WM_QUIT, 0, 0);
        m_thread.join();
    }

    template <typename F>
    auto Run(F&& work) -> decltype(work())
    {
        using Result = decltype(work());
        std::packaged_task<Result()> task(std::forward<F>(work));
        auto result = task.get_future();
        std::function<void()> call = [&task] { task(); };
        EXPECT_TRUE(PostThreadMessageW(m_threadId, kRunMessage, 0, reinterpret_cast<LPARAM>(&call)));
        return result.get();
    }

    DWORD ThreadId() const { return m_threadId; }

private:
    static constexpr UINT kRunMessage = WM_APP + 77;
    std::thread m_thread;
    DWORD m_threadId = 0;
};

// The socket address of a numeric IPv4 or IPv6 address and a port; false for anything else.
inline bool MakeAddress(const char16_t* address, UINT port, sockaddr_storage& out, int& length)
{
    out = sockaddr_storage{};
    auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
    if (InetPtonW(AF_INET6, address, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof(v6);
        return true;
    }
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    if (InetPtonW(AF_INET, address, &v4.sin_addr) != 1) return false;
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof(v4);
    return true;
}

// A peer on a plain socket, non-blocking so a broken service cannot hang the test.
class Peer {
public:
    Peer() = default;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    Peer(Peer&& other) noexcept : m_socket(other.m_socket) { other.m_socket = INVALID_SOCKET; }
    ~Peer() { Close(); }

    // A blocking connect to the numeric address, then non-blocking reads and writes.
    bool Connect(const char16_t* address, UINT port)
    {
        sockaddr_storage remote{};
        int length = 0;
        if (!MakeAddress(address, port, remote, length)) return false;
        m_socket = WSASocketW(remote.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
        if (m_socket == INVALID_SOCKET) return false;
        if (connect(m_socket, reinterpret_cast<const sockaddr*>(&remote), length) == SOCKET_ERROR) return false;
        unsigned long on = 1;
        return ioctlsocket(m_socket, static_cast<long>(FIONBIO), &on) != SOCKET_ERROR;
    }

    bool SendAll(const Bytes& bytes)
    {
        std::size_t done = 0;
        const ULONGLONG start = GetTickCount64();
        while (done < bytes.size()) {
            const int sent = send(m_socket, bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
            if (sent > 0) {
                done += static_cast<std::size_t>(sent);
            } else if (WSAGetLastError() != WSAEWOULDBLOCK || GetTickCount64() - start > kGiveUpMs) {
                return false;
            } else {
                Sleep(1);
            }
        }
        return true;
    }

    // Exactly `count` bytes; fewer when the service closed or the bound ran out.
    Bytes Receive(std::size_t count)
    {
        Bytes bytes;
        const ULONGLONG start = GetTickCount64();
        while (bytes.size() < count) {
            BYTE buffer[8192];
            const int want = static_cast<int>(std::min(sizeof(buffer), count - bytes.size()));
            const int got = recv(m_socket, buffer, want, 0);
            if (got > 0) {
                bytes.insert(bytes.end(), buffer, buffer + got);
            } else if (got == 0 || WSAGetLastError() != WSAEWOULDBLOCK || GetTickCount64() - start > kGiveUpMs) {
                break;
            } else {
                Sleep(1);
            }
        }
        return bytes;
    }

    // Whether the service ended the stream (after any bytes still waiting are read).
    bool SeesEndOfStream()
    {
        const ULONGLONG start = GetTickCount64();
        for (;;) {
            BYTE buffer[256];
            const int got = recv(m_socket, buffer, sizeof(buffer), 0);
            if (got == 0) return true;
            if (got < 0 && WSAGetLastError() != WSAEWOULDBLOCK) return true;
            if (GetTickCount64() - start > kGiveUpMs) return false;
            if (got < 0) Sleep(1);
        }
    }

    // Ends the peer's sending; it still reads.
    void EndSending() { shutdown(m_socket, SD_SEND); }

    // Takes over a connected non-blocking socket.
    void Adopt(SOCKET socket)
    {
        Close();
        m_socket = socket;
    }

    void Close()
    {
        if (m_socket != INVALID_SOCKET) closesocket(m_socket);
        m_socket = INVALID_SOCKET;
    }

private:
    SOCKET m_socket = INVALID_SOCKET;
};

inline void PutLe32(Bytes& out, DWORD value)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(value >> (8 * i)));
}

inline DWORD Le32At(const Bytes& bytes, std::size_t at)
{
    return static_cast<DWORD>(bytes[at]) | (static_cast<DWORD>(bytes[at + 1]) << 8) |
           (static_cast<DWORD>(bytes[at + 2]) << 16) | (static_cast<DWORD>(bytes[at + 3]) << 24);
}

inline WORD Le16At(const Bytes& bytes, std::size_t at)
{
    return static_cast<WORD>(bytes[at] | (bytes[at + 1] << 8));
}

// The 36-byte command header a print server sends: the printer ID as NUL-padded decimal text in 20
// bytes, then version, command, length and parameter.
inline Bytes CommandHeader(DWORD command, int printerId = -1, DWORD version = 2, DWORD length = 0, DWORD parameter = 0)
{
    Bytes header(20, 0);
    const std::string id = std::to_string(printerId);
    std::memcpy(header.data(), id.data(), id.size());
    PutLe32(header, version);
    PutLe32(header, command);
    PutLe32(header, length);
    PutLe32(header, parameter);
    return header;
}

// One entry of the UTF-8 printer-ID list as the peer reads it.
struct IdListEntry {
    int id = 0;
    std::string printerClass;
    std::string name;
    std::string driver;
};

struct IdList {
    WORD defaultId = 0;
    std::vector<IdListEntry> entries;
    bool wellFormed = false;
};

// Reads the list header (u32 bytes that follow, u16 count, u16 default ID) and the entries (12-byte ID
// text, 8-byte class, u16 size of the strings, then the NUL-terminated strings) the peer receives.
inline IdList ReadIdList(Peer& peer)
{
    IdList list;
    const Bytes head = peer.Receive(8);
    if (head.size() != 8) return list;
    const DWORD rest = Le32At(head, 0);
    if (rest < 4 || rest > (1u << 24)) return list;
    const Bytes body = peer.Receive(rest - 4);
    if (body.size() != rest - 4) return list;
    const WORD count = Le16At(head, 4);
    list.defaultId = Le16At(head, 6);
    std::size_t at = 0;
    for (WORD i = 0; i < count; ++i) {
        if (at + 22 > body.size()) return list;
        IdListEntry entry;
        entry.id = std::atoi(std::string(reinterpret_cast<const char*>(&body[at]), strnlen(reinterpret_cast<const char*>(&body[at]), 12)).c_str());
        entry.printerClass.assign(reinterpret_cast<const char*>(&body[at + 12]), strnlen(reinterpret_cast<const char*>(&body[at + 12]), 8));
        const WORD size = Le16At(body, at + 20);
        at += 22;
        if (at + size > body.size()) return list;
        std::vector<std::string> strings;
        std::size_t s = at;
        while (s < at + size) {
            const std::size_t n = strnlen(reinterpret_cast<const char*>(&body[s]), at + size - s);
            strings.emplace_back(reinterpret_cast<const char*>(&body[s]), n);
            s += n + 1;
        }
        if (strings.size() >= 2) {
            entry.name = strings[0];
            entry.driver = strings[1];
        }
        list.entries.push_back(entry);
        at += size;
    }
    list.wellFormed = at == body.size();
    return list;
}

// A port free on the IPv4 and the IPv6 loopback at the moment of asking.
inline UINT FreePort()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        const SOCKET probe = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof(local);
        bind(probe, reinterpret_cast<const sockaddr*>(&local), sizeof(local));
        getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length);
        const UINT port = ntohs(local.sin_port);
        closesocket(probe);
        const SOCKET v6 = WSASocketW(AF_INET6, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
        sockaddr_in6 any6{};
        any6.sin6_family = AF_INET6;
        any6.sin6_port = htons(static_cast<uint16_t>(port));
        any6.sin6_addr = in6addr_loopback;
        const bool free6 = bind(v6, reinterpret_cast<const sockaddr*>(&any6), sizeof(any6)) != SOCKET_ERROR;
        closesocket(v6);
        if (port > 0 && port < 65535 && free6) return port;
    }
    return 0;
}

inline constexpr const char16_t* kClientKey = u"SOFTWARE\\Orvalis\\Client";
inline const std::u16string kDriver = u"Example Laser";

// The machine: a driver and printers in the spooler, the client key, a run-time core with its running
// configuration on a free port, and the loop thread. The core's listeners and connections are made,
// used and destroyed on the loop thread only.
class NetTest : public testsupport::StateDirTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(AfxSocketInit());
        ASSERT_EQ(platform::spooler::AddDriver(platform::spooler::ExampleProfile(kDriver)), ERROR_SUCCESS);
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kClientKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        m_core = std::make_unique<COrvclntAppImp>();
        ASSERT_NE(m_core->CreateConfiguration(), nullptr);
        m_port = FreePort();
        ASSERT_NE(m_port, 0u);
        Config().m_nPort = m_port;
        m_loop = std::make_unique<LoopThread>();
    }

    void TearDown() override
    {
        if (m_loop) m_loop->Run([this] { m_core->DestroySockDaemons(); });
        m_loop.reset();
        m_core.reset();
    }

    static void AddPrinter(const std::u16string& name)
    {
        platform::spooler::PrinterSettings s;
        s.name = name;
        s.driver = kDriver;
        ASSERT_EQ(platform::spooler::AddPrinter(s), ERROR_SUCCESS);
    }

    CFullConfiguration& Config() { return *m_core->GetConfig(); }
    COrvclntAppImp& Core() { return *m_core; }
    LoopThread& Loop() { return *m_loop; }

    // The listeners the core makes for the configuration, started on the loop thread.
    BOOL StartListeners(BOOL showErrors = FALSE)
    {
        return Loop().Run([this, showErrors] { return m_core->CreateSockDaemons() && m_core->RestartAllListeners(showErrors); });
    }

    int Connections() { return Loop().Run([this] { return m_core->GetConnectionCount(); }); }

    // Runs the periodic pass until the core holds `count` connections; false when the bound ran out.
    bool PassUntilConnections(int count)
    {
        const ULONGLONG start = GetTickCount64();
        for (;;) {
            if (Loop().Run([this] {
                    m_core->TrashAndReconnect();
                    return m_core->GetConnectionCount();
                }) == count) {
                return true;
            }
            if (GetTickCount64() - start > kGiveUpMs) return false;
            Sleep(2);
        }
    }

    // Two printers offered to servers, the printer list, and a started listener on the IPv4
    // loopback; the names and IDs the list holds, as a server should hear them.
    std::map<std::string, int> StartWithPrinters()
    {
        std::map<std::string, int> printers;
        AddPrinter(u"Office Laser");
        AddPrinter(u"Second Floor");
        // New printers are offered to servers only with this state on.
        Config().m_nDefPrintState = 1;
        EXPECT_TRUE(Core().CreatePrinterList());
        Config().m_BoundIPs.AddTail(CString(u"127.0.0.1"));
        EXPECT_TRUE(StartListeners());
        CPrinterList* list = Core().GetConnectionContext().Printers();
        if (list == nullptr) return printers;
        CPrinterListIterator it(*list);
        CPrinterInfoHolder record;
        while (it.Next(record)) printers[record->m_strName.Utf8()] = record->m_nPrinterID;
        return printers;
    }

    std::unique_ptr<COrvclntAppImp> m_core;
    std::unique_ptr<LoopThread> m_loop;
    UINT m_port = 0;
};

// A service with two printers offered on a started IPv4 loopback listener.
class PrintServiceTest : public NetTest {
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        m_expected = StartWithPrinters();
        ASSERT_EQ(m_expected.size(), 2u);
    }

    // A print server's exchange after the start byte: the UTF-8 printer-ID list (command 2) is
    // acknowledged and names exactly the printers of the list, each with its driver.
    void AskForTheList(Peer& peer)
    {
        ASSERT_TRUE(peer.SendAll(CommandHeader(2)));
        ASSERT_EQ(peer.Receive(1), Bytes{1}) << "the command's acknowledgement";
        const IdList list = ReadIdList(peer);
        ASSERT_TRUE(list.wellFormed);
        std::map<std::string, int> heard;
        for (const auto& entry : list.entries) {
            heard[entry.name] = entry.id;
            EXPECT_EQ(entry.driver, "Example Laser");
        }
        EXPECT_EQ(heard, m_expected);
    }

    std::map<std::string, int> m_expected;
};

}  // namespace nettest
