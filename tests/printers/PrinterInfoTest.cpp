// The printer record: its archive bytes as a configuration client reads them, the class and driver
// in one text, copies, and the driver details read from the spooler.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "printers/PrinterInfo.h"
#include "tests/foundation/TraceFile.h"
#include "tests/printers/PrinterTestSupport.h"
#include "tests/support/CaseName.h"

using namespace printertest;

namespace {

// Pins the bytes a CPrinterInfo takes in a CArchive, what comes back when they are read, what
// copying carries over, and the vendor and hardware ID fetched through the spooler. Record builds
// the object to be written; the expected bytes are put together independently of the class, so a
// mistake made alike in writing and reading would still show. ReadOne covers the way back. The
// driver tests use only the record's name, add the printer first and set a fault before the lookup
// that must meet it.
CPrinterInfo Record(int id, const char16_t* name, const char16_t* cls, const char16_t* driver, int enabled = 1)
{
    CPrinterInfo info;
    info.m_nPrinterID = id;
    info.m_strName = name;
    info.m_strClass = cls;
    info.m_strDriver = driver;
    info.m_bEnabled = enabled;
    return info;
}

// The object is created by the archive and handed over to the caller. The pointer lives outside
// the lambda so that it outlasts the archive; callers check it for null before they look at
// fields.
std::unique_ptr<CPrinterInfo> ReadOne(const Bytes& bytes)
{
    std::unique_ptr<CPrinterInfo> read;
    LoadBytes(bytes, [&](CArchive& ar) { read = ar.ReadOwnedObject<CPrinterInfo>(); });
    return read;
}

class PrinterInfoArchive : public testsupport::StateDirTest {};

// Two records go into one archive because the class is described in full only before its first
// object; a later object carries just a two-byte reference to it. A reader depends on both forms.
TEST_F(PrinterInfoArchive, FirstRecordCarriesItsClassRecordAndLaterOnesTheClassTag)
{
    CPrinterInfo first = Record(7, u"P1", u"PCL", u"Laser");
    first.m_strPort = u"LPT1:";
    // The second record differs from the first in its main values: four distinct ID bytes show the
    // byte order, 0 shows the disabled state, and an empty class with an empty driver must give an
    // empty text without a comma.
    CPrinterInfo second = Record(0x12345678, u"Q", u"", u"", 0);
    second.m_strReserved1 = u"r1";
    second.m_nReserved = -2;
    // What is not part of the archive form must not show in it.
    second.m_strVendor = u"Vendor";
    second.m_strParam = u"C:\\out";
    second.m_bBlocked = 1;

    const Bytes bytes = StoreBytes([&](CArchive& ar) {
        ar.WriteObject(&first);
        ar.WriteObject(&second);
    });

    // Field order is fixed: enabled, ID, class with driver, name, a reserved text, port, the
    // reserved number, two more texts. The class reference is 0x8000 | 1 = 0x8001, low byte first,
    // hence 01 80. The reserved -2 is stored as its 32-bit pattern FFFFFFFE.
    const Bytes expected = Concat({
        PrinterClassRecord(),
        PrinterData(1, 7, u"PCL,Laser", u"P1", u"LPT1:"),
        {0x01, 0x80},  // the class of index 1 again
        Le32(0), Le32(0x12345678), ShortText(u""), ShortText(u"Q"), ShortText(u"r1"), ShortText(u""),
        Le32(0xFFFFFFFE), ShortText(u""), ShortText(u""),
    });
    EXPECT_EQ(bytes, expected);
}

// The prefix is spelled out for each case instead of being computed, so the test does not repeat
// the length rule it checks.
struct LengthCase {
    const char* what;
    std::size_t length;
    Bytes prefix;  // the wide mark and the length as written
    friend void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.what; }
};

class TextLengthPrefix : public testsupport::StateDirTest, public ::testing::WithParamInterface<LengthCase> {};

// The name sits in the middle of the record, so a wrong length form would also shift the fields
// behind it. Length counts UTF-16 units, not bytes: 300 characters are written as 0x012C and
// followed by 600 bytes.
TEST_P(TextLengthPrefix, NameIsWrittenWithTheArchiveLengthFormAndReadBack)
{
    const LengthCase& c = GetParam();
    const std::u16string name(c.length, u'n');
    CPrinterInfo info = Record(3, name.c_str(), u"PS", u"");

    const Bytes bytes = StoreBytes([&](CArchive& ar) { ar.WriteObject(&info); });
    const Bytes expected = Concat({PrinterClassRecord(), Le32(1), Le32(3), ShortText(u"PS"), c.prefix, Utf16(name),
                                   ShortText(u""), ShortText(u""), Le32(0), ShortText(u""), ShortText(u"")});
    // Sizes are compared first: a wrong length form then shows as a small difference in bytes,
    // while the comparison below only says equal or not.
    ASSERT_EQ(bytes.size(), expected.size());
    EXPECT_TRUE(bytes == expected);

    auto read = ReadOne(bytes);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->m_strName.Str(), name);
    EXPECT_EQ(read->m_nPrinterID, 3);
}

