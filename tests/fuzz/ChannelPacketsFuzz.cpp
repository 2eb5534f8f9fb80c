// The virtual channel driver's arrivals over any bytes: loaded and opened once under the test host
// with both channels (a nested session) and fake streams behind them, then fed pieces on either
// channel and polled, with stream answers for the poll to send to the server. Input: pieces of a
// control byte (bit 0: the request channel instead of the print channel; bit 1: the bytes are the
// stream's next read answer instead of an arrival; bit 2: poll afterwards), a length byte and that
// many bytes.
#include <cstdint>
#include <string>

#include "platform/Module.h"
#include "platform/Registry.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/vcclient/DriverTestSupport.h"
#include "tools/vchost/VcHost.h"
#include "vcclient/ClientStreamSelect.h"
#include "vcclient/OrvClntVD.h"

using namespace Orvalis::VirtualChannel;

namespace {

BOOL WtsQueryRemote(HANDLE, DWORD, DWORD, LPWSTR* buffer, DWORD* bytes)
{
    static char16_t name[] = u"THIN02";
    *buffer = name;
    *bytes = sizeof(name);
    return TRUE;
}
void FreeNothing(void*) {}

struct Session {
    vctest::StreamRecord records[2];
    vctest::FakeStream* streams[2] = {nullptr, nullptr};
    vchost::CVcHost host{&Orvalis::VirtualChannel::Load};
};

Session& Open()
{
    static Session* session = [] {
        fuzzsupport::StateDirectory();
        auto* s = new Session();
        CClientStreamMakers& makers = ClientStreamMakers();
        makers = CClientStreamMakers{};
        makers.loopback = [s] { return s->streams[0] = new vctest::FakeStream(s->records[0]); };
        makers.sessionChannel = [s](HMODULE) { return s->streams[0] = new vctest::FakeStream(s->records[0]); };
        makers.sessionRequests = [s](HMODULE) { return s->streams[1] = new vctest::FakeStream(s->records[1]); };
        HKEY key = nullptr;
        const DWORD on = 1;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Orvalis\\QVClnICA", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr) != ERROR_SUCCESS ||
            RegSetValueExW(key, u"SISActive", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on) != ERROR_SUCCESS) {
            fuzzsupport::Broken("channel_packets", "the nested session switch cannot be set");
        }
        RegCloseKey(key);
        platform::modules::RegisterFakeModule(u"WTSAPI32.dll",
                                              {{"WTSQuerySessionInformationW", platform::modules::Proc(&WtsQueryRemote)},
                                               {"WTSFreeMemory", platform::modules::Proc(&FreeNothing)}});
        if (s->host.Open() != 0 || s->streams[0] == nullptr || s->streams[1] == nullptr) {
            fuzzsupport::Broken("channel_packets", "the driver does not open both channels");
        }
        return s;
    }();
    return *session;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Open();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Session& s = Open();
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::uint8_t control = data[at];
        const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
        const std::string bytes(reinterpret_cast<const char*>(data + at + 2), length);
        at += 2 + length;
        const int channel = control & 1;
        if ((control & 2) != 0) {
            if (s.streams[channel] != nullptr) s.streams[channel]->reads.push_back({0, bytes});
        } else {
            s.host.Arrive(channel == 0 ? "VEVEZER" : "ZURERAV", bytes);
        }
        if ((control & 4) != 0) s.host.Poll();
    }
    // Every input starts from a closed print connection with nothing queued.
    s.host.Arrive("VEVEZER", std::string(1, static_cast<char>(COMM_CLOSE)));
    for (int i = 0; i < 2; ++i) {
        if (s.streams[i] != nullptr) s.streams[i]->reads.clear();
        s.records[i].calls.clear();
        s.records[i].written.clear();
    }
    s.host.writes.clear();
    s.host.reserved.clear();
    return 0;
}
