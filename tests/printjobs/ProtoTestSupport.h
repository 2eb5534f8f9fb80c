// A connection for the protocol object's tests: a transport double that records what the protocol
// sends and hands it queued pieces through the transport's own receive handling, a run-time core with
// a running configuration the test sets, and a main window that records the connection state and the
// message boxes (and can hold a box open until the test answers it).
//
// Expected bytes are written out from the protocol's documented layout here, never taken from the
// code under test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/services/AppServices.h"
#include "foundation/config/Config.h"
#include "platform/Error.h"
#include "platform/MessageBox.h"
#include "platform/System.h"
#include "platform/Window.h"
#include "platform/Winsock.h"
#include "printers/PrinterList.h"
#include "printjobs/transport/CommunicationSocketAsync.h"
#include "printjobs/protocol/Proto.h"
#include "printjobs/core/ConnectionContext.h"
#include "printjobs/core/VuVoveHandler.h"
#include "tests/support/TestStateDir.h"

namespace prototest {

using Bytes = std::vector<BYTE>;

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline Bytes Ascii(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

inline Bytes Le16(WORD value)
{
    return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8)};
}

inline Bytes Le32(DWORD value)
{
    return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
            static_cast<BYTE>(value >> 24)};
}

inline Bytes Utf16Le(std::u16string_view text)
{
    Bytes out;
    for (char16_t ch : text) {
        out.push_back(static_cast<BYTE>(ch & 0xFF));
        out.push_back(static_cast<BYTE>(ch >> 8));
    }
    return out;
}

inline Bytes Zeros(std::size_t count)
{
    return Bytes(count, 0);
}

// The 36-byte command header: 20 bytes printer ID text (NUL-padded), then four u32: version, command,
// Length (version 1: OrigLength), parameter (version 1: CompLength).
inline Bytes CommandHeader(std::string_view printerId, DWORD version, DWORD command, DWORD length = 0,
                           DWORD parameter = 0)
{
    Bytes id = Ascii(printerId);
    id.resize(20, 0);
    return Concat({id, Le32(version), Le32(command), Le32(length), Le32(parameter)});
}

// A job header: u16 length, u16 flags, then u16 offsets of user, document, client, domain (and, for
// the second form, of the UTF-8 user and document), then the strings.
struct JobHeaderSpec {
    WORD flags = 0;
    std::string user = "alice";
    std::string document = "report.doc";
    bool v2 = false;
    std::string utf8User;
    std::string utf8Document;
};

inline Bytes JobHeader(const JobHeaderSpec& spec)
{
    const std::size_t fixed = spec.v2 ? 16 : 12;
    Bytes strings;
    auto place = [&](const std::string& text) -> WORD {
        const WORD offset = static_cast<WORD>(fixed + strings.size());
        strings.insert(strings.end(), text.begin(), text.end());
        strings.push_back(0);
        return offset;
    };
    const WORD user = place(spec.user);
    const WORD document = place(spec.document);
    WORD utf8User = 0;
    WORD utf8Document = 0;
    if (spec.v2) {
        utf8User = place(spec.utf8User);
        utf8Document = place(spec.utf8Document);
    }
    const WORD length = static_cast<WORD>(fixed + strings.size());
    Bytes out = Concat({Le16(length), Le16(spec.flags), Le16(user), Le16(document), Le16(0), Le16(0)});
    if (spec.v2) out = Concat({out, Le16(utf8User), Le16(utf8Document)});
    return Concat({out, strings});
}

// A packet header: u16 sequence number, u32 compressed size, u32 original size.
inline Bytes PacketHeader(WORD sequence, DWORD compressed, DWORD original)
{
    return Concat({Le16(sequence), Le32(compressed), Le32(original)});
}

// The main window as the protocol sees it.
class RecordingWindow : public CMainWindowServices {
public:
    struct Box {
        std::u16string text;
        UINT type = 0;
    };

    RecordingWindow() { SetMainWindowServices(this); }
    // Answers a box still open and waits until its thread has left, so no thread is inside the window
    // when it goes.
    ~RecordingWindow() override
    {
        SetMainWindowServices(nullptr);
        std::unique_lock<std::mutex> hold(m_lock);
        if (m_answer == 0) m_answer = IDOK;
        m_changed.notify_all();
        m_changed.wait(hold, [this] { return m_inside == 0; });
    }