// The cases sit on both sides of each change of form. One byte holds up to 254, because FF
// announces a 16-bit length: 255 becomes FF, then FF 00. In the same way FFFF announces a 32-bit
// length, so 65535 cannot use the 16-bit form and becomes FF, FF FF, then FF FF 00 00.
INSTANTIATE_TEST_SUITE_P(
    PrinterInfo, TextLengthPrefix,
    ::testing::Values(LengthCase{"empty", 0, {0xFF, 0xFE, 0xFF, 0x00}},
                      LengthCase{"254 one byte", 254, {0xFF, 0xFE, 0xFF, 0xFE}},
                      LengthCase{"255 needs 16 bits", 255, {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0x00}},
                      LengthCase{"300", 300, {0xFF, 0xFE, 0xFF, 0xFF, 0x2C, 0x01}},
                      LengthCase{"65535 needs 32 bits", 65535,
                                 {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}}),
    testsupport::CaseName());

// What is read may differ from what was stored, since joining class and driver loses the place of
// the border; the read values therefore have fields of their own.
struct ClassDriverCase {
    const char* what;
    const char16_t* cls;
    const char16_t* driver;
    const char16_t* archived;
    const char16_t* readClass;
    const char16_t* readDriver;
    friend void PrintTo(const ClassDriverCase& c, std::ostream* os) { *os << c.what; }
};

class ClassAndDriver : public testsupport::StateDirTest, public ::testing::WithParamInterface<ClassDriverCase> {};

TEST_P(ClassAndDriver, TravelAsOneTextSplitAtTheFirstComma)
{
    const ClassDriverCase& c = GetParam();
    CPrinterInfo info = Record(1, u"P", c.cls, c.driver);
    const Bytes bytes = StoreBytes([&](CArchive& ar) { ar.WriteObject(&info); });
    EXPECT_EQ(bytes, Concat({PrinterClassRecord(), PrinterData(1, 1, c.archived, u"P")}));

    auto read = ReadOne(bytes);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->m_strClass.Str(), std::u16string(c.readClass));
    EXPECT_EQ(read->m_strDriver.Str(), std::u16string(c.readDriver));
}

// Class "A,B" with driver "C" is written as "A,B,C" and comes back as "A" and "B,C". "PCL,5"
// without a driver gets no further comma, yet reading still splits it into "PCL" and "5". A driver
// alone keeps its leading comma, otherwise it would be read as a class.
INSTANTIATE_TEST_SUITE_P(
    PrinterInfo, ClassAndDriver,
    ::testing::Values(ClassDriverCase{"class with comma and driver", u"A,B", u"C", u"A,B,C", u"A", u"B,C"},
                      ClassDriverCase{"class with comma without driver", u"PCL,5", u"", u"PCL,5", u"PCL", u"5"},
                      ClassDriverCase{"both empty", u"", u"", u"", u"", u""},
                      ClassDriverCase{"driver only", u"", u"Laser", u",Laser", u"", u"Laser"},
                      ClassDriverCase{"class only", u"PS", u"", u"PS", u"PS", u""}),
    testsupport::CaseName());

TEST_F(PrinterInfoArchive, DetailsOutsideTheArchiveFormAreEmptyAfterReading)
{
    CPrinterInfo info = Record(9, u"P", u"PS", u"Laser");
    info.m_strVendor = u"Vendor";
    info.m_strHardwareID = u"hw";
    info.m_bCached = 1;
    info.m_dwLastUsed = 77;
    auto read = ReadOne(StoreBytes([&](CArchive& ar) { ar.WriteObject(&info); }));
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(read->m_strVendor.IsEmpty());
    EXPECT_TRUE(read->m_strHardwareID.IsEmpty());
    EXPECT_EQ(read->m_bCached, 0);
    EXPECT_EQ(read->m_dwLastUsed, 0u);
    // The driver does belong to the archive form; finding it proves that the empty fields above
    // are not just the sign of a record that was never filled.
    EXPECT_EQ(read->m_strDriver.Str(), u"Laser");
}

class PrinterInfoSchema : public testsupport::TraceFileTest {};

