// The run-time binding of the print ticket API: a missing module or entry point never reaches a call,
// and a driver crash inside PTGetPrintCapabilities becomes 713.
#include "printtickets/PTWrapper.h"

#include <string>

#include "platform/Module.h"
#include "platform/Spooler.h"
#include "platform/SpoolerFaults.h"
#include "tests/foundation/TraceFile.h"
#include "tests/support/CaseName.h"

namespace modules = platform::modules;
namespace faults = platform::spooler::faults;

namespace {

// The order has to match the result list of CallEveryForwarder, because the missing-entry test
// uses one index for both. It also has to be the order in which Connect binds, since that test
// expects the entries before the gap to work.
const char* const kEntryPoints[] = {"PTOpenProvider",        "PTCloseProvider",
                                    "PTGetPrintCapabilities", "PTConvertDevModeToPrintTicket",
                                    "PTConvertPrintTicketToDevMode", "PTMergeAndValidatePrintTicket",
                                    "PTReleaseMemory"};
// HRESULT_FROM_WIN32 turns 6 into 0x80070006. That tells a real answer of the module about a bad
// handle from the bare 6 a forwarder returns when it is unbound.
constexpr HRESULT kInvalidHandleHresult = HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);

// Each forwarder called so that the bound entry point answers something other than 6: the stand-in
// gives HRESULTs, never the bare number.
std::vector<HRESULT> CallEveryForwarder(CPTWrapper& wrapper)
{
    HPTPROVIDER provider = nullptr;
    ULONG size = 0;
    PDEVMODEW devMode = nullptr;
    DEVMODEW dm{};
    // A braced list is evaluated from left to right, so the calls run in this order and each
    // result lands at the index of its name in kEntryPoints.
    return {wrapper.PTOpenProvider(nullptr, 1, &provider),
            wrapper.PTCloseProvider(nullptr),
            wrapper.PTGetPrintCapabilities(nullptr, nullptr, nullptr, nullptr),
            wrapper.PTConvertDevModeToPrintTicket(nullptr, sizeof dm, &dm, kPTJobScope, nullptr),
            wrapper.PTConvertPrintTicketToDevMode(nullptr, nullptr, kUserDefaultDevmode, kPTJobScope, &size, &devMode,
                                                  nullptr),
            wrapper.PTMergeAndValidatePrintTicket(nullptr, nullptr, nullptr, kPTJobScope, nullptr, nullptr),
            wrapper.PTReleaseMemory(nullptr)};
}

// Keeps the module's real entry points in m_builtin, so a test can register a partial table in its
// place and TearDown can put the full one back.
class PTWrapperTest : public testsupport::TraceFileTest {
protected:
    void SetUp() override
    {
        EnableTrace(0xF);
        HMODULE module = LoadLibraryW(u"prntvpt.dll");
        ASSERT_NE(module, nullptr);
        for (const char* name : kEntryPoints) m_builtin[name] = GetProcAddress(module, name);
        // Released at once, because later checks expect that no reference to the module remains
        // after Disconnect.
        FreeLibrary(module);
    }
    void TearDown() override
    {
        // The platform's own module comes back for the tests that follow.
        modules::RegisterFakeModule(u"prntvpt.dll", m_builtin);
        modules::SetModuleHidden(u"prntvpt.dll", false);
        faults::Clear();
        TraceFileTest::TearDown();
    }
    // Counts lines and not occurrences, so a text found twice in one line counts once. Tests use
    // the number to show that a message came exactly as often as the event behind it.
    int CountTraced(const std::string& text) const
    {
        int n = 0;
        if (FileBytes().empty()) return 0;  // nothing traced yet
        for (const auto& line : Lines()) {
            if (AfterPrefix(line).find(text) != std::string::npos) ++n;
        }
        return n;
    }
    void AddPrinter(const std::u16string& name)
    {
        // The driver goes in before the printer, whose settings refer to it by name. The
        // hole-punch feature is what a test later looks for in the capabilities it reads back.
        auto profile = platform::spooler::ExampleProfile(u"Laser Driver");
        profile.printCapabilities = u"<psf:PrintCapabilities version=\"1\"><psf:Feature name=\"psk:JobHolePunch\"/>"
                                    u"</psf:PrintCapabilities>";
        ASSERT_EQ(platform::spooler::AddDriver(profile), ERROR_SUCCESS);
        platform::spooler::PrinterSettings settings;
        settings.name = name;
        settings.driver = u"Laser Driver";
        ASSERT_EQ(platform::spooler::AddPrinter(settings), ERROR_SUCCESS);
    }

    modules::SymbolTable m_builtin;
};

