/*
 * Checks the wrappers that load a library at run time and bind its entry points by name. Each test
 * registers a table of fake functions under a module name, loads a wrapper on it, and compares
 * what the wrapper returns and logs with what the fakes noted in g_calls. Required entry points
 * make the load fail when absent, optional ones only cause a warning, and a call to an unbound one
 * must return a failure value. Registration has to come before the load, and the fixture removes
 * the names afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/Error.h"
#include "platform/Module.h"
#include "tests/support/TestStateDir.h"
#include "tests/vcclient/VcTestSupport.h"
#include "vcclient/PrintClientDll.h"
#include "vcclient/VdpApiDll.h"
#include "vcclient/VirtualChannelDll.h"
#include "vcclient/WfApiDll.h"
#include "vcclient/WtsApi32Dll.h"

namespace {

using namespace Orvalis::Glydex;
using platform::modules::Proc;
using platform::modules::SymbolTable;

// What the fake libraries were handed.
struct Calls {
    DWORD mode = 0;
    DWORD length = 0;
    const void* data = nullptr;
    HANDLE connection = nullptr;
    DWORD session = 0;
    DWORD infoClass = 0;
    void* freed = nullptr;
};
// Global because the fakes are plain functions bound by address and have no object to write to.
// The fixture clears it before each test.
Calls g_calls;

// Returns 1 for success, as FakeFinalize does, while the open, send, receive and close calls
// return 0. The wrapper's values for unbound calls follow the same split.
DWORD FakeInitialize(DWORD mode)
{
    g_calls.mode = mode;
    return 1;
}
DWORD FakeOpen() { return 0; }
DWORD FakeSend(DWORD length, const void* data)
{
    g_calls.length = length;
    g_calls.data = data;
    return 0;
}
DWORD FakeReceive(void* buffer, DWORD size, DWORD* received)
{
    static_cast<char*>(buffer)[0] = 'r';
    *received = size > 0 ? 1 : 0;
    return 0;
}
DWORD FakeClose() { return 0; }
DWORD FakeFinalize() { return 1; }
// 0x77 is only a recognisable value: seeing it again in FakeSendEx shows that the handle was
// passed through.
BOOL FakeOpenEx(HANDLE* connection)
{
    *connection = reinterpret_cast<HANDLE>(0x77);
    return TRUE;
}
// Takes the data before the length, the reverse of FakeSend, so a wrapper that mixed up the two
// orders would show.
BOOL FakeSendEx(HANDLE connection, const void*, DWORD length)
{
    g_calls.connection = connection;
    g_calls.length = length;
    return TRUE;
}
BOOL FakeReceiveEx(HANDLE, void*, DWORD, DWORD* received)
{
    *received = 0;
    return TRUE;
}
BOOL FakeCloseEx(HANDLE) { return TRUE; }

// Builds the export table for a case. Leaving out the Ex functions removes optional entry points,
// while leaving out SendDLL removes a required one.
SymbolTable PrintClient(bool withEx, bool withSend = true)
{
    SymbolTable table{{"InitializeDLL", Proc(&FakeInitialize)}, {"OpenDLL", Proc(&FakeOpen)},
                      {"ReceiveDLL", Proc(&FakeReceive)},       {"CloseDLL", Proc(&FakeClose)},
                      {"FinalizeDLL", Proc(&FakeFinalize)}};
    if (withSend) table["SendDLL"] = Proc(&FakeSend);
    if (withEx) {
        table["OpenDLLEx"] = Proc(&FakeOpenEx);
        table["SendDLLEx"] = Proc(&FakeSendEx);
        table["ReceiveDLLEx"] = Proc(&FakeReceiveEx);
        table["CloseDLLEx"] = Proc(&FakeCloseEx);
    }
    return table;
}

constexpr const char16_t* kPrintClientPath = u"/opt/orvalis/DuDiza.dll";

class LibraryWrappers : public testsupport::StateDirTest {
protected:
    LibraryWrappers() { g_calls = Calls{}; }
    ~LibraryWrappers() override
    {
        // Names that a test did not register are removed as well, so no fake table can leak into
        // the next test.
        for (const char16_t* name : {u"DuDiza.dll", u"vdp_rdpvcbridge.dll", u"QVICAW32.dll", u"WFAPI64.dll",
                                     u"WTSAPI32.dll"}) {
            platform::modules::UnregisterFakeModule(name);
        }
    }
    // Asks the process and not the wrapper, so it shows whether the module was really freed.
    static bool Loaded(const char16_t* name) { return platform::modules::FindLoadedModule(name) != nullptr; }

    vctest::Capture m_log{0xF, false};
};

TEST_F(LibraryWrappers, AFullPrintClientBindsAndPassesItsArgumentsOn)
{
    platform::modules::RegisterFakeModule(u"DuDiza.dll", PrintClient(true), kPrintClientPath);
    CPrintClientDll library(kPrintClientPath);
    ASSERT_TRUE(library.Load()) << m_log.All();
    EXPECT_TRUE(m_log.Has(u"Loading library /opt/orvalis/DuDiza.dll"));
    EXPECT_TRUE(m_log.Has(u"Library '/opt/orvalis/DuDiza.dll' successfully loaded"));
    EXPECT_TRUE(library.IsMultiSessionCapable());
    EXPECT_EQ(library.InitializeDLL(1), 1u);
    EXPECT_EQ(g_calls.mode, 1u);
    const char data[] = "job";
    EXPECT_EQ(library.SendDLL(3, data), 0u);
    EXPECT_EQ(g_calls.length, 3u);
    // Compares addresses, not text: the wrapper has to hand over the caller's pointer itself.
    EXPECT_EQ(g_calls.data, data) << "the length comes first, the data after it";
    HANDLE connection = nullptr;
    EXPECT_TRUE(library.OpenDLLEx(&connection));
    EXPECT_TRUE(library.SendDLLEx(connection, data, 2));
    EXPECT_EQ(g_calls.connection, reinterpret_cast<HANDLE>(0x77));
    char buffer[4] = {};
    DWORD received = 0;
    EXPECT_EQ(library.ReceiveDLL(buffer, sizeof(buffer), &received), 0u);
    EXPECT_EQ(received, 1u);
    EXPECT_EQ(buffer[0], 'r');
}

// The Ex functions are optional as a group: the load succeeds, each missing name gets its own
// warning, and the plain calls keep working.
TEST_F(LibraryWrappers, WithoutTheExEntryPointsItWarnsAndWorksSingleSession)
{
    platform::modules::RegisterFakeModule(u"DuDiza.dll", PrintClient(false), kPrintClientPath);
    CPrintClientDll library(kPrintClientPath);
    ASSERT_TRUE(library.Load());
    EXPECT_FALSE(library.IsMultiSessionCapable());
    for (const char* name : {"OpenDLLEx", "SendDLLEx", "ReceiveDLLEx", "CloseDLLEx"}) {
        const std::string record = m_log.Record(std::string("Function entry point '") + name + "' not found");
        // rfind with position 0 can match only at the start, so this checks that the record begins
        // with the warning level and the wrapper's name.
        EXPECT_EQ(record.rfind("[WARNING] PrintClientDll (", 0), 0u) << name << "\n" << m_log.All();
    }
    HANDLE connection = nullptr;
    EXPECT_FALSE(library.OpenDLLEx(&connection));
    EXPECT_EQ(library.OpenDLL(), 0u);
}

// A half-bound library must not remain in use. On the first missing required name the wrapper
// stops, frees the module and clears what it had already bound, which the calls below confirm. The
// same object must then be able to load again.
TEST_F(LibraryWrappers, AMissingRequiredEntryPointLeavesItUnloadedAndAReloadStartsAfresh)
{
    platform::modules::RegisterFakeModule(u"DuDiza.dll", PrintClient(true, false), kPrintClientPath);
    CPrintClientDll library(kPrintClientPath);
    EXPECT_FALSE(library.Load());
    EXPECT_EQ(library.GetError(), ERROR_PROC_NOT_FOUND);
    EXPECT_FALSE(library.IsLoaded());
    EXPECT_FALSE(Loaded(kPrintClientPath)) << "what it loaded is freed again";
    EXPECT_TRUE(m_log.Has("[ERROR] PrintClientDll (")) << m_log.All();
    EXPECT_TRUE(m_log.Has("Function entry point 'SendDLL' not found")) << m_log.All();
    EXPECT_FALSE(m_log.Has("'ReceiveDLL' not found")) << "binding stops at the first missing one";
    EXPECT_TRUE(m_log.Has("LoadFunctionAddresses failed")) << m_log.All();
    // Each call fails by its own convention: 0xFFFFFFFF where 0 means success, and 0 where 1 means
    // success.
    EXPECT_EQ(library.OpenDLL(), 0xFFFFFFFFu) << "nothing stays bound";
    EXPECT_EQ(library.InitializeDLL(1), 0u);
    EXPECT_EQ(library.FinalizeDLL(), 0u);

    // Registers the name again, this time with a complete table.
    platform::modules::RegisterFakeModule(u"DuDiza.dll", PrintClient(true), kPrintClientPath);
    ASSERT_TRUE(library.Load());
    EXPECT_EQ(library.OpenDLL(), 0u);
}

// Unload is tested first and then a second load, so that the end of the inner block can show the
// destructor freeing a module that is still loaded.
TEST_F(LibraryWrappers, UnloadClearsTheEntryPointsAndTheDestructorFrees)
{
    platform::modules::RegisterFakeModule(u"DuDiza.dll", PrintClient(true), kPrintClientPath);
    {
        CPrintClientDll library(kPrintClientPath);
        ASSERT_TRUE(library.Load());
        ASSERT_TRUE(library.Unload());
        EXPECT_TRUE(m_log.Has(u"Unloading library '/opt/orvalis/DuDiza.dll' .."));
        EXPECT_TRUE(m_log.Has(u"Library '/opt/orvalis/DuDiza.dll' released"));
        EXPECT_FALSE(Loaded(kPrintClientPath));
        EXPECT_EQ(library.OpenDLL(), 0xFFFFFFFFu);
        EXPECT_FALSE(library.Unload()) << "nothing left to unload";
        ASSERT_TRUE(library.Load());
        EXPECT_TRUE(Loaded(kPrintClientPath));
    }
    EXPECT_FALSE(Loaded(kPrintClientPath));
}

// Ownership follows who loaded the module. Here the test did, so the wrapper binds to it but
// refuses to unload it, stays bound after that refusal, and its destructor leaves the module in
// place.
TEST_F(LibraryWrappers, AModuleAlreadyInTheProcessIsUsedButNeverFreed)
{
    platform::modules::RegisterFakeModule(u"DuDiza.dll", PrintClient(true), kPrintClientPath);
    HMODULE const own = LoadLibraryW(kPrintClientPath);
    ASSERT_NE(own, nullptr);
    {
        CPrintClientDll library(kPrintClientPath);
        ASSERT_TRUE(library.Load());
        EXPECT_EQ(library.GetModule(), own);
        EXPECT_FALSE(m_log.Has("Loading library")) << "taken over, not loaded";
        EXPECT_FALSE(library.Unload());
        EXPECT_EQ(library.OpenDLL(), 0u) << "still bound";
    }
    EXPECT_TRUE(Loaded(kPrintClientPath));
    // One free must be enough to remove the module. If the wrapper had added a load of its own,
    // the module would still be found.
    ASSERT_TRUE(FreeLibrary(own));
    EXPECT_FALSE(Loaded(kPrintClientPath)) << "the wrapper took no load of its own";
}

// An empty path and an absent module fail with different codes, 126 being ERROR_MOD_NOT_FOUND.
// Calls on a wrapper that failed to load must return FALSE, and FreeMemory must be harmless.
TEST_F(LibraryWrappers, NoPathAndNoLibraryFailCleanly)
{
    CPrintClientDll empty(u"");
    EXPECT_FALSE(empty.Load());
    EXPECT_EQ(empty.GetError(), ERROR_FILE_NOT_FOUND);
    // The session libraries of the vendors are not installed here.
    CWfApiDll wfapi(u"WFAPI64.dll");
    EXPECT_FALSE(wfapi.Load());
    EXPECT_EQ(wfapi.GetError(), ERROR_MOD_NOT_FOUND);
    EXPECT_TRUE(m_log.Has("LoadLibrary failed with error 126")) << m_log.All();
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    EXPECT_FALSE(wfapi.QuerySessionInformation(nullptr, 0xFFFFFFFF, 8, &buffer, &bytes));
    wfapi.FreeMemory(buffer);
    CWtsApi32Dll wts(u"WTSAPI32.dll");
    EXPECT_FALSE(wts.Load());
    EXPECT_FALSE(wts.QuerySessionInformation(nullptr, 0xFFFFFFFF, 10, &buffer, &bytes));
}

// A writable array, because the query hands it out as LPWSTR. Its address is compared again when
// it is freed. The size is (7 + 1) * 2 = 16 bytes.
char16_t g_clientName[] = u"CLIENT7";
BOOL FakeQuery(HANDLE, DWORD session, DWORD infoClass, LPWSTR* buffer, DWORD* bytes)
{
    g_calls.session = session;
    g_calls.infoClass = infoClass;
    *buffer = g_clientName;
    *bytes = sizeof(g_clientName);
    return TRUE;
}
void FakeFree(void* memory) { g_calls.freed = memory; }

// Both wrappers offer the same two methods but look up names with their own prefix. The second
// table lacks its free function, and since a query result could then not be released, that load
// must fail.
TEST_F(LibraryWrappers, TheSessionLibrariesShareOneShapeUnderTheirOwnNames)
{
    platform::modules::RegisterFakeModule(u"WTSAPI32.dll", {{"WTSQuerySessionInformationW", Proc(&FakeQuery)},
                                                            {"WTSFreeMemory", Proc(&FakeFree)}});
    platform::modules::RegisterFakeModule(u"WFAPI64.dll", {{"WFQuerySessionInformationW", Proc(&FakeQuery)}});
    CWtsApi32Dll wts(u"WTSAPI32.dll");
    ASSERT_TRUE(wts.Load()) << m_log.All();
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    EXPECT_TRUE(wts.QuerySessionInformation(nullptr, 0xFFFFFFFF, 10, &buffer, &bytes));
    EXPECT_EQ(g_calls.session, 0xFFFFFFFFu);
    EXPECT_EQ(g_calls.infoClass, 10u);
    EXPECT_EQ(bytes, sizeof(g_clientName));
    wts.FreeMemory(buffer);
    EXPECT_EQ(g_calls.freed, g_clientName);

    CWfApiDll wfapi(u"WFAPI64.dll");
    EXPECT_FALSE(wfapi.Load()) << "its free entry point is required too";
    EXPECT_TRUE(m_log.Has("[ERROR] WfApiDll (")) << m_log.All();
    EXPECT_TRUE(m_log.Has("Function entry point 'WFFreeMemory' not found")) << m_log.All();
}

DWORD FakeVersion() { return 0x3004; }
// Succeeds for one channel name only, so a wrapper that passed its arguments in the wrong places
// would get FALSE.
BOOL FakeChannelOpen(HANDLE* channel, DWORD, const char16_t*, const char* name, DWORD)
{
    *channel = reinterpret_cast<HANDLE>(0x55);
    return std::string(name) == "VEVEZER";
}
BOOL FakeChannelTrue(HANDLE) { return TRUE; }
BOOL FakeChannelRead(HANDLE, LONG, void*, DWORD, DWORD*) { return TRUE; }
BOOL FakeChannelWrite(HANDLE, const void*, DWORD, DWORD*) { return TRUE; }

// The table has no query or free function. The load still succeeds with a warning, and calling the
// query fails with ERROR_INVALID_FUNCTION.
TEST_F(LibraryWrappers, AChannelLibraryWithoutTheOptionalPartsAnswersFunctionNotValid)
{
    platform::modules::RegisterFakeModule(
        u"QVICAW32.dll", {{"VirtualChannelOpen", Proc(&FakeChannelOpen)}, {"VirtualChannelClose", Proc(&FakeChannelTrue)},
                          {"VirtualChannelRead", Proc(&FakeChannelRead)}, {"VirtualChannelWrite", Proc(&FakeChannelWrite)},
                          {"GetDllVersion", Proc(&FakeVersion)}});
    CVirtualChannelDll channel(u"QVICAW32.dll");
    // Cleared here and again before the query, so the code read afterwards must come from the call
    // under test.
    SetLastError(0);
    EXPECT_EQ(channel.GetDllVersion(), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION) << "unbound before the load";
    ASSERT_TRUE(channel.Load()) << m_log.All();
    EXPECT_EQ(channel.GetDllVersion(), 0x3004u);
    HANDLE handle = nullptr;
    EXPECT_TRUE(channel.VirtualChannelOpen(&handle, 0, u"user", "VEVEZER", 0));
    EXPECT_EQ(handle, reinterpret_cast<HANDLE>(0x55));
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    SetLastError(0);
    EXPECT_FALSE(channel.VirtualChannelQuerySessionInformation(nullptr, 0xFFFFFFFF, 16, &buffer, &bytes));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    channel.VirtualChannelFreeMemory(buffer);
    EXPECT_TRUE(m_log.Has("[WARNING] VirtualChannelDll (")) << m_log.All();
}

// The answer and the success of the call are set separately, so a test can combine a failed call
// with a positive answer.
BOOL g_nestedAnswer = FALSE;
BOOL g_nestedResult = TRUE;
BOOL g_pcoip = FALSE;
BOOL g_blast = FALSE;
BOOL g_view = FALSE;
BOOL FakeNested(DWORD, BOOL* nested)
{
    *nested = g_nestedAnswer;
    return g_nestedResult;
}
BOOL FakePCoIP(DWORD) { return g_pcoip; }
BOOL FakeBlast(DWORD) { return g_blast; }
BOOL FakeView(DWORD) { return g_view; }

// The nested query fails but has written TRUE, and the wrapper returns that answer and logs the
// failure with "1". After that the fakes are switched one at a time, so each session question is
// shown to depend on its own function.
TEST_F(LibraryWrappers, TheHorizonBridgeAnswersAndAFailedNestedCallStillGivesItsAnswer)
{
    platform::modules::RegisterFakeModule(
        u"vdp_rdpvcbridge.dll", {{"VDP_IsViewSession", Proc(&FakeView)}, {"VDP_IsPCoIPSession", Proc(&FakePCoIP)},
                                 {"VDP_IsBlastSession", Proc(&FakeBlast)}, {"VDP_IsNestedClient", Proc(&FakeNested)}});
    CVdpApiDll bridge(u"vdp_rdpvcbridge.dll");
    // Asked before the load, when nothing is bound: the answer has to be FALSE.
    EXPECT_FALSE(bridge.IsNestedClient(0xFFFFFFFF)) << "unbound";
    ASSERT_TRUE(bridge.Load()) << m_log.All();
    g_nestedAnswer = TRUE;
    g_nestedResult = FALSE;
    EXPECT_TRUE(bridge.IsNestedClient(0xFFFFFFFF));
    EXPECT_TRUE(m_log.Has("Native call to VDP_IsNestedClient failed! result is anyway: 1")) << m_log.All();
    g_pcoip = FALSE;
    g_blast = FALSE;
    g_view = TRUE;
    EXPECT_TRUE(bridge.IsVdpSession(0xFFFFFFFF));
    g_view = FALSE;
    EXPECT_FALSE(bridge.IsVdpSession(0xFFFFFFFF));
    g_blast = TRUE;
    EXPECT_TRUE(bridge.IsBlastSession(0xFFFFFFFF));
    EXPECT_FALSE(bridge.IsPCoIPSession(0xFFFFFFFF));
}

}  // namespace
