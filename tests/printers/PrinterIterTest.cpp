// The spooler snapshot the list is built from: one enumeration with the two-call size protocol, and
// the printers the list takes out of its scope.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "printers/PrinterIter.h"
#include "tests/printers/PrinterTestSupport.h"
#include "tests/support/CaseName.h"

using namespace printertest;
using platform::spooler::faults::Call;

namespace {

// Drives CPrinterIter over the test spooler. Initialize takes a snapshot, First and Next hand out
// its names, GetDriverName answers for the current position, and FindAndRemoveFromIterScope takes
// a printer out by name. Printers and faults must be in place before Initialize, since a snapshot
// once taken does not follow the spooler. Walk starts again from First and so shows what is left
// after removals, moving the position as it goes.
std::vector<std::u16string> Walk(CPrinterIter& iter)
{
    std::vector<std::u16string> names;
    CStringW name;
    for (bool more = iter.First(&name); more; more = iter.Next(&name)) names.push_back(name.Str());
    return names;
}

class PrinterIterTest : public PrinterListTest {};

// No printers is a success without a valid snapshot: Initialize returns true while IsValid is
// false. Only the result of Initialize tells an empty computer from a failure.
TEST_F(PrinterIterTest, ComputerWithoutPrintersIsFineAndYieldsNothing)
{
    CPrinterIter iter;
    EXPECT_TRUE(iter.Initialize());
    EXPECT_FALSE(iter.IsValid());
    CStringW name;
    EXPECT_FALSE(iter.First(&name));
}

TEST_F(PrinterIterTest, SnapshotIsTakenOnceAndIncludesTheUsersConnections)
{
    AddPrinter(u"Alpha");
    ASSERT_EQ(platform::spooler::AddConnection({}, u"PRINTSRV", u"Queue", {kDriver}), ERROR_SUCCESS);
    CPrinterIter iter;
    ASSERT_TRUE(iter.Initialize());
    AddPrinter(u"Beta");
    // The second call succeeds without asking the spooler again, so Beta, added in between, stays
    // out of the walk below.
    EXPECT_TRUE(iter.Initialize());
    EXPECT_EQ(Walk(iter), (std::vector<std::u16string>{u"Alpha", u"\\\\PRINTSRV\\Queue"}));
}

TEST_F(PrinterIterTest, RemovingIgnoresLetterCaseAndTakesAPrinterOnce)
{
    // The two printers have different drivers, so the name handed back shows that it belongs to
    // the printer taken out.
    AddPrinter(u"Alpha", kOtherDriver);
    AddPrinter(u"Beta");
    CPrinterIter iter;
    ASSERT_TRUE(iter.Initialize());

    CStringW driver;
    EXPECT_TRUE(iter.FindAndRemoveFromIterScope(u"ALPHA", &driver));
    EXPECT_EQ(driver.Str(), kOtherDriver);
    EXPECT_FALSE(iter.FindAndRemoveFromIterScope(u"alpha", &driver));
    EXPECT_FALSE(iter.FindAndRemoveFromIterScope(nullptr, &driver));
    EXPECT_EQ(Walk(iter), (std::vector<std::u16string>{u"Beta"}));

    // The driver output is optional; null removes the printer all the same.
    EXPECT_TRUE(iter.FindAndRemoveFromIterScope(u"Beta", nullptr));
    CStringW name;
    EXPECT_FALSE(iter.First(&name));
}

TEST_F(PrinterIterTest, NullItemLeavesThePositionAlone)
{
    AddPrinter(u"Alpha");
    AddPrinter(u"Beta");
    CPrinterIter iter;
    ASSERT_TRUE(iter.Initialize());
    CStringW name;
    ASSERT_TRUE(iter.First(&name));
    EXPECT_FALSE(iter.Next(nullptr));
    // Even First does not rewind when it gets null: the position stays on Alpha, so the following
    // Next yields Beta.
    EXPECT_FALSE(iter.First(nullptr));
    ASSERT_TRUE(iter.Next(&name));
    EXPECT_EQ(name.Str(), u"Beta");
    CStringW driver;
    EXPECT_TRUE(iter.GetDriverName(&driver));
    EXPECT_EQ(driver.Str(), kDriver);
}

// A printer added between the size call and the data call makes the spooler ask for more room.
TEST_F(PrinterIterTest, PrinterAddedBetweenTheCallsIsReadAgainNotAFailure)
{
    AddPrinter(u"Alpha");
    AddPrinter(u"Beta");
    platform::spooler::faults::GrowBetweenCalls(Call::EnumPrinters, 512, {u"", 0, 3});
    CPrinterIter iter;
    ASSERT_TRUE(iter.Initialize());
    // Each name appears once, so nothing of an abandoned attempt remains in the snapshot.
    EXPECT_EQ(Walk(iter), (std::vector<std::u16string>{u"Alpha", u"Beta"}));
}

class EnumFault : public PrinterListTest, public ::testing::WithParamInterface<FaultCase> {};

// After a failure the other calls refuse as well, even for Alpha, which the spooler does hold.
TEST_P(EnumFault, FailsCleanlyWithoutASnapshot)
{
    AddPrinter(u"Alpha");
    GetParam().inject();
    CPrinterIter iter;
    EXPECT_FALSE(iter.Initialize());
    EXPECT_FALSE(iter.IsValid());
    CStringW name;
    EXPECT_FALSE(iter.First(&name));
    EXPECT_FALSE(iter.FindAndRemoveFromIterScope(u"Alpha", nullptr));
    EXPECT_FALSE(iter.GetDriverName(&name));
}

// The last case sets twelve growths, from 256 up to 3072 bytes, so that each retry is too small
// again. Initialize has to give up at some point instead of asking forever.
INSTANTIATE_TEST_SUITE_P(
    PrinterIter, EnumFault,
    ::testing::Values(
        FaultCase{"size call fails", [] { platform::spooler::faults::FailCall(Call::EnumPrinters, ERROR_ACCESS_DENIED); }},
        FaultCase{"data call fails",
                      [] { platform::spooler::faults::FailCall(Call::EnumPrinters, ERROR_NOT_ENOUGH_MEMORY, {u"", 1, 1}); }},
        FaultCase{"printers keep appearing", [] {
                          // Each attempt meets one more printer than the room it asked for.
                          for (DWORD n = 1; n <= 12; ++n)
                              platform::spooler::faults::GrowBetweenCalls(Call::EnumPrinters, 256 * n, {u"", 0, 1});
                      }}),
    testsupport::CaseName());

}  // namespace