    int QVMessageBox(LPCWSTR text, LPCWSTR caption, UINT type, int defaultResult, BOOL report) override
    {
        std::unique_lock<std::mutex> hold(m_lock);
        m_boxes.push_back({text != nullptr ? std::u16string(text) : std::u16string(), type});
        m_changed.notify_all();
        if (!m_holdBoxes) return defaultResult;
        ++m_inside;
        m_changed.wait(hold, [this] { return m_answer != 0; });
        --m_inside;
        m_changed.notify_all();
        return m_answer;
    }
    int GetConnectionState() const override { return 0; }
    BOOL SetStatus(int indicator, LPCWSTR stateText, LPCWSTR connectionText) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_status.push_back({indicator, stateText != nullptr ? std::u16string(stateText) : std::u16string()});
        m_connectionTexts.push_back(connectionText != nullptr ? std::u16string(connectionText) : std::u16string());
        return TRUE;
    }

    // Boxes stay open until Release answers them.
    void HoldBoxes() { m_holdBoxes = true; }
    void Release(int answer)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_answer = answer;
        m_changed.notify_all();
    }
    // Waits until a box has been shown (the box's thread is running).
    bool WaitForBox(std::size_t count = 1)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, std::chrono::seconds(20), [&] { return m_boxes.size() >= count; });
    }
    std::vector<Box> Boxes()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_boxes;
    }
    std::vector<std::pair<int, std::u16string>> Status()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_status;
    }
    // The connection text of each status, in the same order.
    std::vector<std::u16string> ConnectionTexts()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_connectionTexts;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_holdBoxes = false;
    int m_answer = 0;
    int m_inside = 0;
    std::vector<Box> m_boxes;
    std::vector<std::pair<int, std::u16string>> m_status;
    std::vector<std::u16string> m_connectionTexts;
};

// A run-time core: the process's modes, a running configuration the test sets (never loaded from the
// registry), the preview loader, a printer list when the test makes one, and the core's services
// for protocol objects, counted. The archive helpers lend the running configuration of the test's
// core while it lives (Current).
class TestCore : public CRunModes, public CConnectionCore {
public:
    TestCore()
    {
        Adopt(std::make_unique<CFullConfiguration>(FALSE));
        m_context.SetPreviewLoader(&m_preview);
        m_context.SetCore(this);
        s_current = this;
    }
    ~TestCore() override
    {
        if (s_current == this) s_current = nullptr;
        m_context.SetPrinterList(nullptr);
        m_pConfig->SetPrinterList(nullptr, nullptr);
        m_list.reset();
        m_context.SetConfiguration(&m_csConfig, nullptr);
        m_pConfig.reset();
    }
    // What the test's connections are made with.
    CConnectionContext& Context() { return m_context; }
    CFullConfiguration& Config() { return *m_pConfig; }
    CFullConfiguration* GetConfig() const { return m_pConfig.get(); }
    CPreviewLoader& GetPreviewLoader() { return m_preview; }
    static TestCore* Current() { return s_current; }
    // The list StartPrinterList built, or none.
    CPrinterList* Printers() const { return m_list.get(); }
    void CreateNewConnectionIfPossible(BOOL inUse) override { m_newConnectionRequests.push_back(inUse); }

    CVuVove& Preview() { return m_preview; }
    // A printer list built from the spooler, as the core builds it at start.
    CPrinterList& StartPrinterList()
    {
        CPrinterListEnvironment environment;
        environment.ConfigLock = &m_csConfig;
        environment.Config = m_pConfig.get();
        environment.Modes = this;
        environment.Preview = &m_preview;
        m_list = std::make_unique<CPrinterList>(environment);
        EXPECT_TRUE(m_list->Initialize(nullptr, FALSE)) << "initialising the printer list";
        // Only the configuration archive reaches this list from the running configuration.
        m_pConfig->SetPrinterList(nullptr, m_list.get());
        m_context.SetPrinterList(m_list.get());
        return *m_list;
    }

    std::vector<BOOL> m_newConnectionRequests;
    CCriticalSection m_csConfig;

protected:
    // Makes the configuration the running one, as the service's core does with its own.
    void Adopt(std::unique_ptr<CFullConfiguration> config)
    {
        m_pConfig = std::move(config);
        m_pConfig->SetRunning(true);
        m_pConfig->SetRunModes(this);
        m_pConfig->SetPreviewLoader(&m_preview);
        m_context.SetConfiguration(&m_csConfig, m_pConfig.get());
    }
    std::unique_ptr<CFullConfiguration> m_pConfig;

private:
    CVuVove m_preview;
    std::unique_ptr<CPrinterList> m_list;
    CConnectionContext m_context;
    static inline TestCore* s_current = nullptr;
};

