// The protocol engine over any connection: one accepted connection per input on a transport in
// memory, fed the input as the peer's bytes in pieces of a chosen size through the transport's own
// receive handling, then closed by the peer, with the messages it posted to its thread dispatched.
// The run-time core (the running configuration, a printer list over a driver and a printer) is made
// once; only the connection is made per input, and a properties request is answered before the next
// piece comes, as a peer waits for it. Input: a piece size code (pieces of (code + 1) * 8
// bytes, 255: the whole stream in one piece), a flags byte (bit 0: the peer is an administrator of
// this computer), then the stream.
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/Spooler.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/printjobs/ProtoTestSupport.h"

namespace {

// The main window as the protocol sees it: every box answered at once with its default.
class QuietWindow : public CMainWindowServices {
public:
    int QVMessageBox(LPCWSTR, LPCWSTR, UINT, int defaultResult, BOOL) override { return defaultResult; }
    int GetConnectionState() const override { return 0; }
    BOOL SetStatus(int, LPCWSTR, LPCWSTR) override { return TRUE; }
};

prototest::TestCore& Core()
{
    // Never destroyed: the engine's detached threads may still reach it while the process exits.
    static prototest::TestCore* core = [] {
        fuzzsupport::StateDirectory();
        namespace spooler = platform::spooler;
        spooler::AddDriver(spooler::ExampleProfile(u"Example Laser"));
        spooler::PrinterSettings printer;
        printer.name = u"Office";
        printer.driver = u"Example Laser";
        spooler::AddPrinter(printer);
        static QuietWindow window;
        SetMainWindowServices(&window);
        auto* made = new prototest::TestCore();
        // The printer's driver is on the blocked list, so its properties answer empty as a service
        // configured so answers them: gathering them from the driver reads this computer, not the
        // peer, takes a good part of a second under the sanitizers and is the printer tests' part.
        made->Config().m_BlockProperties.AddTail(u"Example Laser");
        made->StartPrinterList();
        return made;
    }();
    return *core;
}

void DispatchPosted()
{
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
}

// A peer waits for the answer to its properties request before it goes on; closing at once would
// leave the request's thread working for no one, and the threads of many inputs would pile up. The
// bound only keeps a request that never answers from holding the run (the fuzzer's own time-out
// reports it first).
void AwaitAnswer(CProto& proto)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (proto.IsAnswerPending() && std::chrono::steady_clock::now() < giveUp) {
        DispatchPosted();
        if (proto.IsAnswerPending()) Sleep(0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Core();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    prototest::TestCore& core = Core();
    const std::size_t piece = data[0] == 0xFF ? size : (static_cast<std::size_t>(data[0]) + 1) * 8;
    {
        auto transport = std::make_unique<prototest::FakeTransport>(core.Context());
        transport->m_peerIsAdministrator = (data[1] & 1) != 0;
        CProto* proto = transport->GetProto();
        if (proto == nullptr) fuzzsupport::Broken("proto", "a transport without its protocol object");
        proto->InitPeerConn();
        transport->TakeSent();
        for (std::size_t at = 2; at < size; at += piece) {
            const std::size_t take = std::min(piece, size - at);
            transport->Deliver(prototest::Bytes(data + at, data + at + take));
            AwaitAnswer(*proto);
            transport->TakeSent();
            DispatchPosted();
        }
        transport->PeerCloses();
        DispatchPosted();
    }
    DispatchPosted();
    return 0;
}
