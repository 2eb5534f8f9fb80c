/*
 * Covers the loopback stream, the choice between stream types and the switch for nested sessions.
 * The loopback tests talk to a real listener in the test process, whose port reaches the stream
 * through the registry. The choice is tested twice: with recording fakes put into the global
 * ClientStreamMakers, which shows the order of attempts and the ownership, and with the default
 * makers, which shows the concrete types. Registry values, fake modules, makers and the session id
 * are shared state set before the code under test runs, and the fixtures or tests put back those
 * that would outlast them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/Module.h"
#include "platform/Session.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"
#include "tests/vcclient/DriverTestSupport.h"
#include "tests/vcclient/LoopbackPeer.h"
#include "tests/vcclient/VcTestSupport.h"
#include "platform/OutsideLibraries.h"
#include "vcclient/ClientStreamDll.h"
#include "vcclient/ClientStreamExe.h"
#include "vcclient/ClientStreamSelect.h"
#include "vcclient/ClientStreamVc.h"
#include "vcclient/ClientStreamVd.h"

namespace {

using namespace Orvalis::VirtualChannel;
using platform::modules::Proc;
using vctest::FakeStream;
using vctest::SetDword;
using vctest::StreamRecord;

constexpr const char16_t* kClientKey = u"Software\\Orvalis\\Client";
constexpr const char16_t* kDriverKey = u"Software\\Orvalis\\QVClnICA";

// ---- the loopback stream -------------------------------------------------------------------------

struct PortCase {
    const char* what;
    int machineHkcu;   // -1: not set
    int machinePort;   // -1: not set
    int userPort;      // -1: not set
    DWORD expected;
    friend void PrintTo(const PortCase& c, std::ostream* os) { *os << c.what; }
};

// The values are written before the stream is constructed, so the test holds whether the port is
// looked up in the constructor or in GetPort.
class LoopbackPort : public testsupport::StateDirTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(LoopbackPort, ComesFromTheMachineUnlessThePerUserSwitchIsOn)
{
    const PortCase& c = GetParam();
    if (c.machineHkcu >= 0) SetDword(HKEY_LOCAL_MACHINE, kClientKey, u"HKCU", static_cast<DWORD>(c.machineHkcu));
    if (c.machinePort >= 0) SetDword(HKEY_LOCAL_MACHINE, kClientKey, u"Port", static_cast<DWORD>(c.machinePort));
    if (c.userPort >= 0) SetDword(HKEY_CURRENT_USER, kClientKey, u"Port", static_cast<DWORD>(c.userPort));
    CClientStreamExe stream;
    EXPECT_EQ(stream.GetPort(), c.expected);
}

// With the switch on, the per-user 5000 beats the machine's 4100; with it off, the same pair gives
// 4100. A per-user port still counts without the switch when the machine has none, as 4300 shows,
// and 4000 is the default when nothing is set.
INSTANTIATE_TEST_SUITE_P(
    Exe, LoopbackPort,
    ::testing::Values(PortCase{"per-user switch on, port only per user", 1, -1, 5000, 5000},
                      PortCase{"per-user switch on beats the machine port", 1, 4100, 5000, 5000},
                      PortCase{"switch off, machine port", 0, 4100, 5000, 4100},
                      PortCase{"no switch, machine port", -1, 4200, -1, 4200},
                      PortCase{"only a per-user port", -1, -1, 4300, 4300},
                      PortCase{"nothing set", -1, -1, -1, 4000}),
    testsupport::CaseName());

class LoopbackStream : public testsupport::StateDirTest {
protected:
    // Members are built before this body runs, so the peer already has its port although it is
    // declared further down. Tests create their stream afterwards and thereby connect to this
    // listener.
    LoopbackStream() { SetDword(HKEY_LOCAL_MACHINE, kClientKey, u"Port", m_peer.Port()); }

    // A stream that waits only briefly for a program that never shows its window.
    static CClientStreamExe::Timing Short()
    {
        CClientStreamExe::Timing timing;
        timing.connect = 500;
        timing.windowWait = 300;
        timing.reconnect = 300;
        timing.reconnectPause = 50;
        return timing;
    }

    vctest::Capture m_log{0xF, false};
    vctest::Peer m_peer;
};

TEST_F(LoopbackStream, RelaysBytesUnchangedBothWaysOnItsConnection)
{
    CClientStreamExe stream;
    ASSERT_EQ(stream.Init(nullptr), 0u) << m_log.All();
    // Init probes the port with a connection of its own. It has to be accepted first, or the later
    // Accept would return the probe instead of the connection made by Open.
    ASSERT_TRUE(m_peer.Accept());  // the probe's connection
    StreamHandle handle = 0;
    ASSERT_EQ(stream.Open(&handle), 0u) << m_log.All();
    ASSERT_NE(handle, 0u);
    EXPECT_TRUE(stream.FindSocket(handle));
    // Drops the probe's connection so that the next Accept takes the one behind the handle.
    m_peer.Close();
    ASSERT_TRUE(m_peer.Accept());

    // The literal is split because the d and a of "data" are hex digits and would otherwise be
    // read as part of the \xFF escape. The explicit length of 7 (three control bytes and four
    // letters) keeps the embedded zero from ending the string.
    const std::string job("\x0D\x00\xFF" "data", 7);
    ASSERT_EQ(stream.Write(handle, job.data(), static_cast<DWORD>(job.size()), 0), 0u);
    EXPECT_EQ(m_peer.Receive(job.size()), job);

    char buffer[64] = {};
    // Starts at a non-zero value so that the check for 0 proves that Read wrote it, even when
    // returning ERROR_NO_DATA.
    DWORD count = 99;
    EXPECT_EQ(stream.Read(handle, buffer, sizeof(buffer), &count, 100), ERROR_NO_DATA) << "nothing waits yet";
    EXPECT_EQ(count, 0u);
    m_peer.Send(std::string("\x06\x00", 2));
    // The two bytes may not have arrived at the first read, so it is retried up to 200 times with
    // 10 ms pauses, about two seconds plus the time spent in Read. An answer without data is
    // accepted; other codes end the test.
    for (int i = 0; i < 200 && count == 0; ++i) {
        const DWORD code = stream.Read(handle, buffer, sizeof(buffer), &count, 100);
        ASSERT_TRUE(code == 0 || code == ERROR_NO_DATA) << code;
        if (count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(std::string(buffer, 2), std::string("\x06\x00", 2));

    EXPECT_EQ(stream.Close(handle), 0u);
    EXPECT_FALSE(stream.FindSocket(handle));
    EXPECT_EQ(stream.Close(handle), ERROR_INVALID_PARAMETER) << "a closed handle is unknown";
}

// Open is called without Init here and must connect by itself. The refused calls must leave the
// real connection usable, which the final write and receive confirm.
TEST_F(LoopbackStream, UnknownHandlesAreRefusedWithoutTouchingAnySocket)
{
    CClientStreamExe stream;
    StreamHandle handle = 0;
    ASSERT_EQ(stream.Open(&handle), 0u) << m_log.All();
    ASSERT_TRUE(m_peer.Accept());
    int local = 0;
    // The address of a local variable serves as a handle that is non-zero but was not returned by
    // Open.
    const auto stranger = reinterpret_cast<StreamHandle>(&local);
    char buffer[4];
    DWORD count = 0;
    EXPECT_EQ(stream.Read(stranger, buffer, sizeof(buffer), &count, 100), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(stream.Write(0, "x", 1, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(stream.Close(stranger), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(stream.Open(nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(stream.FindSocket(handle)) << "the real connection stays";
    EXPECT_EQ(stream.Write(handle, "x", 1, 0), 0u);
    EXPECT_EQ(m_peer.Receive(1), "x");
}

// A closed connection reads as success with a count of 0, whereas an open one with nothing waiting
// gives ERROR_NO_DATA; callers can tell the two apart by the code. The count starts at 5 to show
// that it is overwritten.
TEST_F(LoopbackStream, APeerThatClosedReadsAsNothing)
{
    CClientStreamExe stream;
    StreamHandle handle = 0;
    ASSERT_EQ(stream.Open(&handle), 0u) << m_log.All();
    ASSERT_TRUE(m_peer.Accept());
    m_peer.Close();
    char buffer[8];
    DWORD count = 5;
    EXPECT_EQ(stream.Read(handle, buffer, sizeof(buffer), &count, 1000), 0u);
    EXPECT_EQ(count, 0u);
}

// The registry still names the peer's port, but nothing listens there, so Init goes on to start
// the program. No module is passed and no program is installed, so the start itself fails, and
// that error is returned rather than the timeout of the next test.
TEST_F(LoopbackStream, NobodyListeningAndNoProgramFailsWithTheStartError)
{
    m_peer.StopListening();
    CClientStreamExe stream(Short());
    const DWORD result = stream.Init(nullptr);
    EXPECT_NE(result, 0u);
    EXPECT_NE(result, ERROR_TIMEOUT) << "the program could not even start";
    EXPECT_TRUE(m_log.Has("CreateProcess failed with error ")) << m_log.All();
}

TEST_F(LoopbackStream, AProgramThatShowsNoWindowTimesOutWith1460)
{
    m_peer.StopListening();
    // The print client program beside the driver module: a stand-in that runs but opens no window.
    const std::string dir = m_state.Path() + "/client";
    std::filesystem::create_directories(dir);
    // The same stub is copied under two names: one is the program Init starts, the other the file
    // of the driver module. Init finds the program in the directory of the module handle it is
    // given.
    std::filesystem::copy_file(VC_PROGRAM_STUB, dir + "/Orvclnt32.exe");
    std::filesystem::copy_file(VC_PROGRAM_STUB, dir + "/QVClnICA.so");
    // Ties the driver's module name to the copied file; the handle from LoadLibraryW is then what
    // leads Init to the directory.
    platform::modules::RegisterFakeModule(u"QVClnICA.dll", {}, platform::W(dir + "/QVClnICA.so"));
    HMODULE driver = LoadLibraryW(platform::W(dir + "/QVClnICA.so").c_str());
    ASSERT_NE(driver, nullptr);
    CClientStreamExe stream(Short());
    EXPECT_EQ(stream.Init(driver), ERROR_TIMEOUT) << m_log.All();
    EXPECT_TRUE(m_log.Has("Timeout occurred while waiting for .glydex Client")) << m_log.All();
    // The registration is not bound to the fixture, so the test undoes it for those that follow.
    FreeLibrary(driver);
    platform::modules::UnregisterFakeModule(u"QVClnICA.dll");
}

// ---- the choice of streams ----------------------------------------------------------------------

BOOL WtsQueryRemote(HANDLE, DWORD, DWORD, LPWSTR* buffer, DWORD* bytes)
{
    // Static, because the pointer is handed to the caller and has to stay valid after the return.
    // The size reported covers the terminating zero too.
    static char16_t name[] = u"THIN01";
    *buffer = name;
    *bytes = sizeof(name);
    return TRUE;
}
// Succeeds with no name at all, which is how the choice tests represent the local console: the
// query works, but there is no client.
BOOL WtsQueryLocal(HANDLE, DWORD, DWORD, LPWSTR* buffer, DWORD* bytes)
{
    *buffer = nullptr;
    *bytes = 0;
    return TRUE;
}
// The name above is static storage and must not really be freed.
void FreeNothing(void*) {}

// The inputs are the switch, the kind of session and which routes initialise; the last three
// fields are the expected slots and result.
struct ChoiceCase {
    const char* what;
    bool sisEnabled;
    bool remote;
    bool libraryInits;
    bool loopbackInits;
    const char* index0;  // "vc", "dll", "exe" or ""
    // Whether the second slot is filled. The nested-session route is the one that needs both
    // slots.
    bool index1;
    bool result;
    friend void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.what; }
};

// Replaces the global makers with ones returning FakeStream objects, each tied to a StreamRecord
// in the fixture. The records outlive the streams, so calls and deletions can still be counted
// after the slots are reset.
class StreamChoice : public testsupport::StateDirTest, public ::testing::WithParamInterface<ChoiceCase> {
protected:
    StreamChoice() : m_saved(ClientStreamMakers()) {}
    // The installed makers capture this fixture, so they have to be replaced before it goes away.
    // The module is unregistered here for the tests that set it up.
    ~StreamChoice() override
    {
        ClientStreamMakers() = m_saved;
        platform::modules::UnregisterFakeModule(u"WTSAPI32.dll");
    }

    // A non-zero init code, 126 for the library and 1460 for the loopback, makes that route
    // unusable. The nested-session fakes take no code because they are not initialised during the
    // choice.
    void Install(bool libraryInits, bool loopbackInits)
    {
        CClientStreamMakers& makers = ClientStreamMakers();
        makers.sessionChannel = [this](HMODULE) { return new FakeStream(m_vc); };
        makers.sessionRequests = [this](HMODULE) { return new FakeStream(m_vd); };
        makers.library = [this, libraryInits] { return new FakeStream(m_dll, libraryInits ? 0 : 126); };
        makers.loopback = [this, loopbackInits] { return new FakeStream(m_exe, loopbackInits ? 0 : 1460); };
    }

    vctest::Capture m_log{0xF, false};
    CClientStreamMakers m_saved;
    StreamRecord m_vc, m_vd, m_dll, m_exe;
};

TEST_P(StreamChoice, FollowsTheSwitchTheSessionAndTheRoutesThatWork)
{
    const ChoiceCase& c = GetParam();
    // When the switch is off the value is left absent rather than written as 0.
    if (c.sisEnabled) SetDword(HKEY_LOCAL_MACHINE, kDriverKey, u"SISActive", 1);
    platform::modules::RegisterFakeModule(u"WTSAPI32.dll",
                                          {{"WTSQuerySessionInformationW", Proc(c.remote ? &WtsQueryRemote : &WtsQueryLocal)},
                                           {"WTSFreeMemory", Proc(&FreeNothing)}});
    Install(c.libraryInits, c.loopbackInits);
    ClientStreamSlots slots;
    EXPECT_EQ(SelectClientStreams(slots, nullptr), c.result) << m_log.All();
    const std::string expected = c.index0;
    // Gives null for an empty slot, which is what the case without a route expects.
    auto* const chosen = dynamic_cast<FakeStream*>(slots[0].Get());
    EXPECT_EQ(chosen != nullptr, !expected.empty());
    EXPECT_EQ(!slots[1].IsEmpty(), c.index1);
    // Counts the chosen route's stream if it has not been deleted, giving 1 for a choice and 0 for
    // none. This has to be read before the slots are reset below.
    const int alive = (m_vc.destroyed == 0 && expected == "vc") + (m_dll.destroyed == 0 && expected == "dll") +
                      (m_exe.destroyed == 0 && expected == "exe");
    EXPECT_EQ(alive, expected.empty() ? 0 : 1) << m_log.All();
    if (expected == "vc") {
        EXPECT_TRUE(m_vc.calls.empty()) << "the nested-session streams initialise at their first open";
        EXPECT_TRUE(m_log.Has("Session-In-Session stream initialized"));
    }
    if (expected == "exe") {
        EXPECT_TRUE(m_log.Has("Orvalis TCP Client stream initialized"));
    }
    if (expected == "dll") {
        EXPECT_TRUE(m_exe.calls.empty()) << "the loopback probe is not tried";
    }
    slots[0].Reset();
    slots[1].Reset();
    // A stream whose init was called was certainly made, so recorded calls stand for creation on
    // the library and loopback routes; the nested pair records none and adds 2 through index1.
    // When only the loopback works, the failed library and the loopback give 1 + 1 = 2 deletions;
    // when the library works, the sum is 1.
    EXPECT_EQ(m_dll.destroyed + m_exe.destroyed + m_vc.destroyed + m_vd.destroyed,
              (m_dll.calls.empty() ? 0 : 1) + (m_exe.calls.empty() ? 0 : 1) + (c.index1 ? 2 : 0))
        << "every stream made is deleted exactly once";
}

// The order of preference is the nested session, then the library, then the loopback. The first
// needs both the switch and a remote session: with either one missing, a working library wins.
INSTANTIATE_TEST_SUITE_P(
    Selection, StreamChoice,
    ::testing::Values(ChoiceCase{"switch on in a remote session", true, true, true, true, "vc", true, true},
                      ChoiceCase{"switch on in the local console", true, false, true, true, "dll", false, true},
                      ChoiceCase{"switch off, library works", false, true, true, true, "dll", false, true},
                      ChoiceCase{"switch off, only loopback works", false, true, false, true, "exe", false, true},
                      ChoiceCase{"local console, only loopback works", true, false, false, true, "exe", false, true},
                      ChoiceCase{"no route at all", false, false, false, false, "", false, false}),
    testsupport::CaseName());

// Filled slots must make a second call succeed without building or initialising anything, because
// the caller may already hold connections on the existing stream.
TEST_F(StreamChoice, ASecondChoiceKeepsTheStreamsItHas)
{
    Install(true, true);
    ClientStreamSlots slots;
    ASSERT_TRUE(SelectClientStreams(slots, nullptr));
    CClientStream* const first = slots[0].Get();
    ASSERT_TRUE(SelectClientStreams(slots, nullptr));
    EXPECT_EQ(slots[0].Get(), first);
    EXPECT_EQ(m_dll.calls.size(), 1u) << "no second init";
}

TEST_F(StreamChoice, WithoutTheNestedSessionRoutesTheChoiceFallsBackToTheLibrary)
{
    SetDword(HKEY_LOCAL_MACHINE, kDriverKey, u"SISActive", 1);
    platform::modules::RegisterFakeModule(u"WTSAPI32.dll", {{"WTSQuerySessionInformationW", Proc(&WtsQueryRemote)},
                                                            {"WTSFreeMemory", Proc(&FreeNothing)}});
    Install(true, true);
    // Set after Install, which would otherwise assign it again. An empty maker means the route
    // does not exist; sessionRequests is still there, but one half of the pair is not enough, so
    // neither slot gets a nested-session stream.
    ClientStreamMakers().sessionChannel = nullptr;
    ClientStreamSlots slots;
    ASSERT_TRUE(SelectClientStreams(slots, nullptr));
    EXPECT_TRUE(slots[1].IsEmpty());
    EXPECT_TRUE(m_log.Has("Default Orvalis Client stream initialized")) << m_log.All();
}

// ---- the routes this build has ----------------------------------------------------------------------

struct RealRouteCase {
    const char* what;
    bool nestedSession;        // the switch on and a remote desktop session
    bool printClient;          // the print client library offered
    bool printClientInitialises;
    const char* index0;        // "vc", "dll" or "exe"
    friend void PrintTo(const RealRouteCase& c, std::ostream* os) { *os << c.what; }
};

// Leaves ClientStreamMakers untouched and so depends on StreamChoice having restored the defaults.
// The peer listens in each case, so the loopback probe can succeed whenever the choice gets that
// far.
class RealRoutes : public testsupport::StateDirTest, public ::testing::WithParamInterface<RealRouteCase> {
protected:
    ~RealRoutes() override { platform::outside::WithdrawAll(); }
    vctest::Capture m_log{0xF, false};
    vctest::Peer m_peer;  // the print client's listener, for the loopback probe
};

TEST_P(RealRoutes, AreMadeByTheDefaultMakers)
{
    const RealRouteCase& c = GetParam();
    SetDword(HKEY_LOCAL_MACHINE, kClientKey, u"Port", m_peer.Port());
    if (c.nestedSession) {
        SetDword(HKEY_LOCAL_MACHINE, kDriverKey, u"SISActive", 1);
        platform::outside::OfferRemoteSession(u"THIN03");
    }
    if (c.printClient) {
        platform::outside::PrintClientFake fake;
        fake.initializeResult = c.printClientInitialises ? 1 : 0;
        platform::outside::OfferPrintClient(fake);
    }
    ClientStreamSlots slots;
    ASSERT_TRUE(SelectClientStreams(slots, nullptr)) << m_log.All();
    const std::string expected = c.index0;
    // Each cast is compared with the expectation in both directions, so a stream of the wrong type
    // fails as well as a missing one. The cast of an empty slot gives null and counts as no match.
    EXPECT_EQ(dynamic_cast<CClientStreamVc*>(slots[0].Get()) != nullptr, expected == "vc");
    EXPECT_EQ(dynamic_cast<CClientStreamVd*>(slots[1].Get()) != nullptr, expected == "vc");
    EXPECT_EQ(dynamic_cast<CClientStreamDll*>(slots[0].Get()) != nullptr, expected == "dll");
    EXPECT_EQ(dynamic_cast<CClientStreamExe*>(slots[0].Get()) != nullptr, expected == "exe");
    // Cleanup comes before Reset so that a loaded print client is released while it is still on
    // offer; the fixture withdraws it afterwards.
    for (auto& slot : slots) {
        if (!slot.IsEmpty()) slot->Cleanup();
        slot.Reset();
    }
}

// In the first case all three routes are available, which proves that the nested session takes
// precedence. In the third the library loads but its initialize returns 0, so the choice moves on
// to the listener.
INSTANTIATE_TEST_SUITE_P(
    Selection, RealRoutes,
    ::testing::Values(RealRouteCase{"nested session", true, true, true, "vc"},
                      RealRouteCase{"print client library", false, true, true, "dll"},
                      RealRouteCase{"library that does not initialise", false, true, false, "exe"},
                      RealRouteCase{"nothing but the loopback listener", false, false, false, "exe"}),
    testsupport::CaseName());

// ---- the session-in-session switch -----------------------------------------------------------------

class SessionSwitch : public testsupport::StateDirTest {
protected:
    // The session id is shared by the whole process, and a later test expects the registry path
    // ending in 1.
    ~SessionSwitch() override { platform::SetCurrentSessionId(1); }
    vctest::Capture m_log{0xF, false};
};

// The two values contradict each other, so the result shows which one was used. Session id 2
// selects the subkey Volatile Environment\2.
TEST_F(SessionSwitch, ThePerSessionValueWinsOverTheMachine)
{
    platform::SetCurrentSessionId(2);
    SetDword(HKEY_CURRENT_USER, u"Volatile Environment\\2", u"SISActive", 1);
    SetDword(HKEY_LOCAL_MACHINE, kDriverKey, u"SISActive", 0);
    EXPECT_TRUE(IsSessionInSessionEnabled());
    EXPECT_TRUE(m_log.Has("Session-In-Session enabled via HKEY_CURRENT_USER\\Volatile Environment\\2")) << m_log.All();
}

// The switch has to be a DWORD. The text "1" is passed over instead of being converted, and the
// search continues to the machine's 0, which the log names as the source of the decision.
TEST_F(SessionSwitch, ATextValueIsNoSwitchAndTheSearchGoesOn)
{
    vctest::SetText(HKEY_CURRENT_USER, u"Volatile Environment", u"SISActive", u"1");
    SetDword(HKEY_LOCAL_MACHINE, kDriverKey, u"SISActive", 0);
    EXPECT_FALSE(IsSessionInSessionEnabled());
    EXPECT_TRUE(m_log.Has("Session-In-Session disabled via HKEY_LOCAL_MACHINE\\Software\\Orvalis\\QVClnICA"))
        << m_log.All();
}

// The result is the same as for a stored 0, so the log line is what separates "disabled per
// default" from a value that was found.
TEST_F(SessionSwitch, NothingAnywhereIsOffByDefault)
{
    EXPECT_FALSE(IsSessionInSessionEnabled());
    EXPECT_TRUE(m_log.Has("Could not open HKEY_CURRENT_USER\\Volatile Environment\\1")) << m_log.All();
    EXPECT_TRUE(m_log.Has("Session-In-Session disabled per default")) << m_log.All();
}

// Without a registered WTSAPI32.dll the session cannot be queried, and the answer falls to the
// local console, which keeps the nested-session route from being chosen.
TEST_F(SessionSwitch, NoSessionLibraryMeansTheLocalConsole)
{
    EXPECT_FALSE(IsRemoteSession(nullptr));
    EXPECT_TRUE(m_log.Has("Running in local console")) << m_log.All();
}

}  // namespace