// The transport: what the protocol sends is recorded; queued pieces reach it through the transport's
// receive handling, one read at a time, as the socket's notifications deliver them.
class FakeTransport : public CommunicationSocketAsync {
public:
    explicit FakeTransport(CConnectionContext& context) : CommunicationSocketAsync(context) {}
    int Send(const void* bytes, int length) override
    {
        if (m_refuseSend) {
            SetLastError(WSAECONNRESET);
            return SOCKET_ERROR;
        }
        m_sent.insert(m_sent.end(), static_cast<const BYTE*>(bytes), static_cast<const BYTE*>(bytes) + length);
        ++m_sendCalls;
        return length;
    }
    int Receive(void* buffer, int length, int flags) override
    {
        if (m_incoming.empty()) {
            SetLastError(WSAEWOULDBLOCK);
            return SOCKET_ERROR;
        }
        Bytes& front = m_incoming.front();
        if (front.empty()) {
            m_incoming.pop_front();
            return 0;  // the peer closed
        }
        const std::size_t take = std::min(front.size(), static_cast<std::size_t>(length));
        std::memcpy(buffer, front.data(), take);
        front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(take));
        if (front.empty()) m_incoming.pop_front();
        return static_cast<int>(take);
    }
    BOOL GetPeerName(CString& address, UINT& port) override
    {
        address = m_peer;
        port = 49152;
        return TRUE;
    }
    BOOL IsPeerAdministrator() override { return m_peerIsAdministrator ? TRUE : FALSE; }
    void Close() override { ++m_closes; }
    BOOL Create(UINT, int, long, LPCWSTR) override { return TRUE; }
    BOOL ShutDown(int) override { return TRUE; }
    BOOL Connect(LPCWSTR, UINT, LPCWSTR) override { return FALSE; }
    void AsyncClose() override { ++m_asyncCloses; }

    // One piece as one socket read delivers it (pieces above the transport's read size come in reads).
    void Deliver(const Bytes& piece)
    {
        if (piece.empty()) return;
        m_incoming.push_back(piece);
        while (!m_incoming.empty()) HandleOnReceive(0);
    }
    // The peer's end of stream.
    void PeerCloses()
    {
        m_incoming.push_back(Bytes());
        HandleOnReceive(0);
    }

    Bytes TakeSent()
    {
        Bytes sent;
        sent.swap(m_sent);
        return sent;
    }

    Bytes m_sent;
    int m_sendCalls = 0;  // each a segment of its own on a connection without delay
    bool m_refuseSend = false;
    CString m_peer = u"192.0.2.7";
    // What the kernel would say of the process at the other end of a loopback connection.
    bool m_peerIsAdministrator = true;
    int m_closes = 0;
    int m_asyncCloses = 0;

private:
    std::deque<Bytes> m_incoming;
};

// Runs the calling thread's messages until the condition holds (answers posted back to the
// connection's thread arrive this way). The bound only keeps a broken test from hanging.
inline bool PumpUntil(const std::function<bool()>& done)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        MSG message{};
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        if (done()) return true;
        if (std::chrono::steady_clock::now() > giveUp) return false;
        Sleep(1);
    }
}

// Waits for the next message of the calling thread and dispatches it.
inline bool DispatchNextMessage()
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    MSG message{};
    while (!PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        Sleep(1);
    }
    DispatchMessageW(&message);
    return true;
}

// A connection accepted on a listener: its protocol object has sent the start byte, which the
// fixture takes away, and waits for the first header.
class ProtoTest : public testsupport::StateDirTest {
protected:
    void SetUp() override
    {
        m_core = std::make_unique<TestCore>();
        m_transport = std::make_unique<FakeTransport>(m_core->Context());
        ASSERT_NE(m_transport->GetProto(), nullptr);
    }
    void TearDown() override
    {
        m_transport.reset();
        m_window.reset();
        m_core.reset();
    }

    void Accept()
    {
        ASSERT_EQ(Proto().InitPeerConn(), 0);
        ASSERT_EQ(m_transport->TakeSent(), Bytes{0}) << "the start byte";
    }

    CProto& Proto() { return *m_transport->GetProto(); }
    CFullConfiguration& Config() { return m_core->Config(); }
    RecordingWindow& Window()
    {
        if (!m_window) m_window = std::make_unique<RecordingWindow>();
        return *m_window;
    }
    void Deliver(const Bytes& piece) { m_transport->Deliver(piece); }
    Bytes Sent() { return m_transport->TakeSent(); }

    std::unique_ptr<TestCore> m_core;
    std::unique_ptr<RecordingWindow> m_window;
    std::unique_ptr<FakeTransport> m_transport;
};

}  // namespace prototest
