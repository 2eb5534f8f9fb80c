/*
 * Runs CClientStreamVc against fake channel libraries that the platform layer offers under DLL
 * names. The first Open picks a library by name, version and a trial open, and later calls go
 * through it. The tests judge the stream by its return codes, by the captured log and by the list
 * of library calls the platform layer records. Offers, recorded calls and open connections are
 * process-wide, so the fixture cleans up its stream and withdraws the offers after each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/Module.h"
#include "platform/OutsideLibraries.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"
#include "tests/vcclient/VcTestSupport.h"
#include "vcclient/ClientStreamVc.h"

namespace {

using namespace Orvalis::VirtualChannel;
using platform::outside::ChannelLibraryFake;

// The version decides acceptance together with the DLL name: 0x3004 is accepted from QVICAW32.dll,
// 0x3002 from QVRDPW32.dll and qvpcoipw32.dll.
ChannelLibraryFake Version(DWORD version)
{
    ChannelLibraryFake fake;
    fake.version = version;
    return fake;
}

class ChannelStream : public testsupport::StateDirTest {
protected:
    // Cleanup has to run while the library is still offered, and the count comes after it, so a
    // connection that survives both the test and Cleanup fails the test. Withdrawing comes last.
    ~ChannelStream() override
    {
        stream.Cleanup();
        EXPECT_EQ(platform::outside::OpenConnections(), 0);
        platform::outside::WithdrawAll();
    }

    static bool Called(const std::string& call)
    {
        const std::vector<std::string> calls = platform::outside::Calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }

    // Declared before the stream so that it is built first and destroyed last, and outlives
    // everything the stream logs.
    vctest::Capture log{0xF, false};
    CClientStreamVc stream{nullptr};
};

TEST_F(ChannelStream, InitialisesAtItsFirstOpenAndRelaysBothWays)
{
    platform::outside::OfferChannelLibrary(u"QVICAW32.dll", Version(0x3004));
    EXPECT_FALSE(stream.IsInitialised());
    StreamHandle handle = 0;
    ASSERT_EQ(stream.Open(&handle), 0u) << log.All();
    EXPECT_TRUE(stream.IsInitialised());
    EXPECT_TRUE(log.Has("VirtualChannelOpen on QVICAW32.dll successful")) << log.All();
    EXPECT_TRUE(log.Has("Current user is "));
    ASSERT_EQ(stream.Write(handle, "print", 5, 0), 0u);
    char buffer[16];
    DWORD count = 0;
    ASSERT_EQ(stream.Read(handle, buffer, sizeof(buffer), &count, 100), 0u);
    EXPECT_EQ(std::string(buffer, count), "print");
    EXPECT_EQ(stream.Close(handle), 0u);
    const std::vector<std::string> calls = platform::outside::Calls();
    ASSERT_GE(calls.size(), 3u);
    // A first open reaches the library as three calls: a trial open, its close, then the open that
    // yields the caller's handle. The size check above keeps these indexes in range.
    EXPECT_EQ(calls[0], "VirtualChannelOpen QVICAW32.dll VEVEZER") << "the probe";
    EXPECT_EQ(calls[1], "VirtualChannelClose QVICAW32.dll");
    EXPECT_EQ(calls[2], "VirtualChannelOpen QVICAW32.dll VEVEZER");
}

TEST_F(ChannelStream, ALibraryOfAnotherVersionGivesWayToTheNext)
{
    platform::outside::OfferChannelLibrary(u"qvpcoipw32.dll", Version(0x3004));
    platform::outside::OfferChannelLibrary(u"QVICAW32.dll", Version(0x3004));
    StreamHandle handle = 0;
    ASSERT_EQ(stream.Open(&handle), 0u) << log.All();
    // 12292 is 0x3004 in decimal. The version is compared before the trial open, so the refused
    // library never sees a VirtualChannelOpen.
    EXPECT_TRUE(log.Has("Module Version of qvpcoipw32.dll is 12292"));
    EXPECT_TRUE(log.Has("This channel version is not supported"));
    EXPECT_FALSE(Called("VirtualChannelOpen qvpcoipw32.dll VEVEZER"));
    EXPECT_EQ(platform::modules::FindLoadedModule(u"qvpcoipw32.dll"), nullptr) << "a refused library is unloaded";
    EXPECT_EQ(stream.Close(handle), 0u);
}

TEST_F(ChannelStream, ProbesThatFailEverywhereLeaveEveryOpenAt50)
{
    // Each name gets the version it is accepted with, so the failing trial open is what rules out
    // all three. Init still returns 0; the failure shows in IsInitialised and in the later calls.
    ChannelLibraryFake refusing = Version(0x3002);
    refusing.openError = 1236;
    platform::outside::OfferChannelLibrary(u"qvpcoipw32.dll", refusing);
    platform::outside::OfferChannelLibrary(u"QVRDPW32.dll", refusing);
    refusing.version = 0x3004;
    platform::outside::OfferChannelLibrary(u"QVICAW32.dll", refusing);
    EXPECT_EQ(stream.Init(nullptr), 0u);
    EXPECT_FALSE(stream.IsInitialised());
    EXPECT_TRUE(log.Has("VirtualChannelOpen on QVRDPW32.dll failed with error 1236")) << log.All();
    // Starts at a non-zero value so that the zero afterwards proves a failed Open clears it.
    StreamHandle handle = 7;
    EXPECT_EQ(stream.Open(&handle), kRouteNotAvailable);
    EXPECT_EQ(handle, 0u);
    char buffer[4];
    DWORD count = 0;
    EXPECT_EQ(stream.Read(1, buffer, sizeof(buffer), &count, 100), kRouteNotAvailable);
    EXPECT_EQ(stream.Write(1, "x", 1, 0), kRouteNotAvailable);
    EXPECT_EQ(stream.Close(1), kRouteNotAvailable);
    // Offering a name again replaces its earlier fake. qvpcoipw32.dll still fails its trial open,
    // so this Open succeeds by moving on to QVRDPW32.dll.
    platform::outside::OfferChannelLibrary(u"QVRDPW32.dll", Version(0x3002));
    EXPECT_EQ(stream.Open(&handle), 0u) << "every open tries again";
    EXPECT_EQ(stream.Close(handle), 0u);
}

TEST_F(ChannelStream, ALibraryWithoutAnEntryPointItNeedsIsRefusedAtLoad)
{
    ChannelLibraryFake fake = Version(0x3002);
    // The version is an accepted one, so the missing entry point alone causes the refusal, and it
    // comes before any trial open.
    fake.missingEntryPoint = "VirtualChannelWrite";
    platform::outside::OfferChannelLibrary(u"QVRDPW32.dll", fake);
    StreamHandle handle = 0;
    EXPECT_EQ(stream.Open(&handle), kRouteNotAvailable);
    EXPECT_TRUE(log.Has("Function entry point 'VirtualChannelWrite' not found")) << log.All();
    EXPECT_TRUE(platform::outside::Calls().empty()) << "never called";
}

struct TimeoutCase {
    const char* what;
    DWORD milliseconds;
    // Whole seconds, rounded down: 2500 gives 2 and 999 gives 0. Zero milliseconds is the special
    // case that gives -1, so a short timeout such as 100 must become 0 and not turn into a wait
    // without limit.
    LONG seconds;
    friend void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.what; }
};

class ReadTimeout : public ChannelStream, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ReadTimeout, BecomesWholeSeconds)
{
    EXPECT_EQ(CClientStreamVc::TimeoutSeconds(GetParam().milliseconds), GetParam().seconds);
    platform::outside::OfferChannelLibrary(u"QVRDPW32.dll", Version(0x3002));
    StreamHandle handle = 0;
    ASSERT_EQ(stream.Open(&handle), 0u);
    ASSERT_EQ(stream.Write(handle, "a", 1, 0), 0u);  // an echo has something, so no read waits
    char buffer[4];
    DWORD count = 0;
    ASSERT_EQ(stream.Read(handle, buffer, sizeof(buffer), &count, GetParam().milliseconds), 0u);
    EXPECT_TRUE(Called("VirtualChannelRead QVRDPW32.dll " + std::to_string(GetParam().seconds)));
    stream.Close(handle);
}

INSTANTIATE_TEST_SUITE_P(Vc, ReadTimeout,
                         ::testing::Values(TimeoutCase{"no limit", 0, -1}, TimeoutCase{"a poll", 100, 0},
                                           TimeoutCase{"just below a second", 999, 0},
                                           TimeoutCase{"a second", 1000, 1}, TimeoutCase{"two and a half", 2500, 2}),
                         testsupport::CaseName());

enum class Step { Open, Read, Write, Close };

struct ChannelFailureCase {
    const char* what;
    std::function<void(ChannelLibraryFake&)> fault;
    Step step;
    DWORD code;
    const char* logged;  // "" when nothing may be logged
    friend void PrintTo(const ChannelFailureCase& c, std::ostream* os) { *os << c.what; }
};

class ChannelFailure : public ChannelStream, public ::testing::WithParamInterface<ChannelFailureCase> {};

TEST_P(ChannelFailure, ReturnsTheLibrarysError)
{
    const ChannelFailureCase& c = GetParam();
    ChannelLibraryFake fake = Version(0x3002);
    platform::outside::OfferChannelLibrary(u"QVRDPW32.dll", fake);
    StreamHandle handle = 0;
    // The setup runs on a healthy library. For the open step it stops after Init, so the trial
    // open has already passed and the fault hits the caller's own open, which logs a message
    // without the DLL name. The other steps need a valid handle first.
    if (c.step != Step::Open) {
        ASSERT_EQ(stream.Open(&handle), 0u);
    } else {
        ASSERT_EQ(stream.Init(nullptr), 0u);
    }
    c.fault(fake);
    // Offering the name again changes how the library the stream has already loaded behaves.
    platform::outside::OfferChannelLibrary(u"QVRDPW32.dll", fake);
    // Counted after the setup, so that records from Init and Open do not spoil the check for
    // silence.
    const std::size_t before = log.Records().size();
    char buffer[4];
    DWORD count = 0;
    DWORD result = 0;
    switch (c.step) {
    case Step::Open: result = stream.Open(&handle); break;
    case Step::Read: result = stream.Read(handle, buffer, sizeof(buffer), &count, 100); break;
    case Step::Write: result = stream.Write(handle, "abc", 3, 0); break;
    case Step::Close: result = stream.Close(handle); break;
    }
    EXPECT_EQ(result, c.code);
    EXPECT_EQ(stream.GetError(), c.code);
    const std::string logged = c.logged;
    if (logged.empty()) {
        EXPECT_EQ(log.Records().size(), before) << log.All();
    } else {
        EXPECT_TRUE(log.Has(logged)) << log.All();
    }
    // With a healthy library back, a handle left by the read, write or close step can be closed,
    // which the fixture's connection count relies on. After a failed open the handle is zero.
    platform::outside::OfferChannelLibrary(u"QVRDPW32.dll", Version(0x3002));
    if (handle != 0) stream.Close(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Vc, ChannelFailure,
    ::testing::Values(
        ChannelFailureCase{"open", [](ChannelLibraryFake& f) { f.openError = 1232; }, Step::Open, 1232,
                           "VirtualChannelOpen failed with error 1232"},
        ChannelFailureCase{"read aborted is quiet", [](ChannelLibraryFake& f) { f.readError = 995; }, Step::Read, 995, ""},
        ChannelFailureCase{"read incomplete is quiet", [](ChannelLibraryFake& f) { f.readError = 996; }, Step::Read, 996, ""},
        ChannelFailureCase{"read reset", [](ChannelLibraryFake& f) { f.readError = 10054; }, Step::Read, 10054,
                           "VirtualChannelRead failed with error 10054"},
        ChannelFailureCase{"write", [](ChannelLibraryFake& f) { f.writeError = 33; }, Step::Write, 33,
                           "VirtualChannelWrite failed with error 33"},
        ChannelFailureCase{"close", [](ChannelLibraryFake& f) { f.closeError = 6; }, Step::Close, 6,
                           "VirtualChannelClose failed with error 6"}),
    testsupport::CaseName());

TEST_F(ChannelStream, CleanupUnloadsAndTheNextOpenInitialisesAgain)
{
    platform::outside::OfferChannelLibrary(u"QVRDPW32.dll", Version(0x3002));
    StreamHandle handle = 0;
    ASSERT_EQ(stream.Open(&handle), 0u);
    ASSERT_EQ(stream.Close(handle), 0u);
    EXPECT_EQ(stream.Cleanup(), 0u);
    EXPECT_FALSE(stream.IsInitialised());
    EXPECT_EQ(platform::modules::FindLoadedModule(u"QVRDPW32.dll"), nullptr);
    // Drops the calls of the first round, so front() is the first call the second Open makes.
    platform::outside::ClearCalls();
    ASSERT_EQ(stream.Open(&handle), 0u);
    EXPECT_EQ(platform::outside::Calls().front(), "VirtualChannelOpen QVRDPW32.dll VEVEZER") << "probed again";
    EXPECT_EQ(stream.Close(handle), 0u);
}

}  // namespace
