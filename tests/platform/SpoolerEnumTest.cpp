/*
 * GoogleTest suite for the print spooler calls: listing printers, opening and closing handles,
 * reading printer and driver records, the per-user default printer and per-user connections. The
 * Spooler fixture installs two local printers before each test. Tests change the machine through
 * platform::spooler or the registry and then read the result back through the Win32-style calls,
 * so both sides must agree on the same stored state. Two parameterized suites run one check over
 * many levels: TwoCallProtocol for the size negotiation, Placement for where the pointers in a
 * filled buffer lead. User-specific tests first choose the calling thread's registry hive, because
 * defaults and connections are looked up there. The last test lets a separate process make the
 * changes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Module.h"
#include "platform/Registry.h"
#include "platform/Spooler.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "tests/platform/SpoolerFixture.h"

using namespace spoolertest;
using platform::spooler::AddConnection;

namespace {

// These serve both as names for the thread's user hive and as key names directly under HKEY_USERS,
// so they must keep the form of a SID.
const std::u16string kUserA = u"S-1-5-21-0-0-0-7001";
const std::u16string kUserB = u"S-1-5-21-0-0-0-7002";

class Spooler : public SpoolerFixture {
protected:
    // The base set-up has to run first, since the printers are added on top of it. Office Laser is
    // added before Archive on purpose for the ordering checks: a list in order of creation would
    // differ from one in name order.
    void SetUp() override
    {
        SpoolerFixture::SetUp();
        AddLocal(u"Office Laser", kDriver, u"Second floor, by the window", u"Floor 2");
        AddLocal(u"Archive", kMonoDriver);
    }
};

// ---- The two-call size protocol, for every call and level that has one.

enum class Query { Enum, GetPrinter, GetDriver };
// The order of the values matters: ProtocolCaseName uses each value as an index into its array of
// names. A new value needs an entry at the same position there.
enum class Offer { NoBuffer, OneByteShort, Exact };
// GoogleTest finds this by argument-dependent lookup and uses it when it prints a parameter, in
// place of a dump of the bytes.
void PrintTo(Offer o, std::ostream* os)
{
    *os << (o == Offer::NoBuffer ? "NoBuffer" : o == Offer::OneByteShort ? "OneByteShort" : "Exact");
}

// One call at one level. The name becomes part of the generated test name, so it may hold only
// letters, digits and underscores and must be unique in the table.
struct ProtocolCase {
    const char* name;
    Query query;
    DWORD level;
    friend void PrintTo(const ProtocolCase& c, std::ostream* os) { *os << c.name; }
};

class TwoCallProtocol : public Spooler, public ::testing::WithParamInterface<std::tuple<ProtocolCase, Offer>> {
protected:
    // Gives three differently shaped functions one signature, so the test body need not know which
    // it runs. The enumeration ignores the printer handle, and its record count is dropped here
    // because only the size and the result matter to the protocol.
    BOOL Call(HANDLE printer, LPBYTE buffer, DWORD size, DWORD& needed)
    {
        const ProtocolCase& c = std::get<0>(GetParam());
        DWORD count = 0;
        switch (c.query) {
        case Query::Enum: return EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, c.level, buffer, size, &needed, &count);
        case Query::GetPrinter: return GetPrinterW(printer, c.level, buffer, size, &needed);
        case Query::GetDriver: return GetPrinterDriverW(printer, nullptr, c.level, buffer, size, &needed);
        }
        // The switch returns for every Query value; this line only gives the function a result on
        // the remaining path.
        return FALSE;
    }
};

// Asks for the size with no buffer, then repeats the call with the offer under test. The second
// call must report the same size whether it fails or succeeds, so a caller can size its buffer
// from either answer.
TEST_P(TwoCallProtocol, ReportsTheSizeUntilTheBufferHoldsIt)
{
    Printer printer = Open(u"Office Laser");
    DWORD needed = 0;
    // Clears the thread's last error so that a value left by an earlier call cannot satisfy the
    // check below.
    SetLastError(0);
    ASSERT_FALSE(Call(printer.get(), nullptr, 0, needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Also guards the arithmetic below: with a size of 0, the offer of size - 1 would wrap round
    // to the largest DWORD.
    ASSERT_GT(needed, 0u);
    const DWORD size = needed;

    // The vector is 64 bytes larger than the reported size. The filler 0xCD in that tail shows an
    // overrun without the test itself going out of bounds.
    std::vector<BYTE> buffer(size + 64, 0xCD);  // the bytes past the offered size must stay untouched
    DWORD offered = 0;
    switch (std::get<1>(GetParam())) {
    case Offer::NoBuffer: offered = 0; break;
    case Offer::OneByteShort: offered = size - 1; break;
    case Offer::Exact: offered = size; break;
    }
    DWORD again = 0;
    SetLastError(0);
    // NoBuffer repeats the very first call, null pointer included. The other two offers pass a
    // real buffer and differ by a single byte in the size, which pins the limit exactly.
    BOOL ok = Call(printer.get(), std::get<1>(GetParam()) == Offer::NoBuffer ? nullptr : buffer.data(), offered, again);
    EXPECT_EQ(again, size);
    if (std::get<1>(GetParam()) == Offer::Exact) {
        EXPECT_TRUE(ok) << GetLastError();
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    }
    for (size_t i = size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xCD) << "written past the size at " << i;
}

// Seventeen cases; combined with the three offers they make 51 tests. A level newly supported by
// one of the calls is covered by adding a row here.
const ProtocolCase kProtocolCases[] = {
    {"EnumPrinters1", Query::Enum, 1},       {"EnumPrinters2", Query::Enum, 2},
    {"EnumPrinters4", Query::Enum, 4},       {"EnumPrinters5", Query::Enum, 5},
    {"GetPrinter1", Query::GetPrinter, 1},   {"GetPrinter2", Query::GetPrinter, 2},
    {"GetPrinter4", Query::GetPrinter, 4},   {"GetPrinter5", Query::GetPrinter, 5},
    {"GetPrinter6", Query::GetPrinter, 6},   {"GetPrinter8", Query::GetPrinter, 8},
    {"GetPrinter9", Query::GetPrinter, 9},   {"GetPrinterDriver1", Query::GetDriver, 1},
    {"GetPrinterDriver2", Query::GetDriver, 2}, {"GetPrinterDriver3", Query::GetDriver, 3},
    {"GetPrinterDriver4", Query::GetDriver, 4}, {"GetPrinterDriver6", Query::GetDriver, 6},
    {"GetPrinterDriver8", Query::GetDriver, 8},
};

// Joins the case and the offer, for example EnumPrinters1 and OneByteShort into
// EnumPrinters1_OneByteShort, so a failing combination can be read from the test name and picked
// with a filter.
std::string ProtocolCaseName(const ::testing::TestParamInfo<std::tuple<ProtocolCase, Offer>>& info)
{
    static const char* const offers[] = {"NoBuffer", "OneByteShort", "Exact"};
    return std::string(std::get<0>(info.param).name) + "_" + offers[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Spooler, TwoCallProtocol,
                         ::testing::Combine(::testing::ValuesIn(kProtocolCases),
                                            ::testing::Values(Offer::NoBuffer, Offer::OneByteShort, Offer::Exact)),
                         ProtocolCaseName);

TEST_F(Spooler, AMachineWithoutPrintersAnswersAtOnce)
{
    ASSERT_EQ(platform::spooler::RemovePrinter(u"Office Laser"), ERROR_SUCCESS);
    ASSERT_EQ(platform::spooler::RemovePrinter(u"Archive"), ERROR_SUCCESS);
    // Both start at 77 so that the zeros expected below prove the call wrote them. With nothing to
    // list, even a null buffer of size 0 is large enough, so the call succeeds instead of asking
    // for a buffer.
    DWORD needed = 77, count = 77;
    EXPECT_TRUE(EnumPrintersW(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, nullptr, 2, nullptr, 0, &needed, &count));
    EXPECT_EQ(needed, 0u);
    EXPECT_EQ(count, 0u);
}

TEST_F(Spooler, UnknownLevelsAreRefused)
{
    DWORD needed = 0, count = 0;
    // The size offered is 0, yet the error must name the level: an unsupported level is refused
    // before any size is worked out, otherwise a caller would allocate and try again for nothing.
    EXPECT_FALSE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 3, nullptr, 0, &needed, &count));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);
    Printer printer = Open(u"Office Laser");
    EXPECT_FALSE(GetPrinterW(printer.get(), 7, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);
    EXPECT_FALSE(GetPrinterDriverW(printer.get(), nullptr, 5, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);
}

// ---- Where the texts go: inside the caller's buffer, after the array, each with its NUL.

bool Inside(const std::vector<BYTE>& buffer, size_t fixedEnd, const void* p, size_t bytes)
{
    // The lower limit is the end of the record array, not the start of the buffer, so a pointer
    // that leads back into the records fails as well. The range may end exactly at the end of the
    // buffer.
    auto* at = static_cast<const BYTE*>(p);
    return at >= buffer.data() + fixedEnd && at + bytes <= buffer.data() + buffer.size();
}

// Null passes, because a field may have no text. The assertion in here leaves only this helper, so
// the calling test goes on to its other fields.
void ExpectText(const std::vector<BYTE>& buffer, size_t fixedEnd, const char16_t* text, const char* field)
{
    if (text == nullptr) return;
    ASSERT_TRUE(Inside(buffer, fixedEnd, text, sizeof(char16_t))) << field;
    // Looks for the NUL while checking the bounds before each read, so a missing terminator ends
    // the loop at the end of the buffer instead of reading beyond it.
    size_t n = 0;
    while (Inside(buffer, fixedEnd, text + n, sizeof(char16_t)) && text[n] != u'\0') ++n;
    // The loop stops either at a NUL, which still lies inside, or at the first character outside.
    // Only the second case fails here.
    EXPECT_TRUE(Inside(buffer, fixedEnd, text + n, sizeof(char16_t))) << field << " runs past the buffer";
}

// The parameter is the information level passed to EnumPrintersW.
class Placement : public Spooler, public ::testing::WithParamInterface<DWORD> {};

TEST_P(Placement, EveryPointerLiesInsideTheBufferAfterTheArray)
{
    // A connection is added to the two local printers so that the buffer also holds a record from
    // the other source of the enumeration, one with a server name.
    platform::spooler::ConnectionSettings settings;
    settings.driver = kDriver;
    settings.port = u"IP_10.0.0.5";
    ASSERT_EQ(AddConnection({}, u"printhost", u"Plotter", settings), ERROR_SUCCESS);
    const DWORD level = GetParam();
    DWORD count = 0;
    auto buffer = Enum(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, level, count);
    // Two local printers from the fixture and the one connection.
    ASSERT_EQ(count, 3u);
    size_t recordSize = level == 1 ? sizeof(PRINTER_INFO_1W)
                        : level == 2 ? sizeof(PRINTER_INFO_2W)
                        : level == 4 ? sizeof(PRINTER_INFO_4W)
                                     : sizeof(PRINTER_INFO_5W);
    // The texts may begin here. With 8-byte pointers a PRINTER_INFO_4W takes 24 bytes, so three
    // records put this limit at offset 72.
    size_t fixedEnd = recordSize * count;
    for (DWORD i = 0; i < count; ++i) {
        const BYTE* record = buffer.data() + i * recordSize;
        if (level == 1) {
            auto* p = reinterpret_cast<const PRINTER_INFO_1W*>(record);
            ExpectText(buffer, fixedEnd, p->pDescription, "pDescription");
            ExpectText(buffer, fixedEnd, p->pName, "pName");
            ExpectText(buffer, fixedEnd, p->pComment, "pComment");
        } else if (level == 2) {
            auto* p = reinterpret_cast<const PRINTER_INFO_2W*>(record);
            for (auto* text : {p->pServerName, p->pPrinterName, p->pShareName, p->pPortName, p->pDriverName, p->pComment,
                               p->pLocation, p->pSepFile, p->pPrintProcessor, p->pDatatype, p->pParameters}) {
                ExpectText(buffer, fixedEnd, text, "PRINTER_INFO_2 text");
            }
            ASSERT_NE(p->pDevMode, nullptr);
            // The fixed part must be known to lie inside before dmSize and dmDriverExtra are read
            // from it for the next check, hence an assertion that ends the test.
            ASSERT_TRUE(Inside(buffer, fixedEnd, p->pDevMode, sizeof(DEVMODEW)));
            // A DEVMODE is followed by private bytes of the driver, dmDriverExtra of them, and
            // these must fit in the buffer too.
            EXPECT_TRUE(Inside(buffer, fixedEnd, p->pDevMode, p->pDevMode->dmSize + p->pDevMode->dmDriverExtra));
            // Texts need only 2-byte alignment, so a DEVMODE placed right after one could land on
            // an address unfit for its wider members.
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p->pDevMode) % alignof(DEVMODEW), 0u);
        } else if (level == 4) {
            auto* p = reinterpret_cast<const PRINTER_INFO_4W*>(record);
            ExpectText(buffer, fixedEnd, p->pPrinterName, "pPrinterName");
            ExpectText(buffer, fixedEnd, p->pServerName, "pServerName");
        } else {
            auto* p = reinterpret_cast<const PRINTER_INFO_5W*>(record);
            ExpectText(buffer, fixedEnd, p->pPrinterName, "pPrinterName");
            ExpectText(buffer, fixedEnd, p->pPortName, "pPortName");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Spooler, Placement, ::testing::Values(1u, 2u, 4u, 5u),
                         [](const auto& info) { return "Level" + std::to_string(info.param); });

// ---- What the levels say.

TEST_F(Spooler, LevelTwoDescribesALocalPrinter)
{
    ASSERT_EQ(platform::spooler::SetPrinterStatus(u"Office Laser", PRINTER_STATUS_PAPER_OUT), ERROR_SUCCESS);
    Printer printer = Open(u"office laser");  // names match without regard to case
    auto buffer = Get(printer.get(), 2);
    auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
    // For a local printer the server is null, not this computer's name; the connection test below
    // expects a name here.
    EXPECT_EQ(info->pServerName, nullptr);
    EXPECT_EQ(std::u16string(info->pPrinterName), u"Office Laser");
    EXPECT_EQ(std::u16string(info->pDriverName), kDriver);
    EXPECT_EQ(std::u16string(info->pPortName), u"NUL:");
    EXPECT_EQ(std::u16string(info->pComment), u"Second floor, by the window");
    EXPECT_EQ(std::u16string(info->pLocation), u"Floor 2");
    EXPECT_EQ(std::u16string(info->pDatatype), u"RAW");
    EXPECT_EQ(info->Status, PRINTER_STATUS_PAPER_OUT);
    EXPECT_NE(info->Attributes & PRINTER_ATTRIBUTE_LOCAL, 0u);
    EXPECT_EQ(info->Attributes & PRINTER_ATTRIBUTE_NETWORK, 0u);
    ASSERT_NE(info->pDevMode, nullptr);
    EXPECT_EQ(std::u16string(info->pDevMode->dmDeviceName), u"Office Laser");
    EXPECT_EQ(info->pDevMode->dmPaperSize, DMPAPER_A4);
    EXPECT_EQ(info->pDevMode->dmDriverExtra, 16);
}

TEST_F(Spooler, LevelsOneFourFiveAndSixCarryTheirFields)
{
    Printer printer = Open(u"Office Laser");
    auto one = Get(printer.get(), 1);
    auto* i1 = reinterpret_cast<const PRINTER_INFO_1W*>(one.data());
    EXPECT_EQ(std::u16string(i1->pName), u"Office Laser");
    // The description is put together from the printer name, the driver name and the location,
    // with commas between them.
    EXPECT_EQ(std::u16string(i1->pDescription), u"Office Laser,Example Laser,Floor 2");
    EXPECT_EQ(std::u16string(i1->pComment), u"Second floor, by the window");

    auto four = Get(printer.get(), 4);
    auto* i4 = reinterpret_cast<const PRINTER_INFO_4W*>(four.data());
    EXPECT_EQ(std::u16string(i4->pPrinterName), u"Office Laser");
    EXPECT_EQ(i4->pServerName, nullptr);

    auto five = Get(printer.get(), 5);
    auto* i5 = reinterpret_cast<const PRINTER_INFO_5W*>(five.data());
    EXPECT_EQ(std::u16string(i5->pPortName), u"NUL:");

    // The status changes while the handle is already open. Level 6 must show the new value, so a
    // handle may not keep a copy from the time it was opened.
    ASSERT_EQ(platform::spooler::SetPrinterStatus(u"Office Laser", PRINTER_STATUS_OFFLINE), ERROR_SUCCESS);
    auto six = Get(printer.get(), 6);
    EXPECT_EQ(reinterpret_cast<const PRINTER_INFO_6*>(six.data())->dwStatus, PRINTER_STATUS_OFFLINE);
}

TEST_F(Spooler, EnumerationListsLocalPrintersInNameOrder)
{
    EXPECT_EQ(EnumNames(PRINTER_ENUM_LOCAL), (std::vector<std::u16string>{u"Archive", u"Office Laser"}));
    // No name with PRINTER_ENUM_NAME stands for this computer.
    EXPECT_EQ(EnumNames(PRINTER_ENUM_NAME), (std::vector<std::u16string>{u"Archive", u"Office Laser"}));
}

// ---- Handles and names.

TEST_F(Spooler, UnknownPrintersAreInvalidNames)
{
    // Three ways to miss: a name nobody uses, an existing name on a server that is not known, and
    // a local name with a backslash in it.
    for (const char16_t* name : {u"No Such Printer", u"\\\\elsewhere\\Office Laser", u"Office Laser\\x"}) {
        // OpenPrinterW takes a pointer to writable characters, so the literal is copied into a
        // string first.
        std::u16string n = name;
        // A value other than null, so that the check below proves that a failed open resets the
        // caller's handle.
        HANDLE h = reinterpret_cast<HANDLE>(1);
        SetLastError(0);
        EXPECT_FALSE(OpenPrinterW(n.data(), &h, nullptr)) << platform::N(n);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PRINTER_NAME) << platform::N(n);
        EXPECT_EQ(h, nullptr);
    }
    // DeviceCapabilitiesW reports failure as -1, since 0 is a valid answer for some capabilities.
    EXPECT_EQ(DeviceCapabilitiesW(u"No Such Printer", u"NUL:", DC_PAPERS, nullptr, nullptr), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PRINTER_NAME);
}

TEST_F(Spooler, ANullNameOpensThePrintServer)
{
    HANDLE server = nullptr;
    ASSERT_TRUE(OpenPrinterW(nullptr, &server, nullptr));
    Printer holder(server);
    DWORD needed = 0;
    // The server handle opens without error but stands for no printer, so a request for a printer
    // record is refused because of the handle, not the level or the size.
    EXPECT_FALSE(GetPrinterW(server, 2, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    std::u16string local = u"\\\\localhost\\Office Laser";
    HANDLE printer = nullptr;
    EXPECT_TRUE(OpenPrinterW(local.data(), &printer, nullptr)) << "a local printer through this computer's name";
    Printer other(printer);
}

TEST_F(Spooler, ClosedAndForeignHandlesAreRefused)
{
    Printer printer = Open(u"Office Laser");
    // Takes the raw handle out of its holder, so the test can close it by hand and go on using the
    // stale value.
    HANDLE h = printer.release();
    EXPECT_TRUE(ClosePrinter(h));
    DWORD needed = 0;
    EXPECT_FALSE(GetPrinterW(h, 2, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A second close must fail cleanly and leave the error of an invalid handle, as any other use
    // of the closed handle does.
    EXPECT_FALSE(ClosePrinter(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A live handle of another kind: the spooler has to check what a handle refers to, not merely
    // that it is open.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(ClosePrinter(event)) << "an event is no printer";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);
}

TEST_F(Spooler, AnUnknownDatatypeIsRefusedAtOpen)
{
    std::u16string name = u"Office Laser";
    std::u16string datatype = u"NT EMF 9.9";
    // The structure only points at the datatype text, so the string must outlive the calls that
    // use it.
    PRINTER_DEFAULTSW defaults{datatype.data(), nullptr, PRINTER_ACCESS_USE};
    HANDLE h = nullptr;
    EXPECT_FALSE(OpenPrinterW(name.data(), &h, &defaults));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATATYPE);
    std::u16string raw = u"RAW";
    defaults.pDatatype = raw.data();
    // The same defaults with a known datatype now open the printer, which shows that the datatype
    // alone caused the refusal above.
    EXPECT_TRUE(OpenPrinter2W(name.c_str(), &h, &defaults, nullptr));
    Printer holder(h);
}

TEST_F(Spooler, TheSpoolerLibraryOffersTheUncachedOpen)
{
    HMODULE spooler = LoadLibraryW(u"Winspool.drv");
    ASSERT_NE(spooler, nullptr);
    using OpenPrinter2 = BOOL (*)(LPCWSTR, HANDLE*, LPPRINTER_DEFAULTSW, PRINTER_OPTIONSW*);
    // The function is fetched by its name at run time, as a program does that does not link to it.
    // The pointer type above must match the real signature, for the cast hides any difference.
    auto open = reinterpret_cast<OpenPrinter2>(GetProcAddress(spooler, "OpenPrinter2W"));
    ASSERT_NE(open, nullptr);
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, 0};
    // The first member holds the size of the structure, the usual way for a callee to tell which
    // layout it was given.
    PRINTER_OPTIONSW options{sizeof(PRINTER_OPTIONSW), PRINTER_OPTION_NO_CACHE};
    HANDLE h = nullptr;
    EXPECT_TRUE(open(u"Archive", &h, &defaults, &options));
    Printer holder(h);
    FreeLibrary(spooler);
}

TEST_F(Spooler, AHandleFollowsItsPrinterToANewName)
{
    Printer printer = Open(u"Office Laser");
    // The handle was opened under the old name and is not opened again; the reads below go through
    // it and must give the new name.
    ASSERT_EQ(platform::spooler::RenamePrinter(u"Office Laser", u"Front Desk"), ERROR_SUCCESS);
    auto one = Get(printer.get(), 1);
    EXPECT_EQ(std::u16string(reinterpret_cast<const PRINTER_INFO_1W*>(one.data())->pName), u"Front Desk");
    EXPECT_EQ(EnumNames(PRINTER_ENUM_LOCAL), (std::vector<std::u16string>{u"Archive", u"Front Desk"}));

    ASSERT_EQ(platform::spooler::RemovePrinter(u"Front Desk"), ERROR_SUCCESS);
    DWORD needed = 0;
    EXPECT_FALSE(GetPrinterW(printer.get(), 1, nullptr, 0, &needed));
    // Once the printer is gone the error speaks of the name, not of the handle: the handle itself
    // has not been closed.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PRINTER_NAME);
}

TEST_F(Spooler, PrintersAreNamedAsWindowsAllows)
{
    platform::spooler::PrinterSettings s;
    s.driver = kDriver;
    // A backslash would be confused with the server and printer form of a name, and a comma with
    // the separators of the Device value and of the connection keys. The driver is valid here, so
    // only the name can be at fault.
    for (const char16_t* bad : {u"", u"a\\b", u"a,b"}) {
        s.name = bad;
        EXPECT_EQ(platform::spooler::AddPrinter(s), ERROR_INVALID_PRINTER_NAME) << platform::N(bad);
    }
    // Differs from the fixture's Archive only in case, and names are compared without regard to
    // it, so it counts as a duplicate.
    s.name = u"ARCHIVE";
    EXPECT_EQ(platform::spooler::AddPrinter(s), ERROR_PRINTER_ALREADY_EXISTS);
    s.name = u"New One";
    s.driver = u"No Such Driver";
    EXPECT_EQ(platform::spooler::AddPrinter(s), ERROR_UNKNOWN_PRINTER_DRIVER);
}

// ---- Drivers.

TEST_F(Spooler, DriverLevelsDescribeTheInstalledDriver)
{
    Printer printer = Open(u"Office Laser");
    DWORD needed = 0;
    // The result is not checked, as this call is expected to fail; it is made for the size it
    // leaves in needed.
    GetPrinterDriverW(printer.get(), nullptr, 3, nullptr, 0, &needed);
    std::vector<BYTE> three(needed);
    ASSERT_TRUE(GetPrinterDriverW(printer.get(), nullptr, 3, three.data(), needed, &needed));
    auto* d3 = reinterpret_cast<const DRIVER_INFO_3W*>(three.data());
    EXPECT_EQ(d3->cVersion, 3u);
    EXPECT_EQ(std::u16string(d3->pName), kDriver);
    EXPECT_EQ(std::u16string(d3->pEnvironment), u"Windows x64");
    EXPECT_EQ(std::u16string(d3->pDriverPath), u"exampledrv.dll");
    // Dependent files: NUL-separated, two NULs at the end.
    EXPECT_EQ(std::u16string(d3->pDependentFiles), u"example.ini");
    // The first name has 11 characters, so the second starts at index 12, just after its NUL.
    const char16_t* second = d3->pDependentFiles + 12;
    EXPECT_EQ(std::u16string(second), u"examplecommon.gpd");
    // The second name has 17 characters: index 17 holds its own NUL and index 18 the extra one
    // that ends the list.
    EXPECT_EQ(second[18], u'\0');

    GetPrinterDriverW(printer.get(), nullptr, 8, nullptr, 0, &needed);
    std::vector<BYTE> eight(needed);
    ASSERT_TRUE(GetPrinterDriverW(printer.get(), nullptr, 8, eight.data(), needed, &needed));
    auto* d8 = reinterpret_cast<const DRIVER_INFO_8W*>(eight.data());
    EXPECT_EQ(std::u16string(d8->pszMfgName), u"Example");
    EXPECT_EQ(std::u16string(d8->pszHardwareID), u"example_laser");
}

TEST_F(Spooler, ANewerDriverModelReportsItsVersion)
{
    auto profile = platform::spooler::ExampleProfile(u"Modern Class Driver");
    // Must be set before AddDriver. The fixture's driver reports version 3, so a 4 read back below
    // has to come from this profile rather than from a constant.
    profile.version = 4;
    ASSERT_EQ(platform::spooler::AddDriver(profile), ERROR_SUCCESS);
    AddLocal(u"Modern", u"Modern Class Driver");
    Printer printer = Open(u"Modern");
    DWORD needed = 0;
    GetPrinterDriverW(printer.get(), nullptr, 2, nullptr, 0, &needed);
    std::vector<BYTE> two(needed);
    ASSERT_TRUE(GetPrinterDriverW(printer.get(), nullptr, 2, two.data(), needed, &needed));
    EXPECT_EQ(reinterpret_cast<const DRIVER_INFO_2W*>(two.data())->cVersion, 4u);
}

TEST_F(Spooler, APrinterWhoseDriverIsMissingStillListsButHasNoDriver)
{
    // As an administrator's tool may leave it: the printer names a driver that is not installed.
    RegisterPrinterByHand(u"Orphan", u"Vanished Driver");
    // AddPrinter refuses a driver that is not installed, which is why the printer had to be
    // registered by hand. Opening it still works; only what needs the driver fails.
    Printer printer = Open(u"Orphan");
    DWORD needed = 0;
    EXPECT_FALSE(GetPrinterDriverW(printer.get(), nullptr, 2, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_PRINTER_DRIVER);
    auto two = Get(printer.get(), 2);
    // Without a driver there are no default settings to hand out, so callers of level 2 must be
    // ready for a null pDevMode.
    EXPECT_EQ(reinterpret_cast<const PRINTER_INFO_2W*>(two.data())->pDevMode, nullptr);
    EXPECT_EQ(DocumentPropertiesW(nullptr, printer.get(), nullptr, nullptr, nullptr, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_PRINTER_DRIVER);

    // The environment is checked apart from the driver: this printer's driver is installed, but
    // the request names a platform other than the Windows x64 it is reported for.
    std::u16string other = u"Windows ARM64";
    EXPECT_FALSE(GetPrinterDriverW(Open(u"Office Laser").get(), other.data(), 2, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ENVIRONMENT);
}

TEST_F(Spooler, ADriverInUseCannotBeRemoved)
{
    // Archive still uses the driver. The order is therefore fixed: first the printer goes, then
    // its driver, and a third attempt finds nothing left to remove.
    EXPECT_EQ(platform::spooler::RemoveDriver(kMonoDriver), ERROR_PRINTER_DRIVER_IN_USE);
    ASSERT_EQ(platform::spooler::RemovePrinter(u"Archive"), ERROR_SUCCESS);
    EXPECT_EQ(platform::spooler::RemoveDriver(kMonoDriver), ERROR_SUCCESS);
    EXPECT_EQ(platform::spooler::RemoveDriver(kMonoDriver), ERROR_UNKNOWN_PRINTER_DRIVER);
}

// ---- The user's default printer.

std::u16string DefaultPrinter()
{
    char16_t name[64];
    DWORD size = 64;
    // A failure comes back as text with the error number, so one comparison covers both outcomes.
    // Error 2 is ERROR_FILE_NOT_FOUND, expected for a user without a default printer.
    if (!GetDefaultPrinterW(name, &size)) return u"<error " + platform::W(std::to_string(GetLastError())) + u">";
    return name;
}

std::u16string DeviceValue()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows", 0, KEY_READ,
                      &key) != ERROR_SUCCESS) {
        return {};
    }
    char16_t value[128] = {};
    // The size is in bytes: 256 for the array less 2 for one character. That last zero is never
    // offered, so the text ends even if the stored value has no NUL. If the value is missing, the
    // zeroed array gives an empty string.
    DWORD size = sizeof value - sizeof(char16_t), type = 0;
    RegQueryValueExW(key, u"Device", nullptr, &type, reinterpret_cast<LPBYTE>(value), &size);
    RegCloseKey(key);
    return value;
}

TEST_F(Spooler, EachUserHasADefaultPrinterOfHisOwn)
{
    platform::registry::SetThreadUserHive(kUserA);
    EXPECT_EQ(DefaultPrinter(), u"<error 2>") << "nobody has chosen one yet";
    // The name is given in lower case, but what is stored and returned is the printer's own
    // spelling.
    ASSERT_TRUE(SetDefaultPrinterW(u"office laser"));
    EXPECT_EQ(DefaultPrinter(), u"Office Laser");
    // The value in the user's hive that programs may read directly: printer, driver module and
    // port, separated by commas.
    EXPECT_EQ(DeviceValue(), u"Office Laser,winspool,Ne00:");

    platform::registry::SetThreadUserHive(kUserB);
    EXPECT_EQ(DefaultPrinter(), u"<error 2>");
    ASSERT_TRUE(SetDefaultPrinterW(u"Archive"));
    // Back to the first user: the choice made by the second must not have touched this one.
    platform::registry::SetThreadUserHive(kUserA);
    EXPECT_EQ(DefaultPrinter(), u"Office Laser");

    EXPECT_FALSE(SetDefaultPrinterW(u"Nowhere"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PRINTER_NAME);
    // The refused name leaves the earlier choice in force.
    EXPECT_EQ(DefaultPrinter(), u"Office Laser");
}

TEST_F(Spooler, TheDefaultPrinterNameComesInTwoCalls)
{
    ASSERT_TRUE(SetDefaultPrinterW(u"Archive"));
    DWORD size = 0;
    EXPECT_FALSE(GetDefaultPrinterW(nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Archive has 7 characters and the NUL makes 8. Unlike the printer and driver records, this
    // size counts characters, not bytes.
    EXPECT_EQ(size, 8u) << "characters with the NUL";
    std::vector<char16_t> name(size);
    EXPECT_TRUE(GetDefaultPrinterW(name.data(), &size));
    EXPECT_EQ(std::u16string(name.data()), u"Archive");
}

TEST_F(Spooler, NoNameKeepsTheDefaultOrPicksTheFirstPrinter)
{
    // No default exists yet, so null takes the first printer in name order, which is Archive
    // although it was added second.
    ASSERT_TRUE(SetDefaultPrinterW(nullptr));
    EXPECT_EQ(DefaultPrinter(), u"Archive");
    ASSERT_TRUE(SetDefaultPrinterW(u"Office Laser"));
    // Now a default exists, so a call without a name succeeds and changes nothing. Picking the
    // first printer again would give Archive.
    ASSERT_TRUE(SetDefaultPrinterW(u""));
    EXPECT_EQ(DefaultPrinter(), u"Office Laser");
}

TEST_F(Spooler, TheDefaultPrinterIsMarkedInTheEnumeration)
{
    ASSERT_TRUE(SetDefaultPrinterW(u"Office Laser"));
    DWORD count = 0;
    auto buffer = Enum(PRINTER_ENUM_LOCAL, 2, count);
    // The records lie side by side at the start of the buffer, so they can be indexed; position 0
    // is Archive because the list is in name order.
    auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(info[0].Attributes & PRINTER_ATTRIBUTE_DEFAULT, 0u) << "Archive";
    EXPECT_NE(info[1].Attributes & PRINTER_ATTRIBUTE_DEFAULT, 0u) << "Office Laser";
}

// ---- Connections of a user to printers of print servers.

TEST_F(Spooler, ConnectionsBelongToTheirUser)
{
    platform::spooler::ConnectionSettings settings;
    settings.driver = kDriver;
    settings.location = u"Building 7";
    // Written for the first user by name, before the thread switches to that hive.
    ASSERT_EQ(AddConnection(kUserA, u"printhost", u"Plotter", settings), ERROR_SUCCESS);

    platform::registry::SetThreadUserHive(kUserA);
    EXPECT_EQ(EnumNames(PRINTER_ENUM_LOCAL), (std::vector<std::u16string>{u"Archive", u"Office Laser"}));
    EXPECT_EQ(EnumNames(PRINTER_ENUM_CONNECTIONS), (std::vector<std::u16string>{u"\\\\printhost\\Plotter"}));
    EXPECT_EQ(EnumNames(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS),
              (std::vector<std::u16string>{u"Archive", u"Office Laser", u"\\\\printhost\\Plotter"}));

    // Server and printer are both spelled with other capitals than at creation. The records below
    // must still return the stored spelling.
    Printer plotter = Open(u"\\\\PrintHost\\plotter");
    auto two = Get(plotter.get(), 2);
    auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(two.data());
    EXPECT_EQ(std::u16string(info->pServerName), u"\\\\printhost");
    EXPECT_EQ(std::u16string(info->pPrinterName), u"\\\\printhost\\Plotter");
    EXPECT_EQ(std::u16string(info->pLocation), u"Building 7");
    EXPECT_NE(info->Attributes & PRINTER_ATTRIBUTE_NETWORK, 0u);
    EXPECT_EQ(info->Attributes & PRINTER_ATTRIBUTE_LOCAL, 0u);

    platform::registry::SetThreadUserHive(kUserB);
    EXPECT_TRUE(EnumNames(PRINTER_ENUM_CONNECTIONS).empty());
    std::u16string name = u"\\\\printhost\\Plotter";
    HANDLE h = nullptr;
    // Another user's connection is not merely left out of the list: opening it by its full name
    // fails as for a printer that does not exist.
    EXPECT_FALSE(OpenPrinterW(name.data(), &h, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PRINTER_NAME);
}

TEST_F(Spooler, AConnectionIsAKeyUnderTheUsersConnections)
{
    platform::registry::SetThreadUserHive(kUserA);
    // The form Windows writes, which the network printer watcher reads.
    HKEY key = nullptr;
    // A backslash separates keys in a registry path, so the key name has commas in its place: two
    // commas, the server, a comma and the printer stand for the connection to Labels on cluster01.
    // The key alone, without values, must be enough for it to be listed.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Printers\\Connections\\,,cluster01,Labels", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(EnumNames(PRINTER_ENUM_CONNECTIONS), (std::vector<std::u16string>{u"\\\\cluster01\\Labels"}));
    ASSERT_EQ(AddConnection({}, u"printhost", u"Plotter"), ERROR_SUCCESS);
    // Looks up the same key by way of HKEY_USERS, which proves that a connection added without
    // naming a user lands in the hive the thread has chosen.
    EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, (kUserA + u"\\Printers\\Connections\\,,printhost,Plotter").c_str(), 0, KEY_READ,
                            &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // Removes the key that was created by hand, so removal may not depend on anything that only
    // AddConnection would have written.
    ASSERT_EQ(platform::spooler::RemoveConnection({}, u"cluster01", u"Labels"), ERROR_SUCCESS);
    EXPECT_EQ(EnumNames(PRINTER_ENUM_CONNECTIONS), (std::vector<std::u16string>{u"\\\\printhost\\Plotter"}));
}

TEST_F(Spooler, ANamedServerListsTheUsersConnectionsThere)
{
    ASSERT_EQ(AddConnection({}, u"printhost", u"Plotter"), ERROR_SUCCESS);
    ASSERT_EQ(AddConnection({}, u"otherhost", u"Copier"), ERROR_SUCCESS);
    std::u16string server = u"\\\\printhost";
    DWORD count = 0;
    // With a server name the flag PRINTER_ENUM_NAME narrows the list to connections on that
    // server, so Copier on otherhost must not appear.
    auto buffer = Enum(PRINTER_ENUM_NAME, 4, count, server.data());
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const PRINTER_INFO_4W*>(buffer.data())->pPrinterName),
              u"\\\\printhost\\Plotter");
    std::u16string unknown = u"\\\\nowhere";
    DWORD needed = 0;
    EXPECT_FALSE(EnumPrintersW(PRINTER_ENUM_NAME, unknown.data(), 4, nullptr, 0, &needed, &count));
    // A server to which the user has no connection is an error, not an empty list.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

// ---- Another process changes the machine: the next call sees it.

int RunWriter(const std::string& arguments)
{
    // The path stands in single quotes so that a space in it does not split the command; callers
    // must quote their own arguments the same way. A result of 0 means that the program ran and
    // succeeded.
    return std::system((std::string("'") + SPOOLER_REG_WRITER + "' " + arguments).c_str());
}

TEST_F(Spooler, APrinterAddedByAnotherProcessShowsInTheNextEnumeration)
{
    // Enumerates once before the change, so that a list kept in this process from here on would
    // show up as stale below.
    EXPECT_EQ(EnumNames(PRINTER_ENUM_LOCAL).size(), 2u);
    ASSERT_EQ(RunWriter("add 'Warehouse Labels' 'Example Mono'"), 0);
    EXPECT_EQ(EnumNames(PRINTER_ENUM_LOCAL),
              (std::vector<std::u16string>{u"Archive", u"Office Laser", u"Warehouse Labels"}));
    Printer labels = Open(u"Warehouse Labels");
    // 0 is a real answer here, no colour, since a failure would be -1. It also shows that the
    // driver of the new printer can be used at once.
    EXPECT_EQ(DeviceCapabilitiesW(u"Warehouse Labels", u"NUL:", DC_COLORDEVICE, nullptr, nullptr), 0);

    // Removal has to be seen as well as addition, again with no reload between the writer and the
    // next call.
    ASSERT_EQ(RunWriter("remove Archive"), 0);
    EXPECT_EQ(EnumNames(PRINTER_ENUM_LOCAL), (std::vector<std::u16string>{u"Office Laser", u"Warehouse Labels"}));
}

}  // namespace
