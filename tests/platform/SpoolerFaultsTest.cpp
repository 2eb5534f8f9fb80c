/*
 * Checks that a fault injected into the spooler hits the calls it is aimed at and leaves the
 * others working. A test registers a fault, makes plain Win32 printing calls, and judges them by
 * return value, GetLastError, reported sizes and buffer contents. The scope given with a fault
 * holds, in order, the printer name, how many matching calls to let pass, how many to hit, and a
 * paper size; an empty name or a zero means no limit. The fault has to be registered before the
 * call it should hit, and the fixture's TearDown clears what is left.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Gdi.h"
#include "platform/Spooler.h"
#include "platform/SpoolerFaults.h"
#include "tests/platform/SpoolerFixture.h"

using namespace spoolertest;
namespace faults = platform::spooler::faults;
using faults::Call;

namespace {

constexpr DWORD kRpcUnavailable = 1722;

class Faults : public SpoolerFixture {
protected:
    // The base SetUp comes first because AddLocal needs the drivers it registers. Office Laser is
    // the usual target of a fault, and Archive is the printer that shows a named fault stays with
    // its target.
    void SetUp() override
    {
        SpoolerFixture::SetUp();
        AddLocal(u"Office Laser");
        AddLocal(u"Archive", kMonoDriver);
    }
};

// ---- A call fails with an error of the test's choosing, and only the calls the scope names.

struct FailCase {
    // Becomes the last part of the gtest test name, so it has to be unique in its suite and made
    // of letters, digits and underscores.
    const char* name;
    Call call;
    // Makes the call for the printer; true when it succeeded.
    bool (*run)(const std::u16string& printer);
    // Without this, gtest would print the struct as raw bytes, pointers included.
    friend void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }
};

// The name is copied because OpenPrinterW takes a pointer to writable text. A failed open returns
// with no further spooler call, so the test can still read the error.
bool RunOpen(const std::u16string& printer)
{
    std::u16string n = printer;
    HANDLE h = nullptr;
    BOOL ok = OpenPrinterW(n.data(), &h, nullptr);
    if (ok) ClosePrinter(h);
    return ok != FALSE;
}

// A size query returns FALSE even when it works, so success is told by ERROR_INSUFFICIENT_BUFFER
// and any other code counts as the fault. The handle is closed after that comparison, so a test
// that reads GetLastError afterwards relies on a successful close leaving the code alone.
bool RunGetPrinter(const std::u16string& printer)
{
    Printer p = OpenNamed(printer);
    DWORD needed = 0;
    GetPrinterW(p.get(), 2, nullptr, 0, &needed);
    return GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}

// Judged like RunGetPrinter: a driver query with no buffer has worked when it asks for a bigger
// one.
bool RunGetDriver(const std::u16string& printer)
{
    Printer p = OpenNamed(printer);
    DWORD needed = 0;
    GetPrinterDriverW(p.get(), nullptr, 2, nullptr, 0, &needed);
    return GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}

// With mode 0 and no buffers the call returns the size of the DEVMODE, so a positive result is
// success and zero or less is failure.
bool RunDocumentProperties(const std::u16string& printer)
{
    Printer p = OpenNamed(printer);
    std::u16string device = printer;
    return DocumentPropertiesW(nullptr, p.get(), device.data(), nullptr, nullptr, 0) > 0;
}

// With no output buffer the call returns the number of papers, and -1 on failure.
bool RunDeviceCapabilities(const std::u16string& printer)
{
    return DeviceCapabilitiesW(printer.c_str(), u"NUL:", DC_PAPERS, nullptr, nullptr) > 0;
}

bool RunCreateDC(const std::u16string& printer)
{
    HDC dc = CreateDCW(nullptr, printer.c_str(), nullptr, nullptr);
    if (dc != nullptr) DeleteDC(dc);
    return dc != nullptr;
}

// False can also mean that the open failed; the error code the test compares next tells the two
// apart.
bool RunClose(const std::u16string& printer)
{
    std::u16string n = printer;
    HANDLE h = nullptr;
    if (!OpenPrinterW(n.data(), &h, nullptr)) return false;
    // A failed close leaves the handle open; it is left so, as a caller that only logs the failure does.
    return ClosePrinter(h) != FALSE;
}

class FailedCall : public Faults, public ::testing::WithParamInterface<FailCase> {};

// The fault is set for "OFFICE LASER" and hits "Office Laser", so names match without regard to
// case. Archive is called first to show that a call for another printer does not use up the single
// hit.
TEST_P(FailedCall, FailsWithTheErrorForTheNamedPrinterOnly)
{
    const FailCase& c = GetParam();
    faults::FailCall(c.call, kRpcUnavailable, {u"OFFICE LASER", 0, 1});
    EXPECT_TRUE(c.run(u"Archive")) << "another printer is not hit";
    // Clears the code left by the Archive call, such as ERROR_INSUFFICIENT_BUFFER from a size
    // query, so the next check sees what the failing call set.
    SetLastError(0);
    EXPECT_FALSE(c.run(u"Office Laser"));
    EXPECT_EQ(GetLastError(), kRpcUnavailable);
    EXPECT_TRUE(c.run(u"Office Laser")) << "hit once, the next call works";
}

// One call is let pass in total, not one for each printer: Office Laser uses it up, so Archive
// fails on its very first call.
TEST_P(FailedCall, SkipsTheCallsItIsToletPass)
{
    const FailCase& c = GetParam();
    faults::FailCall(c.call, ERROR_NOT_ENOUGH_MEMORY, {{}, 1, 0});
    EXPECT_TRUE(c.run(u"Office Laser"));
    EXPECT_FALSE(c.run(u"Office Laser"));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(c.run(u"Archive")) << "without times it goes on failing";
}

// The Call and the runner in a row must belong together. If the runner never made the faulted
// call, it would succeed where the tests expect a failure.
INSTANTIATE_TEST_SUITE_P(Spooler, FailedCall,
                         ::testing::Values(FailCase{"OpenPrinter", Call::OpenPrinter, RunOpen},
                                           FailCase{"ClosePrinter", Call::ClosePrinter, RunClose},
                                           FailCase{"GetPrinter", Call::GetPrinter, RunGetPrinter},
                                           FailCase{"GetPrinterDriver", Call::GetPrinterDriver, RunGetDriver},
                                           FailCase{"DocumentProperties", Call::DocumentProperties, RunDocumentProperties},
                                           FailCase{"DeviceCapabilities", Call::DeviceCapabilities, RunDeviceCapabilities},
                                           FailCase{"CreateDC", Call::CreateDC, RunCreateDC}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Faults, EnumerationAndTheDefaultPrinterFailToo)
{
    faults::FailCall(Call::EnumPrinters, kRpcUnavailable, {{}, 0, 1});
    // Both start at 5 so that the zero checked in needed below must have been written by the
    // failing call.
    DWORD needed = 5, count = 5;
    EXPECT_FALSE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &count));
    EXPECT_EQ(GetLastError(), kRpcUnavailable);
    EXPECT_EQ(needed, 0u);
    // EnumNames makes two enumeration calls, and both work because the fault's single hit is
    // spent.
    EXPECT_EQ(EnumNames(PRINTER_ENUM_LOCAL).size(), 2u);

    ASSERT_TRUE(SetDefaultPrinterW(u"Archive"));
    faults::FailCall(Call::GetDefaultPrinter, ERROR_ACCESS_DENIED);
    char16_t name[32];
    // 32 characters are ample for "Archive", so the failure cannot come from a short buffer.
    DWORD size = 32;
    EXPECT_FALSE(GetDefaultPrinterW(name, &size));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(Faults, OnePaperOfTheDriverCannotGetADeviceContext)
{
    // No limit on hits is set, so it is the paper alone that lets the A4 request through
    // afterwards.
    faults::FailCall(Call::CreateDC, ERROR_NOT_ENOUGH_MEMORY, {{}, 0, 0, DMPAPER_LETTER});
    DEVMODEW dm{};
    dm.dmSize = sizeof dm;
    // dmPaperSize counts only when its bit is set in dmFields; without it the request would not
    // name a paper.
    dm.dmFields = DM_PAPERSIZE;
    dm.dmPaperSize = DMPAPER_LETTER;
    EXPECT_EQ(CreateDCW(nullptr, u"Office Laser", nullptr, &dm), nullptr);
    dm.dmPaperSize = DMPAPER_A4;
    HDC a4 = CreateDCW(nullptr, u"Office Laser", nullptr, &dm);
    EXPECT_NE(a4, nullptr);
    DeleteDC(a4);
}

// ---- The size grows between the two calls, as if a printer had been added.

struct GrowCase {
    const char* name;
    Call call;
    friend void PrintTo(const GrowCase& c, std::ostream* os) { *os << c.name; }
};

class Growth : public Faults, public ::testing::WithParamInterface<GrowCase> {
protected:
    // Gives the three size-query calls one shape so a single test can drive them. The default
    // branch serves GetPrinterDriver, and EnumPrinters ignores the handle.
    BOOL Query(HANDLE printer, LPBYTE buffer, DWORD size, DWORD& needed)
    {
        DWORD count = 0;
        switch (GetParam().call) {
        case Call::EnumPrinters: return EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, buffer, size, &needed, &count);
        case Call::GetPrinter: return GetPrinterW(printer, 2, buffer, size, &needed);
        default: return GetPrinterDriverW(printer, nullptr, 3, buffer, size, &needed);
        }
    }
};

// If the first query reports 300 bytes, the second call offers 300 and is told 800, and the third
// offers 800 and succeeds because the growth happens once.
TEST_P(Growth, TheSecondCallAsksForMore)
{
    Printer printer = Open(u"Office Laser");
    faults::GrowBetweenCalls(GetParam().call, 500, {{}, 0, 1});
    DWORD needed = 0;
    ASSERT_FALSE(Query(printer.get(), nullptr, 0, needed));
    const DWORD first = needed;
    // Allocated at the grown size from the start so the third call can use it too; the second call
    // still states only the first size.
    std::vector<BYTE> buffer(first + 500);
    EXPECT_FALSE(Query(printer.get(), buffer.data(), first, needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(needed, first + 500);
    EXPECT_TRUE(Query(printer.get(), buffer.data(), needed, needed)) << "a caller that asks again gets it";
}

INSTANTIATE_TEST_SUITE_P(Spooler, Growth,
                         ::testing::Values(GrowCase{"EnumPrinters", Call::EnumPrinters},
                                           GrowCase{"GetPrinter", Call::GetPrinter},
                                           GrowCase{"GetPrinterDriver", Call::GetPrinterDriver}),
                         [](const auto& info) { return std::string(info.param.name); });

// Repeats the growth case with no fault registered, which shows that the injected growth behaves
// like a real change in the printer list.
TEST_F(Faults, APrinterReallyAddedBetweenTheCallsDoesTheSame)
{
    DWORD needed = 0, count = 0;
    ASSERT_FALSE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &count));
    std::vector<BYTE> buffer(needed);
    AddLocal(u"Latecomer");
    // A separate variable keeps the old size for the comparison below.
    DWORD again = 0;
    EXPECT_FALSE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, buffer.data(), needed, &again, &count));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_GT(again, needed);
    EXPECT_EQ(count, 0u);
}

// ---- Drivers that report absurd counts.

TEST_F(Faults, ADriverMayClaimAbsurdCounts)
{
    faults::OverrideCapability(DC_PAPERS, 0x7FFFFFFF, {u"Office Laser"});
    EXPECT_EQ(DeviceCapabilitiesW(u"Office Laser", u"NUL:", DC_PAPERS, nullptr, nullptr), 0x7FFFFFFF);
    // Into a buffer it still writes only the papers it has, so a caller's guard is what stands between
    // the claim and an allocation.
    std::vector<WORD> papers(5 + 8, 0xCDCD);
    // DC_PAPERS fills an array of WORDs although the parameter is typed as text, hence the cast.
    // Of the 13 elements, 0 to 4 take the five real papers and the other eight keep 0xCDCD, which
    // would show a write past the end.
    EXPECT_EQ(DeviceCapabilitiesW(u"Office Laser", u"NUL:", DC_PAPERS, reinterpret_cast<LPWSTR>(papers.data()), nullptr),
              0x7FFFFFFF);
    EXPECT_EQ(papers[4], DMPAPER_ENV_DL);
    EXPECT_EQ(papers[5], 0xCDCD);
    EXPECT_EQ(DeviceCapabilitiesW(u"Archive", u"NUL:", DC_PAPERS, nullptr, nullptr), 5) << "another printer";
}

TEST_F(Faults, ListsThatDisagreeInLength)
{
    // Ten paper names but nine paper numbers, as broken drivers answer.
    faults::OverrideCapability(DC_PAPERNAMES, 10, {}, true);
    // Without the final true, the override also rules the call that fills the buffer: it returns 4
    // and writes four WORDs, though the driver has five papers.
    faults::OverrideCapability(DC_PAPERS, 4);
    EXPECT_EQ(DeviceCapabilitiesW(u"Office Laser", u"NUL:", DC_PAPERNAMES, nullptr, nullptr), 10);
    // Room for the five real names, CCHPAPERNAME characters each; the claimed ten would not fit.
    std::vector<char16_t> names(5 * CCHPAPERNAME);
    EXPECT_EQ(DeviceCapabilitiesW(u"Office Laser", u"NUL:", DC_PAPERNAMES, names.data(), nullptr), 5)
        << "the size query alone is overridden";
    std::vector<WORD> papers(5, 0xCDCD);
    EXPECT_EQ(DeviceCapabilitiesW(u"Office Laser", u"NUL:", DC_PAPERS, reinterpret_cast<LPWSTR>(papers.data()), nullptr),
              4);
    EXPECT_EQ(papers[3], DMPAPER_A5);
    EXPECT_EQ(papers[4], 0xCDCD) << "no more than it claims";
}

// The override is bound to one index, so the vertical resolution keeps its real 600. A zero
// resolution matters to callers that divide by it.
TEST_F(Faults, ADeviceContextMayReportIllegalFigures)
{
    faults::OverrideDeviceCaps(LOGPIXELSX, 0, {u"Office Laser"});
    HDC dc = CreateDCW(nullptr, u"Office Laser", nullptr, nullptr);
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSX), 0);
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), 600);
    DeleteDC(dc);
}

// ---- Drivers that crash or hang.

class Crash : public Faults, public ::testing::WithParamInterface<FailCase> {};

// The crash surfaces as a C++ exception, so the stack unwinds normally and a runner's Printer
// still closes its handle.
TEST_P(Crash, ThrowsTheExceptionCodeOutOfTheCall)
{
    faults::CrashDriver(GetParam().call, EXCEPTION_ACCESS_VIOLATION, {u"Office Laser"});
    EXPECT_TRUE(GetParam().run(u"Archive"));
    try {
        GetParam().run(u"Office Laser");
        FAIL() << "the driver did not crash";
    } catch (const platform::DriverCrash& crash) {
        EXPECT_EQ(crash.code, EXCEPTION_ACCESS_VIOLATION);
    }
}

INSTANTIATE_TEST_SUITE_P(Spooler, Crash,
                         ::testing::Values(FailCase{"DocumentProperties", Call::DocumentProperties, RunDocumentProperties},
                                           FailCase{"DeviceCapabilities", Call::DeviceCapabilities, RunDeviceCapabilities},
                                           FailCase{"CreateDC", Call::CreateDC, RunCreateDC}),
                         [](const auto& info) { return std::string(info.param.name); });

// The second thread sits in the driver while this one queries Archive, so the hang must not hold
// anything the other printer's call needs.
TEST_F(Faults, AHungDriverBlocksOnlyItsCallersUntilReleased)
{
    auto gate = faults::HangDriver(Call::DeviceCapabilities, {u"Office Laser"});
    int result = 0;
    std::thread caller([&] { result = DeviceCapabilitiesW(u"Office Laser", u"NUL:", DC_BINS, nullptr, nullptr); });
    ASSERT_TRUE(gate->WaitUntilEntered());
    EXPECT_EQ(DeviceCapabilitiesW(u"Archive", u"NUL:", DC_BINS, nullptr, nullptr), 3) << "other printers answer";
    // Reading result here does not race with the other thread, which assigns it only after the
    // call returns from the closed gate.
    EXPECT_EQ(result, 0) << "still inside the driver";
    // Must come before join, which would otherwise wait forever on the blocked call.
    gate->Release();
    caller.join();
    EXPECT_EQ(result, 3);
    EXPECT_EQ(DeviceCapabilitiesW(u"Office Laser", u"NUL:", DC_BINS, nullptr, nullptr), 3) << "a released gate stays open";
}

TEST_F(Faults, ClearingReleasesAHungDocumentPropertiesCall)
{
    auto gate = faults::HangDriver(Call::DocumentProperties);
    // Opened on this thread beforehand, so the worker does nothing with the spooler but the call
    // that hangs.
    Printer printer = Open(u"Office Laser");
    LONG result = 0;
    std::thread caller([&] {
        std::u16string device = u"Office Laser";
        result = DocumentPropertiesW(nullptr, printer.get(), device.data(), nullptr, nullptr, 0);
    });
    ASSERT_TRUE(gate->WaitUntilEntered());
    // Takes the place of Release: dropping the faults has to let the blocked caller go, or the
    // join would never return. The test's own gate stays usable and still reports its one entry.
    faults::Clear();
    caller.join();
    EXPECT_GT(result, 0);
    EXPECT_EQ(gate->Entered(), 1u);
}

TEST_F(Faults, AFreshStateDirectoryStartsWithoutFaults)
{
    // Left without a scope, so it would hit any open. Both outcomes fail inside the block, since
    // the new directory has no printers, and the error code is what shows that the fault did not
    // follow.
    faults::FailCall(Call::OpenPrinter, kRpcUnavailable);
    {
        testsupport::TestStateDir fresh;
        std::u16string name = u"Anything";
        HANDLE h = nullptr;
        EXPECT_FALSE(OpenPrinterW(name.data(), &h, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PRINTER_NAME) << "the fault went with the old directory";
    }
}

}  // namespace
