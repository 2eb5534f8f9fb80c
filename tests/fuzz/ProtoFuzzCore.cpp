#include "tests/fuzz/ProtoFuzzCore.h"

#include <chrono>

#include "platform/Spooler.h"
#include "tests/fuzz/FuzzSupport.h"

namespace fuzzsupport {

namespace {

class QuietWindow : public CMainWindowServices {
public:
    int QVMessageBox(LPCWSTR, LPCWSTR, UINT, int defaultResult, BOOL) override { return defaultResult; }
    int GetConnectionState() const override { return 0; }
    BOOL SetStatus(int, LPCWSTR, LPCWSTR) override { return TRUE; }
};

}  // namespace

prototest::TestCore& ProtoFuzzCore::Get()
{
    static prototest::TestCore* core = [] {
        StateDirectory();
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

std::unique_ptr<prototest::FakeTransport> ProtoFuzzCore::Accept(bool peerIsAdministrator, const char* target)
{
    auto transport = std::make_unique<prototest::FakeTransport>(Get().Context());
    transport->m_peerIsAdministrator = peerIsAdministrator;
    CProto* proto = transport->GetProto();
    if (proto == nullptr) Broken(target, "a transport without its protocol object");
    proto->InitPeerConn();
    transport->TakeSent();
    return transport;
}

void ProtoFuzzCore::DispatchPosted()
{
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
}

void ProtoFuzzCore::AwaitAnswer(CProto& proto)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (proto.IsAnswerPending() && std::chrono::steady_clock::now() < giveUp) {
        DispatchPosted();
        if (proto.IsAnswerPending()) Sleep(0);
    }
}

}  // namespace fuzzsupport
