/*
 * Checks that a printer's capability lists, default settings and device contexts all follow from
 * one driver profile kept in the registry. Fixtures install printers over ready profiles or write
 * the registry values by hand, and the tests then ask the public print calls for counts, figures
 * and DEVMODEW structures. Settings are fetched in two steps, a size query and then the data, and
 * a small helper views the returned bytes as a DEVMODEW. The later tests build device contexts and
 * turn their pixel figures back into the profile's tenths of a millimetre.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/Gdi.h"
#include "platform/Registry.h"
#include "platform/Spooler.h"
#include "platform/Text.h"
#include "tests/platform/SpoolerFixture.h"

using namespace spoolertest;
using platform::spooler::DriverProfile;
using platform::spooler::ExampleProfile;

namespace {

// The user whose registry hive the per-user tests select for their thread before they store
// settings.
const std::u16string kUser = u"S-1-5-21-0-0-0-7101";

// The driver's current settings for the printer, through the documented two calls.
std::vector<BYTE> Settings(HANDLE printer, const std::u16string& name, const DEVMODEW* in = nullptr)
{
    // The call takes a writable string, so the name is copied first.
    std::u16string device = name;
    // Mode 0 without buffers asks for the size in bytes. It includes the driver's own data behind
    // the structure, so sizeof(DEVMODEW) would be too small for the second call.
    LONG size = DocumentPropertiesW(nullptr, printer, device.data(), nullptr, nullptr, 0);
    EXPECT_GT(size, 0);
    // A failure is reported as a negative number, which must not turn into a huge vector size.
    std::vector<BYTE> out(size > 0 ? size : 0);
    // The input flag is set only when there is an input; without one the answer is the settings in
    // force for the user and the printer.
    DWORD mode = DM_OUT_BUFFER | (in != nullptr ? DM_IN_BUFFER : 0);
    EXPECT_EQ(DocumentPropertiesW(nullptr, printer, device.data(), reinterpret_cast<PDEVMODEW>(out.data()),
                                  const_cast<PDEVMODEW>(in), mode),
              IDOK);
    return out;
}

// The reference points into the vector, which has to outlive it. Reading a field of
// Dm(Settings(...)) within one expression works because the temporary vector lasts until that
// expression ends.
const DEVMODEW& Dm(const std::vector<BYTE>& bytes) { return *reinterpret_cast<const DEVMODEW*>(bytes.data()); }

class Driver : public SpoolerFixture {
protected:
    void SetUp() override
    {
        SpoolerFixture::SetUp();
        // The tests below expect this printer to offer colour and duplex, and Archive to offer
        // neither.
        AddLocal(u"Office Laser", kDriver);
        AddLocal(u"Archive", kMonoDriver);
    }
};

// ---- The profile in the registry.

TEST_F(Driver, AProfileReadsBackAsItWasInstalled)
{
    DriverProfile written = ExampleProfile(u"Round Trip");
    // The comma in the name matters: a paper is stored as comma-separated text with the name last,
    // so the reader must not split the name. The printable area starts at 50 and is 11900 high,
    // ending at 11950 within the 12000 of the sheet.
    written.papers.push_back({256, u"Banner, long", 2100, 12000, 0, 50, 2100, 11900});
    written.staple = true;
    written.landscapeAngle = 270;
    written.defaults.paper = DMPAPER_LETTER;
    written.defaults.duplex = DMDUP_VERTICAL;
    written.ppdFile = u"/opt/ppd/round.ppd";
    written.printCapabilities = u"<psf:PrintCapabilities/>";
    ASSERT_EQ(platform::spooler::AddDriver(written), ERROR_SUCCESS);

    DriverProfile read;
    // Looked up in lower case but expected back in its original spelling, so the search ignores
    // case and the stored name is kept.
    ASSERT_EQ(platform::spooler::ReadDriver(u"round trip", read), ERROR_SUCCESS);
    EXPECT_EQ(read.name, u"Round Trip");
    EXPECT_EQ(read.environment, u"Windows x64");
    EXPECT_EQ(read.dependentFiles, written.dependentFiles);
    // Fatal when the counts differ, because the loop below indexes both lists.
    ASSERT_EQ(read.papers.size(), written.papers.size());
    for (size_t i = 0; i < read.papers.size(); ++i) {
        const auto &a = read.papers[i], &b = written.papers[i];
        // Ties all eight fields into one comparison; the streamed index tells which paper
        // differed.
        EXPECT_EQ(std::tie(a.id, a.name, a.width, a.height, a.left, a.top, a.printableWidth, a.printableHeight),
                  std::tie(b.id, b.name, b.width, b.height, b.left, b.top, b.printableWidth, b.printableHeight))
            << i;
    }
    ASSERT_EQ(read.trays.size(), 3u);
    EXPECT_EQ(read.trays[2].name, u"Manual Feed");
    ASSERT_EQ(read.resolutions.size(), 3u);
    EXPECT_EQ(read.resolutions[2].x, 1200);
    EXPECT_EQ(read.personalities, written.personalities);
    EXPECT_EQ(read.nup, written.nup);
    EXPECT_TRUE(read.staple);
    EXPECT_EQ(read.landscapeAngle, 270u);
    EXPECT_EQ(read.defaults.paper, DMPAPER_LETTER);
    EXPECT_EQ(read.defaults.duplex, DMDUP_VERTICAL);
    EXPECT_EQ(read.driverExtra, 16);
    EXPECT_EQ(read.ppdFile, written.ppdFile);
    EXPECT_EQ(read.printCapabilities, written.printCapabilities);
}

// Writes the driver key and its profile value by value, as regtool imports a .reg file.
class HandWritten : public Driver {
protected:
    void SetUp() override
    {
        Driver::SetUp();
        // The profile sits in a subkey of the driver's key, so each part can be written, and
        // spoilt, on its own.
        const std::u16string driver =
            u"SYSTEM\\CurrentControlSet\\Control\\Print\\Environments\\Windows x64\\Drivers\\Version-3\\Hand Made";
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, driver.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_driver,
                                  nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegCreateKeyExW(m_driver, u"Profile", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_profile, nullptr),
                  ERROR_SUCCESS);
        String(m_driver, u"Driver", u"hand.dll");
        RegisterPrinterByHand(u"Hand Printer", u"Hand Made");
    }
    void TearDown() override
    {
        // Both keys are closed before the base fixture tears down what lies beneath them.
        RegCloseKey(m_profile);
        RegCloseKey(m_driver);
        Driver::TearDown();
    }
    // The size is in bytes and counts the terminator: "A4" is stored as (2 + 1) * 2 = 6 bytes.
    static void String(HKEY key, const char16_t* name, const std::u16string& value)
    {
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))),
                  ERROR_SUCCESS);
    }
    static void Dword(HKEY key, const char16_t* name, DWORD value)
    {
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), ERROR_SUCCESS);
    }
    // Gives the paper numbers, or on failure the marker 0xDEAD followed by the error code, so a
    // single comparison covers both outcomes. The marker is far from any paper number used here.
    static std::vector<WORD> Papers()
    {
        int n = DeviceCapabilitiesW(u"Hand Printer", u"NUL:", DC_PAPERS, nullptr, nullptr);
        // The error code is read at once, before another call can replace it.
        if (n < 0) return {0xDEAD, static_cast<WORD>(GetLastError())};
        std::vector<WORD> ids(n);
        // The output parameter is typed as text for every capability; for papers the call fills it
        // with one WORD per entry, so the vector is sized in WORDs.
        DeviceCapabilitiesW(u"Hand Printer", u"NUL:", DC_PAPERS, reinterpret_cast<LPWSTR>(ids.data()), nullptr);
        return ids;
    }
    HKEY m_driver = nullptr;
    HKEY m_profile = nullptr;
};

// The values are written as 10, 2, 1, and by spelling "Paper10" would sort before "Paper2". The
// expected 9, 1, 5 is the order of the numbers, and the gap between 2 and 10 does not end the
// list.
TEST_F(HandWritten, NumberedEntriesComeInTheOrderOfTheirNumbers)
{
    String(m_profile, u"Paper10", u"5,2159,3556,42,42,2075,3472,Legal");
    String(m_profile, u"Paper2", u"1,2159,2794,42,42,2075,2710,Letter");
    String(m_profile, u"Paper1", u"9,2100,2970,42,42,2016,2886,A4");
    EXPECT_EQ(Papers(), (std::vector<WORD>{9, 1, 5}));
    // A driver key without "Profile" values of a kind answers with no entries of that kind.
    EXPECT_EQ(DeviceCapabilitiesW(u"Hand Printer", u"NUL:", DC_BINS, nullptr, nullptr), 0);
}

struct BadValue {
    const char* name;
    const char16_t* value;
    const char16_t* text;  // REG_SZ, or null for the DWORD below
    // Used only when text is null.
    DWORD dword;
    friend void PrintTo(const BadValue& c, std::ostream* os) { *os << c.name; }
};

class BadProfileValue : public HandWritten, public ::testing::WithParamInterface<BadValue> {};

TEST_P(BadProfileValue, MakesTheProfileUnreadableButNotTheDriver)
{
    // A good paper is written first, so the failure can only come from the one bad value added
    // next.
    String(m_profile, u"Paper1", u"9,2100,2970,42,42,2016,2886,A4");
    const BadValue& bad = GetParam();
    if (bad.text != nullptr) {
        String(m_profile, bad.value, bad.text);
    } else {
        Dword(m_profile, bad.value, bad.dword);
    }
    // One bad value makes the whole query fail; the good paper is not returned without it.
    EXPECT_EQ(Papers(), (std::vector<WORD>{0xDEAD, ERROR_INVALID_DATA}));
    // The driver's own record lies outside the profile, so asking for it has to work even now.
    Printer printer = Open(u"Hand Printer");
    DWORD needed = 0;
    // The first call has no room for the answer and serves to learn the size.
    GetPrinterDriverW(printer.get(), nullptr, 2, nullptr, 0, &needed);
    std::vector<BYTE> info(needed);
    EXPECT_TRUE(GetPrinterDriverW(printer.get(), nullptr, 2, info.data(), needed, &needed)) << GetLastError();
}

// The area case starts 42 from the left and is 2159 wide, so it ends at 2201 on a sheet 2159 wide.
// Default paper 5 fails because only paper 9 was written, and the duplex default because no Duplex
// value was. The last two store a value under the wrong registry type: text for a flag, a number
// for a paper.
INSTANTIATE_TEST_SUITE_P(
    Driver, BadProfileValue,
    ::testing::Values(BadValue{"TooFewFields", u"Paper2", u"1,2159,2794", 0},
                      BadValue{"NotANumber", u"Paper2", u"1,wide,2794,42,42,2075,2710,Letter", 0},
                      BadValue{"AreaOutsideThePaper", u"Paper2", u"1,2159,2794,42,42,2159,2710,Letter", 0},
                      BadValue{"PaperNumberZero", u"Paper2", u"0,2159,2794,42,42,2075,2710,Letter", 0},
                      BadValue{"ResolutionWithoutY", u"Resolution1", u"600", 0},
                      BadValue{"DefaultPaperNotOffered", u"DefaultPaper", nullptr, 5},
                      BadValue{"DuplexDefaultWithoutDuplex", u"DefaultDuplex", nullptr, DMDUP_VERTICAL},
                      BadValue{"FlagAsText", u"Duplex", u"yes", 0},
                      BadValue{"PaperAsNumber", u"Paper3", nullptr, 9}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadProfile {
    const char* name;
    // Breaks one rule of an otherwise valid profile. A lambda without captures converts to this
    // plain function pointer, which keeps the table simple.
    void (*spoil)(DriverProfile&);
    friend void PrintTo(const BadProfile& c, std::ostream* os) { *os << c.name; }
};

class InvalidProfile : public Driver, public ::testing::WithParamInterface<BadProfile> {};

TEST_P(InvalidProfile, IsRefusedAndNothingIsWritten)
{
    DriverProfile profile = ExampleProfile(u"Spoilt");
    GetParam().spoil(profile);
    EXPECT_EQ(platform::spooler::AddDriver(profile), ERROR_INVALID_PARAMETER);
    DriverProfile read;
    // The refusal must come before the first write: after it not even an empty driver key may be
    // found under the name.
    EXPECT_EQ(platform::spooler::ReadDriver(u"Spoilt", read), ERROR_UNKNOWN_PRINTER_DRIVER);
}

// A bin name may have 24 characters, so 25 is the shortest that is too long. The copies case
// likewise sits just over its limit, 1000 against 999. The other cases name a tray, resolution or
// angle that the profile cannot offer.
INSTANTIATE_TEST_SUITE_P(
    Driver, InvalidProfile,
    ::testing::Values(BadProfile{"NoName", [](DriverProfile& p) { p.name.clear(); }},
                      BadProfile{"PaperWithoutSize", [](DriverProfile& p) { p.papers[0].width = 0; }},
                      BadProfile{"AreaBeyondTheBottom", [](DriverProfile& p) { p.papers[0].printableHeight = 2929; }},
                      BadProfile{"BinNameTooLong", [](DriverProfile& p) { p.trays[0].name = std::u16string(25, u'x'); }},
                      BadProfile{"DefaultTrayNotOffered", [](DriverProfile& p) { p.defaults.tray = 99; }},
                      BadProfile{"DefaultResolutionNotOffered", [](DriverProfile& p) { p.defaults.resolution = {450, 450}; }},
                      BadProfile{"CopiesBeyondTheMaximum", [](DriverProfile& p) { p.defaults.copies = 1000; }},
                      BadProfile{"LandscapeWithoutAngle",
                                 [](DriverProfile& p) {
                                     // Angle 0 says that the driver does not turn pages, so a
                                     // landscape default contradicts it.
                                     p.landscapeAngle = 0;
                                     p.defaults.orientation = DMORIENT_LANDSCAPE;
                                 }},
                      BadProfile{"OddAngle", [](DriverProfile& p) { p.landscapeAngle = 45; }}),
    [](const auto& info) { return std::string(info.param.name); });

using Example = SpoolerFixture;

TEST_F(Example, ThePrinterOfTheDocumentedExampleWorksOnceImportedWithRegtool)
{
    // The quotes keep a path with spaces together as one argument for the shell.
    const std::string command = std::string("'") + SPOOLER_REGTOOL + "' import '" + SPOOLER_EXAMPLE_REG + "'";
    // Fatal, because everything after it needs the imported keys.
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(EnumNames(PRINTER_ENUM_LOCAL), (std::vector<std::u16string>{u"Office Laser"}));
    // Sized for the two papers expected; the call's return value confirms that number.
    std::vector<WORD> papers(2);
    ASSERT_EQ(DeviceCapabilitiesW(u"Office Laser", u"NUL:", DC_PAPERS, reinterpret_cast<LPWSTR>(papers.data()), nullptr),
              2);
    EXPECT_EQ(papers, (std::vector<WORD>{DMPAPER_A4, DMPAPER_LETTER}));
    EXPECT_EQ(DeviceCapabilitiesW(u"Office Laser", u"NUL:", DC_DUPLEX, nullptr, nullptr), 1);
    EXPECT_EQ(DeviceCapabilitiesW(u"Office Laser", u"NUL:", DC_COLORDEVICE, nullptr, nullptr), 0);
    Printer printer = Open(u"Office Laser");
    auto dm = Settings(printer.get(), u"Office Laser");
    EXPECT_EQ(Dm(dm).dmPaperSize, DMPAPER_A4);
    EXPECT_EQ(Dm(dm).dmPrintQuality, 600);
    HDC dc = CreateDCW(nullptr, u"Office Laser", nullptr, nullptr);
    ASSERT_NE(dc, nullptr);
    // An A4 sheet is 2100 tenths of a millimetre wide: 2100 * 600 / 254 = 4960.6, rounded to 4961.
    EXPECT_EQ(GetDeviceCaps(dc, PHYSICALWIDTH), 4961);
    DeleteDC(dc);
}

// ---- DeviceCapabilitiesW: counts without a buffer, the entries with one.

struct ListCase {
    const char* name;
    WORD capability;
    size_t width;  // bytes per entry
    int count;
    friend void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }
};

class CapabilityList : public Driver, public ::testing::WithParamInterface<ListCase> {};

TEST_P(CapabilityList, CountsWithoutABufferAndFillsExactlyThatMany)
{
    const ListCase& c = GetParam();
    EXPECT_EQ(DeviceCapabilitiesW(u"Office Laser", u"NUL:", c.capability, nullptr, nullptr), c.count);
    // 32 marked bytes follow the room for the entries. If the call writes more than it counted,
    // one of them changes and the loop below finds it.
    std::vector<BYTE> buffer(c.width * c.count + 32, 0xCD);
    EXPECT_EQ(DeviceCapabilitiesW(u"Office Laser", u"NUL:", c.capability, reinterpret_cast<LPWSTR>(buffer.data()),
                                  nullptr),
              c.count);
    for (size_t i = c.width * c.count; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xCD) << "past the entries";
}

// The widths are fixed by the kind of entry: a bin name is 24 characters or 48 bytes, a paper or
// media name 64 characters or 128 bytes, a personality 32 characters or 64 bytes. A paper size and
// a resolution are pairs of 4-byte numbers, 8 bytes in all.
INSTANTIATE_TEST_SUITE_P(Driver, CapabilityList,
                         ::testing::Values(ListCase{"Bins", DC_BINS, 2, 3}, ListCase{"BinNames", DC_BINNAMES, 48, 3},
                                           ListCase{"Papers", DC_PAPERS, 2, 5},
                                           ListCase{"PaperNames", DC_PAPERNAMES, 128, 5},
                                           ListCase{"PaperSizes", DC_PAPERSIZE, 8, 5},
                                           ListCase{"Resolutions", DC_ENUMRESOLUTIONS, 8, 3},
                                           ListCase{"MediaTypes", DC_MEDIATYPES, 4, 3},
                                           ListCase{"MediaTypeNames", DC_MEDIATYPENAMES, 128, 3},
                                           ListCase{"PagesPerSheet", DC_NUP, 4, 6},
                                           ListCase{"Personalities", DC_PERSONALITY, 64, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Driver, ListsCarryTheProfilesEntries)
{
    std::vector<WORD> bins(3);
    DeviceCapabilitiesW(u"Office Laser", u"NUL:", DC_BINS, reinterpret_cast<LPWSTR>(bins.data()), nullptr);
    EXPECT_EQ(bins, (std::vector<WORD>{DMBIN_AUTO, DMBIN_UPPER, DMBIN_MANUAL}));

    // Each name has a field of CCHBINNAME characters whatever its length, so the third one starts
    // at character 48.
    std::vector<char16_t> names(3 * CCHBINNAME);
    DeviceCapabilitiesW(u"Office Laser", u"NUL:", DC_BINNAMES, names.data(), nullptr);
    EXPECT_EQ(std::u16string(names.data()), u"Automatically Select");
    EXPECT_EQ(std::u16string(names.data() + 2 * CCHBINNAME), u"Manual Feed");

    // Five papers with a width and a height each. The second paper therefore starts at index 2,
    // where Letter's width of 2159 is expected.
    std::vector<LONG> sizes(10);
    DeviceCapabilitiesW(u"Office Laser", u"NUL:", DC_PAPERSIZE, reinterpret_cast<LPWSTR>(sizes.data()), nullptr);
    EXPECT_EQ(sizes[0], 2100);
    EXPECT_EQ(sizes[1], 2970);
    EXPECT_EQ(sizes[2], 2159) << "Letter";

    // Three pairs of x and y.
    std::vector<LONG> resolutions(6);
    DeviceCapabilitiesW(u"Office Laser", u"NUL:", DC_ENUMRESOLUTIONS, reinterpret_cast<LPWSTR>(resolutions.data()),
                        nullptr);
    EXPECT_EQ(resolutions, (std::vector<LONG>{300, 300, 600, 600, 1200, 1200}));
}

TEST_F(Driver, ANameAsLongAsItsFieldFillsItWithoutTerminator)
{
    DriverProfile profile = ExampleProfile(u"Long Names");
    // The first name fills its field to the last of the 24 characters, the longest a profile
    // accepts.
    profile.trays = {{DMBIN_UPPER, std::u16string(CCHBINNAME, u'T')}, {DMBIN_LOWER, u"Lower"}};
    // Accepted although neither tray carries the number 0, whereas a default tray of 99 that the
    // profile lacks is refused above.
    profile.defaults.tray = 0;
    ASSERT_EQ(platform::spooler::AddDriver(profile), ERROR_SUCCESS);
    AddLocal(u"Long", u"Long Names");
    // Filled with question marks, so that zeros found later were written by the call and were not
    // there before.
    std::vector<char16_t> names(2 * CCHBINNAME, u'?');
    ASSERT_EQ(DeviceCapabilitiesW(u"Long", u"NUL:", DC_BINNAMES, names.data(), nullptr), 2);
    // Read by length, because there is no terminator to stop at: reading up to a zero would run on
    // into "Lower".
    EXPECT_EQ(std::u16string(names.data(), CCHBINNAME), std::u16string(CCHBINNAME, u'T'));
    EXPECT_EQ(std::u16string(names.data() + CCHBINNAME), u"Lower");
}

struct ValueCase {
    const char* name;
    const char16_t* printer;
    WORD capability;
    int value;
    friend void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }
};

class CapabilityValue : public Driver, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(CapabilityValue, AnswersTheProfilesFigure)
{
    EXPECT_EQ(DeviceCapabilitiesW(GetParam().printer, u"NUL:", GetParam().capability, nullptr, nullptr),
              GetParam().value);
}

// Yes-or-no capabilities answer 1 or 0, the others a figure. The orientation is the landscape
// angle in degrees. The smallest sheet packs two numbers into one, the width 1100 in the low word
// and the length 2100 in the high word.
INSTANTIATE_TEST_SUITE_P(Driver, CapabilityValue,
                         ::testing::Values(ValueCase{"DuplexPrinter", u"Office Laser", DC_DUPLEX, 1},
                                           ValueCase{"SimplexPrinter", u"Archive", DC_DUPLEX, 0},
                                           ValueCase{"ColourPrinter", u"Office Laser", DC_COLORDEVICE, 1},
                                           ValueCase{"MonoPrinter", u"Archive", DC_COLORDEVICE, 0},
                                           ValueCase{"Copies", u"Office Laser", DC_COPIES, 999},
                                           ValueCase{"Collate", u"Office Laser", DC_COLLATE, 1},
                                           ValueCase{"Staple", u"Office Laser", DC_STAPLE, 0},
                                           ValueCase{"Orientation", u"Office Laser", DC_ORIENTATION, 90},
                                           ValueCase{"DevModeSize", u"Office Laser", DC_SIZE, 220},
                                           ValueCase{"DriverData", u"Office Laser", DC_EXTRA, 16},
                                           ValueCase{"SmallestSheet", u"Office Laser", DC_MINEXTENT,
                                                     static_cast<int>(MAKELONG(1100, 2100))}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- DocumentPropertiesW from the profile.

TEST_F(Driver, TheSizeQueryCountsTheDriversOwnData)
{
    Printer printer = Open(u"Office Laser");
    std::u16string device = u"Office Laser";
    // 220 bytes of structure and 16 of the driver's own data make 236.
    EXPECT_EQ(DocumentPropertiesW(nullptr, printer.get(), device.data(), nullptr, nullptr, 0),
              static_cast<LONG>(sizeof(DEVMODEW) + 16));
}

TEST_F(Driver, TheOutputIsTheDriversDefault)
{
    Printer printer = Open(u"Office Laser");
    auto bytes = Settings(printer.get(), u"Office Laser");
    const DEVMODEW& dm = Dm(bytes);
    EXPECT_EQ(std::u16string(dm.dmDeviceName), u"Office Laser");
    EXPECT_EQ(dm.dmSize, sizeof(DEVMODEW));
    EXPECT_EQ(dm.dmDriverExtra, 16);
    EXPECT_EQ(dm.dmSpecVersion, DM_SPECVERSION);
    EXPECT_EQ(dm.dmPaperSize, DMPAPER_A4);
    EXPECT_EQ(dm.dmPaperWidth, 2100);
    EXPECT_EQ(dm.dmPaperLength, 2970);
    EXPECT_EQ(std::u16string(dm.dmFormName), u"A4");
    EXPECT_EQ(dm.dmDefaultSource, DMBIN_AUTO);
    EXPECT_EQ(dm.dmPrintQuality, 600);
    EXPECT_EQ(dm.dmYResolution, 600);
    EXPECT_EQ(dm.dmColor, DMCOLOR_COLOR);
    EXPECT_EQ(dm.dmDuplex, DMDUP_SIMPLEX);
    // All of these bits have to be set; further bits are allowed, which is why the result is
    // masked before it is compared.
    const DWORD wanted = DM_PAPERSIZE | DM_DEFAULTSOURCE | DM_PRINTQUALITY | DM_YRESOLUTION | DM_COLOR | DM_DUPLEX |
                         DM_ORIENTATION | DM_COPIES;
    EXPECT_EQ(dm.dmFields & wanted, wanted);
    // Width and length are filled in for information, but their flags stay clear. Set, they would
    // ask for a custom size as soon as these settings are passed back as input.
    EXPECT_EQ(dm.dmFields & (DM_PAPERLENGTH | DM_PAPERWIDTH), 0u) << "no size of its own";

    Printer archive = Open(u"Archive");
    auto mono = Settings(archive.get(), u"Archive");
    EXPECT_EQ(Dm(mono).dmFields & (DM_COLOR | DM_DUPLEX), 0u) << "a monochrome simplex driver offers neither";
}

struct MergeCase {
    const char* name;
    const char16_t* printer;
    // Sets the request's fields together with their flags; a field without its flag has no effect.
    void (*ask)(DEVMODEW&);
    void (*expect)(const DEVMODEW&);
    friend void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }
};

class Merge : public Driver, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(Merge, TakesWhatTheDriverOffersAndKeepsTheRest)
{
    const MergeCase& c = GetParam();
    Printer printer = Open(c.printer);
    // Starts from the printer's current settings, so the request already has the right size and
    // driver data.
    auto in = Settings(printer.get(), c.printer);
    DEVMODEW& ask = *reinterpret_cast<DEVMODEW*>(in.data());
    // Clearing the flags makes every value carried over inert; only what the case flags next
    // counts as asked for.
    ask.dmFields = 0;
    c.ask(ask);
    auto out = Settings(printer.get(), c.printer, &ask);
    c.expect(Dm(out));
}

INSTANTIATE_TEST_SUITE_P(
    Driver, Merge,
    ::testing::Values(
        MergeCase{"OfferedPaper", u"Office Laser",
                  [](DEVMODEW& d) {
                      d.dmFields = DM_PAPERSIZE;
                      d.dmPaperSize = DMPAPER_LETTER;
                  },
                  [](const DEVMODEW& d) {
                      EXPECT_EQ(d.dmPaperSize, DMPAPER_LETTER);
                      // The request still holds the A4 width of 2100 without its flag, so the 2159
                      // has to come from the chosen paper.
                      EXPECT_EQ(d.dmPaperWidth, 2159);
                      EXPECT_EQ(std::u16string(d.dmFormName), u"Letter");
                  }},
        MergeCase{"UnknownPaper", u"Office Laser",
                  [](DEVMODEW& d) {
                      d.dmFields = DM_PAPERSIZE;
                      // A paper that the driver lacks does not fail the call; the default paper
                      // stays.
                      d.dmPaperSize = 123;
                  },
                  [](const DEVMODEW& d) { EXPECT_EQ(d.dmPaperSize, DMPAPER_A4); }},
        MergeCase{"PaperByFormName", u"Office Laser",
                  [](DEVMODEW& d) {
                      d.dmFields = DM_FORMNAME;
                      // In lower case on purpose: the form "Legal" must be found regardless of
                      // case.
                      std::u16string legal = u"legal";
                      std::copy(legal.begin(), legal.end(), d.dmFormName);
                      // Copying the characters brings no terminator along, and the field still
                      // holds the rest of the old form name.
                      d.dmFormName[legal.size()] = 0;
                  },
                  [](const DEVMODEW& d) { EXPECT_EQ(d.dmPaperSize, DMPAPER_LEGAL); }},
        MergeCase{"SizeOfItsOwn", u"Office Laser",
                  [](DEVMODEW& d) {
                      // Width and length without a paper number make a custom paper. The 1000 is
                      // narrower than the smallest sheet the printer reports, 1100, and is
                      // accepted all the same.
                      d.dmFields = DM_PAPERLENGTH | DM_PAPERWIDTH;
                      d.dmPaperWidth = 1000;
                      d.dmPaperLength = 1500;
                  },
                  [](const DEVMODEW& d) {
                      EXPECT_EQ(d.dmPaperSize, DMPAPER_USER);
                      EXPECT_EQ(d.dmPaperWidth, 1000);
                      EXPECT_NE(d.dmFields & DM_PAPERWIDTH, 0u);
                  }},
        MergeCase{"CopiesWithinTheMaximum", u"Office Laser",
                  [](DEVMODEW& d) {
                      d.dmFields = DM_COPIES;
                      d.dmCopies = 5;
                  },
                  [](const DEVMODEW& d) { EXPECT_EQ(d.dmCopies, 5); }},
        MergeCase{"CopiesBeyondTheMaximum", u"Office Laser",
                  [](DEVMODEW& d) {
                      d.dmFields = DM_COPIES;
                      // Too many copies are cut to the maximum of 999, unlike an unknown paper or
                      // resolution, which falls back to the default.
                      d.dmCopies = 5000;
                  },
                  [](const DEVMODEW& d) { EXPECT_EQ(d.dmCopies, 999); }},
        MergeCase{"DuplexOnADuplexPrinter", u"Office Laser",
                  [](DEVMODEW& d) {
                      d.dmFields = DM_DUPLEX;
                      d.dmDuplex = DMDUP_VERTICAL;
                  },
                  [](const DEVMODEW& d) { EXPECT_EQ(d.dmDuplex, DMDUP_VERTICAL); }},
        MergeCase{"DuplexOnASimplexPrinter", u"Archive",
                  [](DEVMODEW& d) {
                      d.dmFields = DM_DUPLEX;
                      // The simplex printer answers simplex and the call still succeeds.
                      d.dmDuplex = DMDUP_VERTICAL;
                  },
                  [](const DEVMODEW& d) { EXPECT_EQ(d.dmDuplex, DMDUP_SIMPLEX); }},
        MergeCase{"ColourOnAMonochromePrinter", u"Archive",
                  [](DEVMODEW& d) {
                      d.dmFields = DM_COLOR;
                      d.dmColor = DMCOLOR_COLOR;
                  },
                  [](const DEVMODEW& d) { EXPECT_EQ(d.dmColor, DMCOLOR_MONOCHROME); }},
        MergeCase{"OfferedResolution", u"Office Laser",
                  [](DEVMODEW& d) {
                      d.dmFields = DM_PRINTQUALITY | DM_YRESOLUTION;
                      d.dmPrintQuality = 1200;
                      d.dmYResolution = 1200;
                  },
                  [](const DEVMODEW& d) { EXPECT_EQ(d.dmYResolution, 1200); }},
        MergeCase{"ResolutionNotOffered", u"Office Laser",
                  [](DEVMODEW& d) {
                      d.dmFields = DM_PRINTQUALITY;
                      // 450 lies between the offered 300 and 600. No nearest match or error is
                      // expected; the default of 600 simply stays.
                      d.dmPrintQuality = 450;
                  },
                  [](const DEVMODEW& d) { EXPECT_EQ(d.dmPrintQuality, 600); }},
        MergeCase{"HighQuality", u"Office Laser",
                  [](DEVMODEW& d) {
                      d.dmFields = DM_PRINTQUALITY;
                      // Negative qualities are grades, not dots per inch. -4 is DMRES_HIGH and
                      // selects the finest resolution offered, 1200.
                      d.dmPrintQuality = -4;
                  },
                  [](const DEVMODEW& d) { EXPECT_EQ(d.dmPrintQuality, 1200); }},
        MergeCase{"Landscape", u"Office Laser",
                  [](DEVMODEW& d) {
                      d.dmFields = DM_ORIENTATION;
                      d.dmOrientation = DMORIENT_LANDSCAPE;
                  },
                  [](const DEVMODEW& d) { EXPECT_EQ(d.dmOrientation, DMORIENT_LANDSCAPE); }},
        MergeCase{"FieldNotAskedFor", u"Office Laser",
                  [](DEVMODEW& d) {
                      d.dmFields = DM_COPIES;
                      d.dmCopies = 2;
                      // Set without DM_PAPERSIZE among the flags, so it must be ignored.
                      d.dmPaperSize = DMPAPER_LETTER;
                  },
                  [](const DEVMODEW& d) { EXPECT_EQ(d.dmPaperSize, DMPAPER_A4); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Driver, FieldsBeyondAShortInputsSizeAreNotRead)
{
    Printer printer = Open(u"Office Laser");
    DEVMODEW in{};
    // The declared size ends just before dmColor. dmCopies lies inside it and is taken, while
    // dmColor lies beyond it and is ignored although its flag is set, so the colour default
    // remains.
    in.dmSize = offsetof(DEVMODEW, dmColor);  // an older, shorter layout
    in.dmFields = DM_COPIES | DM_COLOR;
    in.dmCopies = 3;
    in.dmColor = DMCOLOR_MONOCHROME;
    auto out = Settings(printer.get(), u"Office Laser", &in);
    EXPECT_EQ(Dm(out).dmCopies, 3);
    EXPECT_EQ(Dm(out).dmColor, DMCOLOR_COLOR);

    // Ten bytes do not even cover the device name, let alone the flags, so there is nothing usable
    // to merge and the call fails.
    in.dmSize = 10;
    std::vector<BYTE> buffer(sizeof(DEVMODEW) + 16);
    std::u16string device = u"Office Laser";
    EXPECT_EQ(DocumentPropertiesW(nullptr, printer.get(), device.data(), reinterpret_cast<PDEVMODEW>(buffer.data()), &in,
                                  DM_IN_BUFFER | DM_OUT_BUFFER),
              -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Driver, OneBufferMayBeBothInputAndOutput)
{
    Printer printer = Open(u"Office Laser");
    auto bytes = Settings(printer.get(), u"Office Laser");
    auto* dm = reinterpret_cast<DEVMODEW*>(bytes.data());
    dm->dmFields = DM_COPIES;
    dm->dmCopies = 7;
    std::u16string device = u"Office Laser";
    // The request has to be read before the output overwrites it; otherwise the 7 copies would be
    // lost to the default.
    ASSERT_EQ(DocumentPropertiesW(nullptr, printer.get(), device.data(), dm, dm, DM_IN_BUFFER | DM_OUT_BUFFER), IDOK);
    EXPECT_EQ(dm->dmCopies, 7);
    EXPECT_EQ(dm->dmPaperSize, DMPAPER_A4);
}

TEST_F(Driver, TheUsersAndThePrintersSettingsComeBeforeTheDriversDefault)
{
    Printer printer = Open(u"Office Laser");
    auto bytes = Settings(printer.get(), u"Office Laser");
    auto* dm = reinterpret_cast<DEVMODEW*>(bytes.data());

    // Every user's default (level 8) needs administration rights.
    dm->dmPaperSize = DMPAPER_LEGAL;
    // The structure holds only a pointer, so each SetPrinterW call stores whatever the shared
    // settings contain at that moment: Legal here, Letter further down.
    PRINTER_INFO_8W global{dm};
    // This handle was opened without asking for administration rights, so it is refused and the
    // default stays unchanged.
    EXPECT_FALSE(SetPrinterW(printer.get(), 8, reinterpret_cast<LPBYTE>(&global), 0));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    std::u16string name = u"Office Laser";
    PRINTER_DEFAULTSW admin{nullptr, nullptr, PRINTER_ALL_ACCESS};
    HANDLE h = nullptr;
    ASSERT_TRUE(OpenPrinterW(name.data(), &h, &admin));
    // Takes over the raw handle, so a later failed assertion does not leak it.
    Printer administered(h);
    ASSERT_TRUE(SetPrinterW(administered.get(), 8, reinterpret_cast<LPBYTE>(&global), 0));

    // Level 9 settings belong to a user, so the hive must be chosen before they are stored. The
    // ordinary handle is enough for them.
    platform::registry::SetThreadUserHive(kUser);
    dm->dmPaperSize = DMPAPER_LETTER;
    PRINTER_INFO_9W mine{dm};
    ASSERT_TRUE(SetPrinterW(printer.get(), 9, reinterpret_cast<LPBYTE>(&mine), 0));
    // Both settings exist by now, Legal for everyone and Letter for this user; the user's own
    // comes first.
    EXPECT_EQ(Dm(Settings(printer.get(), u"Office Laser")).dmPaperSize, DMPAPER_LETTER);
    auto nine = Get(printer.get(), 9);
    ASSERT_NE(reinterpret_cast<const PRINTER_INFO_9W*>(nine.data())->pDevMode, nullptr);

    // A second user without settings of their own falls back to everyone's default, Legal, and not
    // to the driver's A4.
    platform::registry::SetThreadUserHive(u"S-1-5-21-0-0-0-7102");
    EXPECT_EQ(Dm(Settings(printer.get(), u"Office Laser")).dmPaperSize, DMPAPER_LEGAL);
    // For level 9 a null pointer says that the user has no settings; the default for everyone
    // shows up in level 2 instead.
    EXPECT_EQ(reinterpret_cast<const PRINTER_INFO_9W*>(Get(printer.get(), 9).data())->pDevMode, nullptr);
    EXPECT_EQ(reinterpret_cast<const PRINTER_INFO_2W*>(Get(printer.get(), 2).data())->pDevMode->dmPaperSize,
              DMPAPER_LEGAL);
}

TEST_F(Driver, KeepingTheResultWritesTheUsersSettingsWhereTheWatcherLooks)
{
    platform::registry::SetThreadUserHive(kUser);
    Printer printer = Open(u"Office Laser");
    DEVMODEW in{};
    in.dmSize = sizeof in;
    in.dmFields = DM_COPIES;
    in.dmCopies = 4;
    std::u16string device = u"Office Laser";
    // DM_OUT_DEFAULT stores the merged result as the user's default. No output buffer is given,
    // since nothing is to be returned.
    ASSERT_EQ(DocumentPropertiesW(nullptr, printer.get(), device.data(), nullptr, &in, DM_IN_BUFFER | DM_OUT_DEFAULT),
              IDOK);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Printers\\DevModePerUser", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    // Without a data buffer the query reports only the type and size of the value.
    EXPECT_EQ(RegQueryValueExW(key, u"Office Laser", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(type, REG_BINARY);
    // The input was a bare structure of 220 bytes, yet 236 are stored: what is kept is the full
    // merged result with the driver's data.
    EXPECT_EQ(size, sizeof(DEVMODEW) + 16);
    // A later fetch without input starts from the stored value.
    EXPECT_EQ(Dm(Settings(printer.get(), u"Office Laser")).dmCopies, 4);
}

TEST_F(Driver, AHookForTheDeviceAnswersInsteadOfTheProfile)
{
    Printer printer = Open(u"Office Laser");
    // The hook is tied to the device name. 4242 cannot be mistaken for the 236 that the profile
    // would give.
    platform::drivers::SetDocumentPropertiesHook(u"Office Laser", [](HWND, HANDLE, LPWSTR, PDEVMODEW, PDEVMODEW,
                                                                      DWORD) -> LONG { return 4242; });
    std::u16string device = u"Office Laser";
    EXPECT_EQ(DocumentPropertiesW(nullptr, printer.get(), device.data(), nullptr, nullptr, 0), 4242);
    // The other printer has no hook and must still answer from its profile.
    std::u16string other = u"Archive";
    Printer archive = Open(u"Archive");
    EXPECT_EQ(DocumentPropertiesW(nullptr, archive.get(), other.data(), nullptr, nullptr, 0),
              static_cast<LONG>(sizeof(DEVMODEW) + 16));
}

// ---- Device contexts: the printable area of each paper.

struct DcCloser {
    // HDC is a pointer to HDC__, which lets a unique_ptr own the handle and delete the context
    // when a test leaves early.
    void operator()(HDC__* dc) const
    {
        if (dc != nullptr) DeleteDC(dc);
    }
};
using Dc = std::unique_ptr<HDC__, DcCloser>;

// Without a request the context is made from the printer's own settings. With one, it gets an
// otherwise zeroed structure in which only the flagged fields count. The structure lives on this
// stack frame, just for the length of the call.
Dc MakeDc(const char16_t* printer, const std::function<void(DEVMODEW&)>& ask = {})
{
    DEVMODEW dm{};
    dm.dmSize = sizeof dm;
    if (ask) ask(dm);
    return Dc(CreateDCW(u"WINSPOOL", printer, nullptr, ask ? &dm : nullptr));
}

TEST_F(Driver, AnA4PageAt600DpiHasItsWellKnownSize)
{
    Dc dc = MakeDc(u"Office Laser");
    ASSERT_NE(dc, nullptr) << GetLastError();
    EXPECT_EQ(GetDeviceCaps(dc.get(), TECHNOLOGY), DT_RASPRINTER);
    EXPECT_EQ(GetDeviceCaps(dc.get(), LOGPIXELSX), 600);
    EXPECT_EQ(GetDeviceCaps(dc.get(), LOGPIXELSY), 600);
    // The sheet in pixels: 2100 * 600 / 254 = 4960.6 gives 4961, and 2970 * 600 / 254 = 7015.7
    // gives 7016.
    EXPECT_EQ(GetDeviceCaps(dc.get(), PHYSICALWIDTH), 4961);
    EXPECT_EQ(GetDeviceCaps(dc.get(), PHYSICALHEIGHT), 7016);
    EXPECT_EQ(GetDeviceCaps(dc.get(), PHYSICALOFFSETX), 99);
    // Whole millimetres of the printable area, not of the sheet, which is 210 by 297.
    EXPECT_EQ(GetDeviceCaps(dc.get(), HORZSIZE), 202);
    EXPECT_EQ(GetDeviceCaps(dc.get(), VERTSIZE), 289);
    EXPECT_LT(GetDeviceCaps(dc.get(), HORZRES), GetDeviceCaps(dc.get(), PHYSICALWIDTH));
    // An index that stands for no capability answers 0.
    EXPECT_EQ(GetDeviceCaps(dc.get(), 9999), 0);
}

struct AreaCase {
    const char* name;
    WORD paper;
    // Used for both directions.
    short dpi;
    friend void PrintTo(const AreaCase& c, std::ostream* os) { *os << c.name; }
};

class PrintableArea : public Driver, public ::testing::WithParamInterface<AreaCase> {};

// The property code turns device units back into tenths of a millimetre; every paper of the profile
// must come back with its own figures.
TEST_P(PrintableArea, ComesBackInTenthsOfAMillimetre)
{
    const AreaCase current = GetParam();
    Dc dc = MakeDc(u"Office Laser", [&](DEVMODEW& d) {
        d.dmFields = DM_PAPERSIZE | DM_PAPERLENGTH | DM_PAPERWIDTH | DM_PRINTQUALITY | DM_YRESOLUTION;
        d.dmPaperSize = static_cast<short>(current.paper);
        // The flagged size of 1 by 1 would make a tiny custom sheet if it won over the paper
        // number. The checks below show that the number wins.
        d.dmPaperLength = 1;  // as the property code sets them, next to a paper of the driver
        d.dmPaperWidth = 1;
        d.dmPrintQuality = current.dpi;
        d.dmYResolution = current.dpi;
    });
    ASSERT_NE(dc, nullptr);
    DriverProfile profile;
    ASSERT_EQ(platform::spooler::ReadDriver(kDriver, profile), ERROR_SUCCESS);
    const platform::spooler::Paper* paper = nullptr;
    // The pointer leads into the profile's own list, which stays unchanged for the rest of the
    // test.
    for (auto& p : profile.papers) {
        if (p.id == current.paper) paper = &p;
    }
    ASSERT_NE(paper, nullptr);
    // Adding 0.5 before the cut rounds to the nearest number: a left margin of 99 pixels at 600
    // dpi is 99 * 254 / 600 = 41.9 and comes back as 42. Even at 300 dpi one pixel is only 0.85
    // tenths, so rounding to whole pixels loses less than half a tenth and the original figure
    // returns exactly.
    auto back = [&](int units, int dpi) { return static_cast<LONG>(float(units * 254) / float(dpi) + 0.5); };
    int x = GetDeviceCaps(dc.get(), LOGPIXELSX), y = GetDeviceCaps(dc.get(), LOGPIXELSY);
    EXPECT_EQ(x, current.dpi);
    // Dividing by the resolution the context reports, and not by the one requested, follows what a
    // caller would do.
    EXPECT_EQ(back(GetDeviceCaps(dc.get(), PHYSICALOFFSETX), x), paper->left);
    EXPECT_EQ(back(GetDeviceCaps(dc.get(), PHYSICALOFFSETY), y), paper->top);
    EXPECT_EQ(back(GetDeviceCaps(dc.get(), HORZRES), x), paper->printableWidth);
    EXPECT_EQ(back(GetDeviceCaps(dc.get(), VERTRES), y), paper->printableHeight);
    EXPECT_EQ(back(GetDeviceCaps(dc.get(), PHYSICALWIDTH), x), paper->width);
}

INSTANTIATE_TEST_SUITE_P(Driver, PrintableArea,
                         ::testing::Values(AreaCase{"A4At300", DMPAPER_A4, 300}, AreaCase{"A4At600", DMPAPER_A4, 600},
                                           AreaCase{"LetterAt600", DMPAPER_LETTER, 600},
                                           AreaCase{"LegalAt1200", DMPAPER_LEGAL, 1200},
                                           AreaCase{"EnvelopeAt300", DMPAPER_ENV_DL, 300}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Driver, LandscapeTurnsThePage)
{
    Dc portrait = MakeDc(u"Office Laser");
    // Only the orientation is asked for, so paper and resolution match the portrait context and
    // the figures can be compared directly.
    Dc landscape = MakeDc(u"Office Laser", [](DEVMODEW& d) {
        d.dmFields = DM_ORIENTATION;
        d.dmOrientation = DMORIENT_LANDSCAPE;
    });
    EXPECT_EQ(GetDeviceCaps(landscape.get(), PHYSICALWIDTH), GetDeviceCaps(portrait.get(), PHYSICALHEIGHT));
    // The printable area has to turn with the sheet, so its width and height change places too.
    EXPECT_EQ(GetDeviceCaps(landscape.get(), HORZRES), GetDeviceCaps(portrait.get(), VERTRES));
    EXPECT_EQ(GetDeviceCaps(landscape.get(), VERTRES), GetDeviceCaps(portrait.get(), HORZRES));
}

TEST_F(Driver, ColourDependsOnTheDeviceAndTheSetting)
{
    auto colour = [](DEVMODEW& d) {
        d.dmFields = DM_COLOR;
        d.dmColor = DMCOLOR_COLOR;
    };
    auto mono = [](DEVMODEW& d) {
        d.dmFields = DM_COLOR;
        d.dmColor = DMCOLOR_MONOCHROME;
    };
    // The third context asks a monochrome printer for colour.
    Dc c = MakeDc(u"Office Laser", colour), m = MakeDc(u"Office Laser", mono), a = MakeDc(u"Archive", colour);
    // The figures come in pairs, monochrome first: 2 colours against -1, which stands for more
    // than can be counted, then 1 bit per pixel against 24, and a single plane for both.
    EXPECT_EQ((std::vector<int>{GetDeviceCaps(m.get(), NUMCOLORS), GetDeviceCaps(c.get(), NUMCOLORS),
                                GetDeviceCaps(m.get(), BITSPIXEL), GetDeviceCaps(c.get(), BITSPIXEL),
                                GetDeviceCaps(m.get(), PLANES), GetDeviceCaps(c.get(), PLANES)}),
              (std::vector<int>{2, -1, 1, 24, 1, 1}));
    EXPECT_EQ(GetDeviceCaps(a.get(), BITSPIXEL), 1) << "a monochrome printer stays monochrome";
}

TEST_F(Driver, DeviceContextsAreMadeForPrintersOnly)
{
    EXPECT_EQ(CreateDCW(nullptr, u"No Such Printer", nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PRINTER_NAME);
    // An information context answers the same queries as a device context and is released by the
    // same call.
    HDC ic = CreateICW(nullptr, u"Office Laser", nullptr, nullptr);
    ASSERT_NE(ic, nullptr);
    EXPECT_EQ(GetDeviceCaps(ic, LOGPIXELSX), 600);
    EXPECT_TRUE(DeleteDC(ic));
    // Deleting it a second time must fail cleanly, and the query after it must answer 0: a handle
    // that is gone has to be recognised as such.
    EXPECT_FALSE(DeleteDC(ic));
    EXPECT_EQ(GetDeviceCaps(ic, LOGPIXELSX), 0);
}

}  // namespace
