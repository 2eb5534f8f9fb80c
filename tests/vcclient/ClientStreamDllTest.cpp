/*
 * Runs CClientStreamDll against a scripted print client library and checks its return codes, its
 * log lines and the library calls it makes. A test fills in a PrintClientFake, offers it, drives
 * the stream from Init to Cleanup and compares the recorded calls. The offered fake and the call
 * list live outside the fixture, in platform::outside, so the fixture empties the list on each
 * offer and withdraws the fake at the end. One parameterised suite covers the working path in both
 * library forms, another a single failing step; the plain tests cover loading, argument checks and
 * a repeated Init.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/Module.h"
#include "platform/OutsideLibraries.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"
#include "tests/vcclient/VcTestSupport.h"
#include "vcclient/ClientStreamDll.h"

namespace {

using namespace Orvalis::VirtualChannel;
using platform::outside::PrintClientFake;

class LibraryStream : public testsupport::StateDirTest {
protected:
    // This runs even when an ASSERT ended the test early. Cleanup comes first because it may still
    // call the library's finalize, and the fake is withdrawn after the connections are counted.
    // Tests that already called Cleanup reach it a second time here, so it has to tolerate
    // repetition.
    ~LibraryStream() override
    {
        stream.Cleanup();
        EXPECT_EQ(platform::outside::OpenConnections(), 0);
        platform::outside::WithdrawAll();
    }

    // Offering again changes the behaviour of a library that is already loaded, which is how the
    // failure suite injects a fault after Init. The call list is emptied as well, so Calls()
    // covers what happened since the latest Offer.
    void Offer(const PrintClientFake& fake)
    {
        platform::outside::OfferPrintClient(fake);
        platform::outside::ClearCalls();
    }

    static std::vector<std::string> Calls() { return platform::outside::Calls(); }

    // Declared ahead of the stream, so it exists before the stream is built and until after it is
    // destroyed.
    vctest::Capture log{0xF, false};
    CClientStreamDll stream;
};

struct FormCase {
    const char* what;
    bool multiSession;
    std::vector<std::string> calls;
    // GoogleTest finds this by argument-dependent lookup and prints the case name in failure
    // messages.
    friend void PrintTo(const FormCase& c, std::ostream* os) { *os << c.what; }
};

class LibraryForm : public LibraryStream, public ::testing::WithParamInterface<FormCase> {};

TEST_P(LibraryForm, RelaysAConnectionThroughTheMatchingEntryPoints)
{
    const FormCase& c = GetParam();
    PrintClientFake fake;
    fake.multiSession = c.multiSession;
    Offer(fake);
    ASSERT_EQ(stream.Init(nullptr), 0u) << log.All();
    EXPECT_EQ(stream.SupportsMultipleSessions(), c.multiSession);
    EXPECT_EQ(log.Has("Orvalis Client supports multiple sessions"), c.multiSession);
    StreamHandle handle = 0;
    ASSERT_EQ(stream.Open(&handle), 0u);
    ASSERT_NE(handle, 0u);
    ASSERT_EQ(stream.Write(handle, "job", 3, 0), 0u);
    char buffer[16] = {};
    DWORD count = 0;
    ASSERT_EQ(stream.Read(handle, buffer, sizeof(buffer), &count, 100), 0u);
    EXPECT_EQ(std::string(buffer, count), "job") << "the fake echoes";
    // With the echo used up, a read must still succeed; the count alone tells the caller that no
    // data came.
    ASSERT_EQ(stream.Read(handle, buffer, sizeof(buffer), &count, 100), 0u);
    EXPECT_EQ(count, 0u) << "nothing more: a count of 0";
    EXPECT_EQ(stream.Close(handle), 0u);
    // Cleanup is called before the lists are compared so that FinalizeDLL is already among the
    // recorded calls.
    EXPECT_EQ(stream.Cleanup(), 0u);
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_EQ(platform::modules::FindLoadedModule(u"DuDiza.dll"), nullptr) << "unloaded";
}

// The number after a send or receive is the byte count passed in: writing "job" gives "SendDLL 3",
// and a read into the 16-byte buffer gives "ReceiveDLL 16" however little arrives. The
// multi-session form uses the Ex names for open, send, receive and close, while initialize and
// finalize keep the same name in both.
INSTANTIATE_TEST_SUITE_P(
    Dll, LibraryForm,
    ::testing::Values(FormCase{"single session", false,
                               {"InitializeDLL 1", "OpenDLL", "SendDLL 3", "ReceiveDLL 16", "ReceiveDLL 16", "CloseDLL",
                                "FinalizeDLL"}},
                      FormCase{"multi session", true,
                               {"InitializeDLL 1", "OpenDLLEx", "SendDLLEx 3", "ReceiveDLLEx 16", "ReceiveDLLEx 16",
                                "CloseDLLEx", "FinalizeDLL"}}),
    testsupport::CaseName());

// Names the one call expected to fail; the test first brings the stream to the state that call
// needs.
enum class Step { Init, Open, Read, Write, Close, Cleanup };

struct FailureCase {
    const char* what;
    bool multiSession;
    // Edits the fake after the preparatory steps have succeeded with a working one.
    std::function<void(PrintClientFake&)> fault;
    Step step;
    DWORD code;
    const char* logged;  // "" for a silent failure
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }
};

class LibraryFailure : public LibraryStream, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LibraryFailure, MapsToTheStreamsCode)
{
    const FailureCase& c = GetParam();
    PrintClientFake fake;
    fake.multiSession = c.multiSession;
    Offer(fake);
    StreamHandle handle = 0;
    // Init needs no preparation and Open needs only Init; the other steps, Cleanup included, start
    // with an open connection.
    if (c.step != Step::Init) {
        ASSERT_EQ(stream.Init(nullptr), 0u);
        if (c.step != Step::Open) {
            ASSERT_EQ(stream.Open(&handle), 0u);
        }
    }
    c.fault(fake);
    if (c.step != Step::Init) fake.missingEntryPoint.clear();
    Offer(fake);
    // Init and Open may have logged already, so a silent failure is recognised by an unchanged
    // record count rather than by an empty log.
    const std::size_t before = log.Records().size();
    char buffer[8];
    DWORD count = 0;
    DWORD result = 0;
    switch (c.step) {
    case Step::Init: result = stream.Init(nullptr); break;
    case Step::Open: result = stream.Open(&handle); break;
    case Step::Read: result = stream.Read(handle, buffer, sizeof(buffer), &count, 100); break;
    case Step::Write: result = stream.Write(handle, "abc", 3, 0); break;
    case Step::Close: result = stream.Close(handle); break;
    case Step::Cleanup: result = stream.Cleanup(); break;
    }
    EXPECT_EQ(result, c.code) << log.All();
    // A failed read must not report bytes; for the other steps the count simply keeps its starting
    // 0.
    EXPECT_EQ(count, 0u);
    const std::string logged = c.logged;
    if (logged.empty()) {
        EXPECT_EQ(log.Records().size(), before) << log.All();
    } else {
        EXPECT_TRUE(log.Has(logged)) << log.All();
    }
    // The Cleanup step is left out although it too began with an open connection: the count in the
    // fixture's destructor therefore requires that none remains after Cleanup, even when finalize
    // failed.
    if (c.step == Step::Read || c.step == Step::Write || c.step == Step::Close) {
        // The connection is still the library's; the test closes it for the count of open ones.
        PrintClientFake working;
        // The replacement has to keep the form the stream was initialised with, or Close would go
        // to the other set of entry points.
        working.multiSession = c.multiSession;
        Offer(working);
        stream.Close(handle);
    }
}

// The stream hides the library's own codes: open failures become 110, and read, write and close
// failures 1117, so a send returning 9 yields 1117 and the 9 appears only in the log. Initialize
// is different, passing on the last error (1237) or 21 when there is none. The plain form logs the
// returned code, the Ex form the last error. A failing finalize is logged, yet Cleanup still
// returns 0.
INSTANTIATE_TEST_SUITE_P(
    Dll, LibraryFailure,
    ::testing::Values(
        FailureCase{"initialize fails without an error", false, [](PrintClientFake& f) { f.initializeResult = 0; },
                    Step::Init, 21, "Initializing Orvalis Client failed with error 21"},
        FailureCase{"initialize fails with an error", false,
                    [](PrintClientFake& f) {
                        f.initializeResult = 0;
                        f.lastError = 1237;
                    },
                    Step::Init, 1237, "Initializing Orvalis Client failed with error 1237"},
        FailureCase{"a required entry point is missing", false, [](PrintClientFake& f) { f.missingEntryPoint = "SendDLL"; },
                    Step::Init, ERROR_PROC_NOT_FOUND, "Function entry point 'SendDLL' not found"},
        FailureCase{"open returns a code", false, [](PrintClientFake& f) { f.openResult = 7; }, Step::Open, 110,
                    "OpenDll returned 7"},
        FailureCase{"open ex fails", true,
                    [](PrintClientFake& f) {
                        f.openResult = 1;
                        f.lastError = 1234;
                    },
                    Step::Open, 110, "OpenDllEx failed with error 1234"},
        FailureCase{"send returns a code", false, [](PrintClientFake& f) { f.sendResult = 9; }, Step::Write, 1117,
                    "SendDll returned 9"},
        FailureCase{"send ex fails", true,
                    [](PrintClientFake& f) {
                        f.sendResult = 1;
                        f.lastError = 64;
                    },
                    Step::Write, 1117, "SendDllEx failed with error 64"},
        FailureCase{"receive returns a code", false, [](PrintClientFake& f) { f.receiveResult = 9; }, Step::Read, 1117,
                    "ReceiveDll returned 9"},
        FailureCase{"receive ex fails quietly", true, [](PrintClientFake& f) { f.receiveResult = 1; }, Step::Read, 1117, ""},
        FailureCase{"close returns a code", false, [](PrintClientFake& f) { f.closeResult = 9; }, Step::Close, 1117,
                    "CloseDll returned 9"},
        FailureCase{"close ex fails", true,
                    [](PrintClientFake& f) {
                        f.closeResult = 1;
                        f.lastError = 6;
                    },
                    Step::Close, 1117, "CloseDllEx failed with error 6"},
        FailureCase{"finalize fails", false,
                    [](PrintClientFake& f) {
                        f.finalizeResult = 0;
                        f.lastError = 1359;
                    },
                    Step::Cleanup, 0, "FinalizeDll on Orvalis Client failed with error 1359"}),
    testsupport::CaseName());

// FinalizeDLL is expected even though InitializeDLL reported failure, and the module must be gone
// afterwards. Open then answers as if no library had ever been loaded.
TEST_F(LibraryStream, AFailedInitializeStillFinalizesAndUnloads)
{
    PrintClientFake fake;
    fake.initializeResult = 0;
    Offer(fake);
    EXPECT_EQ(stream.Init(nullptr), 21u);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"InitializeDLL 1", "FinalizeDLL"}));
    EXPECT_EQ(platform::modules::FindLoadedModule(u"DuDiza.dll"), nullptr);
    StreamHandle handle = 0;
    EXPECT_EQ(stream.Open(&handle), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY)) << "no library kept";
}

// Handle 1 was never issued, yet the answer is 8 and not the 87 given for foreign handles: the
// missing library is noticed first.
TEST_F(LibraryStream, WithoutALibraryEveryOperationAnswers8AndCleanupNothing)
{
    EXPECT_NE(stream.Init(nullptr), 0u) << "nothing offered";
    StreamHandle handle = 0;
    char buffer[4];
    DWORD count = 0;
    EXPECT_EQ(stream.Open(&handle), 8u);
    EXPECT_EQ(stream.Read(1, buffer, sizeof(buffer), &count, 0), 8u);
    EXPECT_EQ(stream.Write(1, "x", 1, 0), 8u);
    EXPECT_EQ(stream.Close(1), 8u);
    EXPECT_EQ(stream.Cleanup(), 0u);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(LibraryStream, BadArgumentsAndForeignHandlesAreRefusedBeforeTheLibrary)
{
    PrintClientFake fake;
    fake.multiSession = true;
    // One missing Ex entry point is enough to drop the whole multi-session form, so the two sets
    // are never mixed.
    fake.missingEntryPoint = "SendDLLEx";  // three of four: the single-session form
    Offer(fake);
    ASSERT_EQ(stream.Init(nullptr), 0u);
    EXPECT_FALSE(stream.SupportsMultipleSessions());
    StreamHandle handle = 0;
    ASSERT_EQ(stream.Open(&handle), 0u);
    // Forgets the calls made by Init and Open, so that a refused call reaching the library would
    // show up below.
    platform::outside::ClearCalls();
    char buffer[4];
    DWORD count = 0;
    EXPECT_EQ(stream.Read(handle, buffer, 0, &count, 0), 87u) << "size 0";
    EXPECT_EQ(stream.Read(handle, buffer, sizeof(buffer), nullptr, 0), 87u);
    EXPECT_EQ(stream.Write(handle, "x", 0, 0), 87u);
    EXPECT_EQ(stream.Write(handle, nullptr, 1, 0), 87u);
    EXPECT_EQ(stream.Write(handle + 1, "x", 1, 0), 87u) << "a handle other than the stream's own";
    EXPECT_EQ(stream.Read(handle + 1, buffer, sizeof(buffer), &count, 0), 87u);
    EXPECT_EQ(stream.Close(handle + 1), 87u);
    EXPECT_EQ(stream.Open(nullptr), 87u);
    EXPECT_TRUE(Calls().empty()) << ::testing::PrintToString(Calls());
    EXPECT_EQ(stream.Close(handle), 0u);
}

// The list ends with the second InitializeDLL because the second library is finalized only by the
// fixture's destructor. FinalizeDLL must come between the two, so the first library is let go
// before the next one starts.
TEST_F(LibraryStream, ASecondInitFinalizesAndUnloadsTheFirstLibrary)
{
    Offer(PrintClientFake{});
    ASSERT_EQ(stream.Init(nullptr), 0u);
    ASSERT_EQ(stream.Init(nullptr), 0u);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"InitializeDLL 1", "FinalizeDLL", "InitializeDLL 1"}));
    EXPECT_TRUE(log.Has("Library 'DuDiza.dll' released")) << log.All();
}

}  // namespace