// A failed Connect is not remembered as final: two attempts give two trace lines, and a third
// succeeds once the module is visible. Until then each forwarder answers the bare 6.
TEST_F(PTWrapperTest, WithoutTheModuleEveryConnectTriesAgainAndNothingIsCalled)
{
    modules::SetModuleHidden(u"prntvpt.dll", true);
    CPTWrapper wrapper;
    EXPECT_EQ(wrapper.Connect(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(wrapper.Connect(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(CountTraced("could not load prntvpt.dll - no support for print tickets"), 2);
    for (HRESULT hr : CallEveryForwarder(wrapper)) EXPECT_EQ(hr, static_cast<HRESULT>(ERROR_INVALID_HANDLE));

    // Once the module is there, the next Connect binds it.
    modules::SetModuleHidden(u"prntvpt.dll", false);
    EXPECT_EQ(wrapper.Connect(), 0u);
    EXPECT_EQ(CountTraced("all required functions successfully loaded from prntvpt.dll"), 1);
}

struct MissingCase {
    const char* what;
    std::size_t missing;  // index into kEntryPoints
    friend void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.what; }
};
class PTWrapperMissingEntry : public PTWrapperTest, public ::testing::WithParamInterface<MissingCase> {};

// Binding stops at the first missing name. With index 2 missing, entries 0 and 1 work, while 2 to
// 6 answer 6 even though 3 to 6 exist in the module. The second Connect returns 0 without closing
// that gap, so a return of 0 does not prove that all entries are bound.
TEST_P(PTWrapperMissingEntry, FirstConnectFailsOnceAndTheEntryPointsFromTheGapOnAnswer6)
{
    modules::SymbolTable partial = m_builtin;
    partial.erase(kEntryPoints[GetParam().missing]);
    modules::RegisterFakeModule(u"prntvpt.dll", partial);
    CPTWrapper wrapper;
    EXPECT_EQ(wrapper.Connect(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(wrapper.Connect(), 0u);
    EXPECT_EQ(CountTraced("all required functions successfully loaded"), 0);
    const auto results = CallEveryForwarder(wrapper);
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (i < GetParam().missing) {
            EXPECT_NE(results[i], static_cast<HRESULT>(ERROR_INVALID_HANDLE)) << kEntryPoints[i];
        } else {
            EXPECT_EQ(results[i], static_cast<HRESULT>(ERROR_INVALID_HANDLE)) << kEntryPoints[i];
        }
    }
}

// The gap at the first, an inner and the last position covers nothing bound, a part bound, and all
// but one bound.
INSTANTIATE_TEST_SUITE_P(PTWrapper, PTWrapperMissingEntry,
                         ::testing::Values(MissingCase{"PTOpenProvider", 0}, MissingCase{"PTGetPrintCapabilities", 2},
                                           MissingCase{"PTReleaseMemory", 6}),
                         testsupport::CaseName{});

TEST_F(PTWrapperTest, BoundCallsReachThePrinterAndDisconnectUnbinds)
{
    AddPrinter(u"Office");
    CPTWrapper wrapper;
    ASSERT_EQ(wrapper.Connect(), 0u);
    HPTPROVIDER provider = nullptr;
    ASSERT_EQ(wrapper.PTOpenProvider(u"Office", 1, &provider), S_OK);
    IStream* caps = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &caps), S_OK);
    BSTR error = nullptr;
    EXPECT_EQ(wrapper.PTGetPrintCapabilities(provider, nullptr, caps, &error), S_OK);
    // Writing left the stream position behind the text, so it has to go back to the start or Read
    // would return nothing.
    LARGE_INTEGER start{0};
    caps->Seek(start, STREAM_SEEK_SET, nullptr);
    char text[256] = {};
    ULONG got = 0;
    caps->Read(text, sizeof text - 1, &got);
    EXPECT_NE(std::string(text, got).find("psk:JobHolePunch"), std::string::npos);
    caps->Release();
    EXPECT_EQ(wrapper.PTCloseProvider(provider), S_OK);
    // The second close reaches the module, which rejects the handle with 0x80070006. A bare 6 here
    // would mean that the forwarder was not bound.
    EXPECT_EQ(wrapper.PTCloseProvider(provider), kInvalidHandleHresult);

    EXPECT_EQ(wrapper.Disconnect(), 0u);
    for (HRESULT hr : CallEveryForwarder(wrapper)) EXPECT_EQ(hr, static_cast<HRESULT>(ERROR_INVALID_HANDLE));
    // Shows that Disconnect gave up the wrapper's reference to the module as well as the function
    // pointers.
    EXPECT_EQ(modules::FindLoadedModule(u"prntvpt.dll"), nullptr);
}

TEST_F(PTWrapperTest, DriverCrashInPrintCapabilitiesIs713AndTheProcessGoesOn)
{
    AddPrinter(u"Office");
    faults::CrashDriver(faults::Call::PrintCapabilities, EXCEPTION_ACCESS_VIOLATION, {u"Office", 0, 1});
    CPTWrapper wrapper;
    ASSERT_EQ(wrapper.Connect(), 0u);
    HPTPROVIDER provider = nullptr;
    ASSERT_EQ(wrapper.PTOpenProvider(u"Office", 1, &provider), S_OK);
    IStream* caps = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &caps), S_OK);
    // The access violation raised inside the driver comes back as a return value. The trace line
    // carries the exception code, 0xc0000005, so the cause is not lost.
    EXPECT_EQ(wrapper.PTGetPrintCapabilities(provider, nullptr, caps, nullptr), CPTWrapper::kDriverCrashed);
    EXPECT_EQ(CountTraced("m_pPTGetPrintCapabilities EXCEPTION', ExceptionCode = 0xc0000005."), 1);
    // The crash was the driver's once; the provider still answers.
    EXPECT_EQ(wrapper.PTGetPrintCapabilities(provider, nullptr, caps, nullptr), S_OK);
    caps->Release();
    EXPECT_EQ(wrapper.PTCloseProvider(provider), S_OK);
}

// Relies on no earlier test leaving the shared instance connected. Any test that connects it has
// to disconnect it again, as the teardown of PrintTicketTest does.
TEST_F(PTWrapperTest, TheProcessInstanceIsUnboundUntilItsFirstConnect)
{
    EXPECT_EQ(ThePTWrapper().PTReleaseMemory(nullptr), static_cast<HRESULT>(ERROR_INVALID_HANDLE));
}

}  // namespace