// A higher schema number in the class record is reported but must not end the reading early: the
// fields are still taken, and the archive must stand exactly behind the record.
TEST_F(PrinterInfoSchema, NewerSchemaIsReadInFullReportedAndTheArchiveReadsOnAfterIt)
{
    EnableTrace(QV_TRACE_ERROR);
    // Only the schema is raised to 2; the fields keep the known layout. The number after them is a
    // marker: reading one field too few or too many would put other bytes into it.
    const Bytes bytes = Concat({PrinterClassRecord(2), PrinterData(1, 4, u"PS,Laser", u"Newer", u"LPT2:"),
                                Le32(0xCAFEF00D)});
    std::unique_ptr<CPrinterInfo> read;
    DWORD after = 0;
    LoadBytes(bytes, [&](CArchive& ar) {
        read = ar.ReadOwnedObject<CPrinterInfo>();
        ar >> after;
    });
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->m_nPrinterID, 4);
    EXPECT_EQ(read->m_strName.Str(), u"Newer");
    EXPECT_EQ(read->m_strPort.Str(), u"LPT2:");
    EXPECT_EQ(read->m_strDriver.Str(), u"Laser");
    EXPECT_EQ(after, 0xCAFEF00Du);

    bool reported = false;
    // Searches within each line, so whatever the trace puts around the message does not matter.
    // The wording itself is fixed by this test.
    for (const std::string& line : Lines()) {
        if (line.find("printer infos from remote client are stored in an unknown version! Stop reading from archive") !=
            std::string::npos)
            reported = true;
    }
    EXPECT_TRUE(reported);
}

// Construction and assignment treat the stamp differently: a copy starts at 0, while an assigned
// record keeps the 42 it had. All other fields checked here follow the source in both cases.
TEST(PrinterInfoCopy, CopyLeavesTheLastUsedStampBehindAndAssignmentKeepsTheTargets)
{
    CPrinterInfo stored = Record(5, u"P", u"PS", u"Laser");
    stored.m_dwLastUsed = 0x01D9ABCD;
    stored.m_strPort = u"LPT1:";
    stored.m_strReserved3 = u"r3";

    const CPrinterInfo copy(stored);
    EXPECT_EQ(copy.m_dwLastUsed, 0u);
    EXPECT_EQ(copy.m_strPort.Str(), u"LPT1:");
    EXPECT_EQ(copy.m_strReserved3.Str(), u"r3");

    CPrinterInfo target;
    target.m_dwLastUsed = 42;
    target = stored;
    EXPECT_EQ(target.m_dwLastUsed, 42u);
    EXPECT_EQ(target.m_nPrinterID, 5);
    EXPECT_EQ(target.m_strDriver.Str(), u"Laser");
}

class PrinterDriverInfo : public PrinterListTest {};

TEST_F(PrinterDriverInfo, VendorAndHardwareIdComeFromTheDriver)
{
    AddPrinter(u"Office");
    CPrinterInfo info = Record(1, u"Office", u"", u"");
    EXPECT_TRUE(info.UpdatePrinterDriverInfo());
    EXPECT_EQ(info.m_strVendor.Str(), u"Example");
    EXPECT_EQ(info.m_strHardwareID.Str(), u"example_laser");
}

class DriverInfoFault : public PrinterListTest, public ::testing::WithParamInterface<FaultCase> {};

// Both texts start as "stale", so finding them empty proves that a failed lookup clears them
// instead of leaving the details of an earlier driver.
TEST_P(DriverInfoFault, FailsAndLeavesBothTextsEmpty)
{
    AddPrinter(u"Office");
    GetParam().inject();
    CPrinterInfo info = Record(1, u"Office", u"", u"");
    info.m_strVendor = u"stale";
    info.m_strHardwareID = u"stale";
    EXPECT_FALSE(info.UpdatePrinterDriverInfo());
    EXPECT_TRUE(info.m_strVendor.IsEmpty());
    EXPECT_TRUE(info.m_strHardwareID.IsEmpty());
}

using platform::spooler::faults::Call;

// The lookup asks the spooler for the size, then for the data, and each step has its failure. A
// driver that grows in between counts as a failure here and is not asked for again, unlike the
// printer enumeration in CPrinterIter.
INSTANTIATE_TEST_SUITE_P(
    PrinterInfo, DriverInfoFault,
    ::testing::Values(
        FaultCase{"printer cannot be opened",
                        [] { platform::spooler::faults::FailCall(Call::OpenPrinter, ERROR_ACCESS_DENIED); }},
        FaultCase{"size query fails",
                        [] { platform::spooler::faults::FailCall(Call::GetPrinterDriver, ERROR_UNKNOWN_PRINTER_DRIVER); }},
        FaultCase{"data call fails after the size call",
                        [] {
                            // The first 1 lets the size call through, so the failure strikes when
                            // the buffer has already been obtained.
                            platform::spooler::faults::FailCall(Call::GetPrinterDriver, ERROR_NOT_ENOUGH_MEMORY,
                                                                {u"", 1, 1});
                        }},
        FaultCase{"driver grows between the calls",
                        [] { platform::spooler::faults::GrowBetweenCalls(Call::GetPrinterDriver, 64, {u"", 0, 1}); }}),
    testsupport::CaseName());

TEST_F(PrinterDriverInfo, PrinterThatDoesNotExistFails)
{
    CPrinterInfo info = Record(1, u"Nobody", u"", u"");
    EXPECT_FALSE(info.UpdatePrinterDriverInfo());
    EXPECT_TRUE(info.m_strVendor.IsEmpty());
}

}  // namespace
