// The printer handle opened past the spooler's cache: the names it asks for, what a second open does
// to the first handle, and the cached open when the spooler library lacks the uncached one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Module.h"
#include "printers/PrinterHandle.h"
#include "tests/foundation/TraceFile.h"
#include "tests/printers/PrinterTestSupport.h"

using namespace printertest;

namespace {

// The arguments are copied, because a test reads them after Open has returned, when the caller's
// structures may be gone.
struct OpenCall {
    std::u16string name;
    UINT optionsSize;
    DWORD optionsFlags;
    ACCESS_MASK access;
};
std::vector<OpenCall> g_calls;

// Takes the place of OpenPrinter2W in the fake module. It records the call first and then passes
// it on, so failed opens are recorded too and the handles are ones GetPrinterW knows. Absent
// structures are recorded as zeros.
BOOL RecordingOpenPrinter2(LPCWSTR name, HANDLE* printer, LPPRINTER_DEFAULTSW defaults, PRINTER_OPTIONSW* options)
{
    g_calls.push_back({name != nullptr ? name : u"(null)", options != nullptr ? options->cbSize : 0,
                       options != nullptr ? options->dwFlags : 0, defaults != nullptr ? defaults->DesiredAccess : 0});
    return OpenPrinter2W(name, printer, defaults, options);
}

BOOL (*const kRealOpenPrinter2)(LPCWSTR, HANDLE*, LPPRINTER_DEFAULTSW, PRINTER_OPTIONSW*) = &OpenPrinter2W;

class PrinterHandleTest : public testsupport::TraceFileTest, protected MachineMixin {
protected:
    void SetUp() override
    {
        SetUpMachine();
        g_calls.clear();
        platform::modules::RegisterFakeModule(u"Winspool.drv", {{"OpenPrinter2W", platform::modules::Proc(&RecordingOpenPrinter2)}});
    }
    void TearDown() override
    {
        // Puts the plain function back for later tests. This also undoes the empty module that one
        // test registers.
        platform::modules::RegisterFakeModule(u"Winspool.drv", {{"OpenPrinter2W", platform::modules::Proc(kRealOpenPrinter2)}});
        TearDownMachine();
        TraceFileTest::TearDown();
    }
    int LinesWith(const std::string& text)
    {
        int count = 0;
        for (const std::string& line : Lines()) {
            if (line.find(text) != std::string::npos) ++count;
        }
        return count;
    }
};

TEST_F(PrinterHandleTest, OpensThePrinterWithoutTheCache)
{
    AddPrinter(u"Office");
    CPrinterHandle handle;
    ASSERT_TRUE(handle.Open(nullptr, u"Office", PRINTER_ACCESS_USE));
    ASSERT_NE(handle.GetHandle(), nullptr);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].name, u"Office");
    // PRINTER_OPTIONSW is two 32-bit fields, cbSize and dwFlags, hence 8 bytes.
    EXPECT_EQ(g_calls[0].optionsSize, 8u);
    EXPECT_EQ(g_calls[0].optionsFlags, PRINTER_OPTION_NO_CACHE);
    EXPECT_EQ(g_calls[0].access, PRINTER_ACCESS_USE);

    DWORD needed = 0;
    // A size query without a buffer shows whether the handle is alive: an open one answers
    // ERROR_INSUFFICIENT_BUFFER, a closed one ERROR_INVALID_HANDLE.
    EXPECT_FALSE(GetPrinterW(handle, 2, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(PrinterHandleTest, ServerNameComesFirstWithTheBackslashes)
{
    CPrinterHandle handle;
    // No printer is added, so each open fails, but the name it asked for is still recorded. A null
    // or empty server adds no prefix; SRV puts two backslashes, SRV and one more backslash in
    // front of the printer name or of the ,XcvPort form.
    EXPECT_FALSE(handle.Open(u"SRV", u"Queue", PRINTER_ACCESS_USE));
    EXPECT_FALSE(handle.Open(u"", u"Queue", PRINTER_ACCESS_USE));
    EXPECT_FALSE(handle.OpenXcvMonitor(nullptr, u"Local Port", SERVER_ACCESS_ADMINISTER));
    EXPECT_FALSE(handle.OpenXcvPort(u"SRV", u"LPT1:", SERVER_ACCESS_ADMINISTER));
    ASSERT_EQ(g_calls.size(), 4u);
    EXPECT_EQ(g_calls[0].name, u"\\\\SRV\\Queue");
    EXPECT_EQ(g_calls[1].name, u"Queue");
    EXPECT_EQ(g_calls[2].name, u",XcvMonitor Local Port");
    EXPECT_EQ(g_calls[3].name, u"\\\\SRV\\,XcvPort LPT1:");
    EXPECT_EQ(handle.GetHandle(), nullptr);
}

TEST_F(PrinterHandleTest, SecondOpenClosesTheFirstHandle)
{
    AddPrinter(u"Office");
    AddPrinter(u"Lab");
    CPrinterHandle handle;
    ASSERT_TRUE(handle.Open(nullptr, u"Office", PRINTER_ACCESS_USE));
    const HANDLE first = handle.GetHandle();
    ASSERT_TRUE(handle.Open(nullptr, u"Lab", PRINTER_ACCESS_USE));
    DWORD needed = 0;
    // The saved value must be dead now. This relies on the second open returning a different
    // value, or the query would reach the new handle.
    EXPECT_FALSE(GetPrinterW(first, 2, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(PrinterHandleTest, EmptyNameTouchesNothingAndWritesNoLine)
{
    // Info lines are traced as well, so that one of them would also change the count. The count is
    // taken after the successful open, which may write lines of its own.
    EnableTrace(QV_TRACE_ERROR | QV_TRACE_INFO);
    AddPrinter(u"Office");
    CPrinterHandle handle;
    ASSERT_TRUE(handle.Open(nullptr, u"Office", PRINTER_ACCESS_USE));
    const HANDLE open = handle.GetHandle();
    const std::size_t before = Lines().size();
    EXPECT_FALSE(handle.Open(nullptr, u"", PRINTER_ACCESS_USE));
    EXPECT_FALSE(handle.Open(u"SRV", nullptr, PRINTER_ACCESS_USE));
    EXPECT_EQ(handle.GetHandle(), open);
    EXPECT_EQ(Lines().size(), before);
    DWORD needed = 0;
    EXPECT_FALSE(GetPrinterW(open, 2, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(PrinterHandleTest, WithoutTheUncachedOpenEveryOpenSaysSoAndUsesTheCachedOne)
{
    EnableTrace(QV_TRACE_ERROR);
    // A module without OpenPrinter2W makes the lookup fail. Two opens must give two error lines,
    // so the message may not be limited to the first failure.
    platform::modules::RegisterFakeModule(u"Winspool.drv", {});
    AddPrinter(u"Office");
    CPrinterHandle handle;
    ASSERT_TRUE(handle.Open(nullptr, u"Office", PRINTER_ACCESS_USE));
    ASSERT_TRUE(handle.Open(nullptr, u"Office", PRINTER_ACCESS_USE));
    EXPECT_NE(handle.GetHandle(), nullptr);
    EXPECT_EQ(LinesWith("Error, could not use OpenPrinter2!"), 2);
}

TEST_F(PrinterHandleTest, FailedOpenLeavesNoHandle)
{
    EnableTrace(QV_TRACE_ERROR);
    CPrinterHandle handle;
    EXPECT_FALSE(handle.Open(nullptr, u"Nobody", PRINTER_ACCESS_USE));
    EXPECT_EQ(handle.GetHandle(), nullptr);
    // 1801 is ERROR_INVALID_PRINTER_NAME, the answer for a name the spooler does not have.
    EXPECT_EQ(LinesWith("Opening printer failed with error 1801."), 1);
}

}  // namespace
