/*
 * Checks three helpers around system calls that can fail: PDocumentProperties, which shields the
 * caller from a crashing printer driver, CNetTools, which judges network addresses, and
 * CLibraryHandle, which binds one function of a library at run time. The tests install hooks, hide
 * Dnsapi.dll or make WSAStartup fail, call the helper and then look at its result, the trace lines
 * and the recorded events. Those switches outlive a single test, so the fixtures undo them in
 * TearDown; one left set would change the outcome of later tests.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "foundation/system/Util.h"
#include "platform/EventLog.h"
#include "platform/Module.h"
#include "platform/Resources.h"
#include "platform/Text.h"
#include "platform/Winsock.h"
#include "tests/foundation/TraceMessages.h"
#include "tests/support/CaseName.h"

using platform::N;

namespace {

class DocumentPropertiesTest : public testsupport::TraceMessageTest {
protected:
    void SetUp() override
    {
        TraceMessageTest::SetUp();
        platform::eventlog::StartRecording();
    }
    void TearDown() override
    {
        platform::eventlog::StopRecording();
        platform::drivers::ClearDriverHooks();
        platform::resources::UnregisterStringTable(nullptr);
        TraceMessageTest::TearDown();
    }
    static void Crash(const std::u16string& device, DWORD code)
    {
        // The hook runs after this function has returned, so code is captured by value.
        platform::drivers::SetDocumentPropertiesHook(device, [code](HWND, HANDLE, LPWSTR, PDEVMODEW, PDEVMODEW, DWORD) -> LONG {
            throw platform::DriverCrash{code};
        });
    }
};

TEST_F(DocumentPropertiesTest, AWorkingDriverIsCalledWithExactlyTheArguments)
{
    DEVMODEW in{}, out{};
    HANDLE printer = reinterpret_cast<HANDLE>(0x77);
    platform::drivers::SetDocumentPropertiesHook(u"Office Laser", [&](HWND w, HANDLE p, LPWSTR, PDEVMODEW o, PDEVMODEW i, DWORD m) {
        EXPECT_EQ(w, nullptr);
        EXPECT_EQ(p, printer);
        EXPECT_EQ(o, &out);
        EXPECT_EQ(i, &in);
        EXPECT_EQ(m, DM_OUT_BUFFER | DM_IN_BUFFER);
        return IDOK;
    });
    char16_t device[] = u"Office Laser";
    EXPECT_EQ(PDocumentProperties(nullptr, printer, device, &out, &in, DM_OUT_BUFFER | DM_IN_BUFFER), IDOK);
    // An ordinary failure of the driver is passed on as it is, without an event.
    char16_t other[] = u"No Driver";
    // No hook is registered under this name, so the -1 is an ordinary failure; the empty event
    // list then covers this call and the successful one.
    EXPECT_EQ(PDocumentProperties(nullptr, printer, other, nullptr, nullptr, 0), -1);
    EXPECT_TRUE(platform::eventlog::Recorded().empty());
}

TEST_F(DocumentPropertiesTest, ACrashingDriverGivesMinusOneATraceLineAndAnEvent)
{
    Crash(u"Office Laser", EXCEPTION_ACCESS_VIOLATION);
    char16_t device[] = u"Office Laser";
    EXPECT_EQ(PDocumentProperties(nullptr, nullptr, device, nullptr, nullptr, 0), -1);
    EXPECT_EQ(TagOf("DocumentProperties EXCEPTION for printer 'Office Laser', ExceptionCode = 0xc0000005."), "_ERR_");
    const auto events = platform::eventlog::Recorded();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
    ASSERT_EQ(events[0].strings.size(), 1u);
    EXPECT_EQ(N(events[0].strings[0]),
              "Printer driver of printer 'Office Laser' crashed when reading DocumentProperties, ExceptionCode = "
              "0xc0000005. (Hint: add printer driver to BlockProperties value in registry.)");
}

TEST_F(DocumentPropertiesTest, AnyOtherExceptionIsCaughtAndTheStringTableWins)
{
    // String 74 replaces the built-in event text, and its placeholders take the printer name first
    // and the code second.
    platform::resources::RegisterStringTable(nullptr, {{74, u"Driver of '%s' failed with 0x%x."}});
    platform::drivers::SetDocumentPropertiesHook(u"Odd", [](HWND, HANDLE, LPWSTR, PDEVMODEW, PDEVMODEW, DWORD) -> LONG {
        throw std::runtime_error("driver bug");
    });
    char16_t device[] = u"Odd";
    EXPECT_EQ(PDocumentProperties(nullptr, nullptr, device, nullptr, nullptr, 0), -1);
    const auto events = platform::eventlog::Recorded();
    ASSERT_EQ(events.size(), 1u);
    // A C++ exception carries no Windows exception code, so it is reported under e06d7363, the
    // code the Visual C++ runtime raises for a throw.
    EXPECT_EQ(N(events[0].strings[0]), "Driver of 'Odd' failed with 0xe06d7363.");
}

struct AddressCase {
    const char* what;
    const char16_t* address;
    DWORD withDns;     // the result with the system's DNS check
    DWORD withoutDns;  // the result when Dnsapi.dll cannot be loaded
    friend void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.what; }
};

class NetAddressSyntax : public testsupport::StateDirTest, public ::testing::WithParamInterface<AddressCase> {
protected:
    void TearDown() override { platform::modules::SetModuleHidden(u"Dnsapi.dll", false); }
};

TEST_P(NetAddressSyntax, AcceptsAddressesAndHostNames)
{
    const auto& c = GetParam();
    CNetTools tools;
    EXPECT_EQ(tools.ValidateNetAddrSyntax(c.address), c.withDns);
    // Hidden before the second object exists, so that object has to do its own lookup and finds
    // nothing; tools may already hold the library.
    platform::modules::SetModuleHidden(u"Dnsapi.dll", true);
    CNetTools without;
    EXPECT_EQ(without.ValidateNetAddrSyntax(c.address), c.withoutDns);
}

// In the table kNumeric answers texts made only of digits and dots that are not a full IPv4
// address, such as 10.1, and kBadChar answers a colon or a blank.
constexpr DWORD kNumeric = DNS_ERROR_NUMERIC_NAME;
constexpr DWORD kBadChar = DNS_ERROR_INVALID_NAME_CHAR;

INSTANTIATE_TEST_SUITE_P(
    Addresses, NetAddressSyntax,
    ::testing::Values(AddressCase{"dotted IPv4", u"192.168.10.20", 0, 0}, AddressCase{"IPv6 loopback", u"::1", 0, 0},
                      AddressCase{"IPv6 link local", u"fe80::20c:29ff:fe12:3456", 0, 0},
                      AddressCase{"host name", u"printserver01", 0, 0},
                      AddressCase{"full host name", u"print.example.com", 0, 0},
                      AddressCase{"digits only", u"8080", kNumeric, 1},
                      AddressCase{"IPv4 with a port goes to the DNS check", u"1.2.3.4:80", kBadChar, 0},
                      AddressCase{"short IPv4 form is no address", u"10.1", kNumeric, 0},
                      AddressCase{"five numbers", u"1.2.3.4.5", kNumeric, 0},
                      AddressCase{"blank inside", u"print server", kBadChar, 0},
                      AddressCase{"empty", u"", ERROR_INVALID_NAME, 1}),
    testsupport::CaseName());

class NetToolsTest : public testsupport::TraceMessageTest {
protected:
    void TearDown() override
    {
        platform::modules::SetModuleHidden(u"Dnsapi.dll", false);
        platform::winsock::FailStartup(0);
        TraceMessageTest::TearDown();
    }
};

TEST_F(NetToolsTest, NullTextIsRefused)
{
    CNetTools tools;
    EXPECT_NE(tools.ValidateNetAddrSyntax(nullptr), 0u);
}

TEST_F(NetToolsTest, MissingDnsCheckIsTracedAndLoadedLaterWhenItAppears)
{
    platform::modules::SetModuleHidden(u"Dnsapi.dll", true);
    CNetTools tools;
    EXPECT_EQ(tools.ValidateNetAddrSyntax(u"12345"), 1u);
    EXPECT_EQ(TagOf("Could not load DnsValidateName_W from Dnsapi.dll, address check disabled..."), "_ERR_");
    platform::modules::SetModuleHidden(u"Dnsapi.dll", false);
    // The same object now returns the DNS code instead of 1, so the earlier failure to load was
    // not remembered as final.
    EXPECT_EQ(tools.ValidateNetAddrSyntax(u"12345"), static_cast<DWORD>(DNS_ERROR_NUMERIC_NAME));
}

TEST_F(NetToolsTest, WithoutWinsockOnlyTheDigitRuleIsLeftAndOthersKeepTheirStartup)
{
    WSADATA data{};
    // WSAStartup is counted per process; this takes one start-up that the failed ones inside
    // CNetTools must leave alone.
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);  // someone else's
    platform::winsock::FailStartup(WSASYSNOTREADY);
    CNetTools tools;
    // Dnsapi.dll is available here, yet the answer is the plain 1: a failed WSAStartup also skips
    // the DNS check.
    EXPECT_EQ(tools.ValidateNetAddrSyntax(u"12345"), 1u);
    EXPECT_EQ(tools.ValidateNetAddrSyntax(u"1.2.3.4:80"), 0u);
    EXPECT_EQ(TagOf("WSAStartup failed: 10091\n"), "_ERR_");
    platform::winsock::FailStartup(0);
    EXPECT_EQ(WSACleanup(), 0);  // the other start-up was not ended along the way
    // The count is back at zero, so this fails; success would mean that CNetTools had left a
    // start-up of its own behind.
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
}

}  // namespace

// ---- The holder of a library loaded at run time.

class LibraryHandleTest : public NetToolsTest {};

TEST_F(LibraryHandleTest, BindsOnceHoldsTheLibraryAndFreesIt)
{
    CLibraryHandle holder;
    const FARPROC entry = holder.Bind(u"Dnsapi.dll", "DnsValidateName_W");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(holder.Bind(u"Dnsapi.dll", "DnsValidateName_W"), entry);
    EXPECT_EQ(holder.Bind(u"Dnsapi.dll", "DnsQuery_W"), nullptr) << "one entry point per holder";
    // GetModuleHandleW takes no reference of its own, so it can show whether the library is loaded
    // without keeping it loaded.
    EXPECT_EQ(GetModuleHandleW(u"Dnsapi.dll"), holder.GetModule());
    holder.Free();
    EXPECT_EQ(holder.GetModule(), nullptr);
    EXPECT_EQ(holder.GetEntryPoint(), nullptr);
    EXPECT_EQ(GetModuleHandleW(u"Dnsapi.dll"), nullptr) << "the load is given back";
    holder.Free();
}

TEST_F(LibraryHandleTest, AMissingLibraryIsTriedAgainAndTheCallersHolderServesTheCheck)
{
    platform::modules::SetModuleHidden(u"Dnsapi.dll", true);
    CLibraryHandle holder;
    EXPECT_EQ(holder.Bind(u"Dnsapi.dll", "DnsValidateName_W"), nullptr);
    // This overload works on the caller's holder, which failed to bind a moment ago; the digit
    // rule answers and the holder stays usable for the retry below.
    EXPECT_EQ(CNetTools::ValidateNetAddrSyntax(holder, u"12345"), 1u);
    platform::modules::SetModuleHidden(u"Dnsapi.dll", false);
    EXPECT_EQ(CNetTools::ValidateNetAddrSyntax(holder, u"12345"), static_cast<DWORD>(DNS_ERROR_NUMERIC_NAME));
    EXPECT_NE(holder.GetModule(), nullptr) << "the holder keeps the library for the next check";
}
