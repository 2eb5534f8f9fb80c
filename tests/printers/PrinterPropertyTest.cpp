// The property blob as a request builds it from a fixture printer: exact bytes against the layout,
// the zipped PPD form, and what the request takes from the configuration and the preview loader.
#include <zlib.h>

#include <fstream>
#include <thread>

#include "printers/PrinterProperty.h"
#include "tests/printers/PropertyTestSupport.h"
#include "tests/support/CaseName.h"

using namespace proptest;
using Orvalis::QVPairline::Protocol::CParamSet;

namespace {

const std::u16string kPrinter = u"Office";
const std::u16string kDriver = u"Fixture Laser";

// Returns whatever bytes the property holds after the request, on failure as well, so the failing
// cases can check that nothing was left in the stream. The environment comes from a static
// function, so this works with or without a FakeCore; a test that wants one creates it before
// calling.
std::string RequestBlob(const std::u16string& printer, const PropertyRequestOptions& options, BOOL zipped = FALSE,
                        BOOL* result = nullptr)
{
    CPrinterProperty property;
    property.SetEnvironment(FakeCore::RequestEnvironment());
    const BOOL ok = property.Request(printer.c_str(), 1, zipped, options);
    if (result != nullptr) *result = ok;
    return BytesOf(property);
}

// Plays the part of a successful print ticket translation. The tests expect its three entries as
// the lines "12,8", "32,1" and "20,0", in the order of these calls; without it the section is the
// single line "12,0".
void FillStaple(CParamSet& caps)
{
    caps.SetInt32(2, 8, 0);  // stapling
    caps.SetInt32(6, 1, 0);  // StapleCapabilties
    caps.SetInt8(4, 0, 0);   // StapleDefault
}

// The gathering is the same whatever the printer; the cases vary what the driver offers.
struct GoldenCase {
    const char* what;
    bool color;
    bool duplex;
    short defaultDuplex;
    bool staple;  // print ticket translation finds stapling
    // Expected third field of the blob: 1 for a printer that cannot print on both sides, otherwise
    // by its default: 2 for one sided, 8 for long edge, 4 for short edge.
    std::uint32_t duplexMode;
    LineList colorSection;
    LineList capsSection;
    friend void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.what; }
};

class GoldenBlob : public PropertyTest, public ::testing::WithParamInterface<GoldenCase> {};

// No FakeCore is created here, so no preview component adds its bit and the first capability line
// stays "12,0", or "12,8" with stapling. Creating one would turn that into the values of the
// preview tests further down.
TEST_P(GoldenBlob, MatchesTheLayoutByteForByte)
{
    const GoldenCase& c = GetParam();
    auto profile = FixtureProfile(kDriver, c.color, c.duplex);
    // Set also for a printer without duplex, to show that the driver's ability decides first: the
    // monochrome case still expects mode 1.
    profile.defaults.duplex = c.defaultDuplex;
    AddPrinter(kPrinter, profile, u"Front desk", u"Floor 2");
    FakePrintTicket tickets;
    if (c.staple) tickets.fill = FillStaple;

    BOOL ok = FALSE;
    const std::string blob = RequestBlob(kPrinter, PropertyRequestOptions::Everything(), FALSE, &ok);
    ASSERT_TRUE(ok) << TraceDump();
    // The sections follow a fixed order: trays, papers, resolutions, the two descriptive texts,
    // colour, advanced capabilities. A leading "*" marks the default. A paper line is the ID, the
    // width, the height and the name, then U+00B6 and four more numbers: "*9,2100,2970,A4", the
    // mark, "42,42,2016,2886".
    const std::string expected =
        Blob(c.duplexMode, {{u"*7,Auto", u"1,Tray 1", u"4,Manual"},
                            {u"*9,2100,2970,A4\u00B642,42,2016,2886", u"1,2159,2794,Letter\u00B663,42,2033,2710"},
                            {u"*600", u"1200"},
                            {u"Front desk", u"Floor 2"},
                            c.colorSection,
                            c.capsSection});
    EXPECT_EQ(blob, expected);
}

// Stapling is turned on in the long edge case alone, where it adds 8 to the first capability line
// and brings two more lines. The colour flag changes both lines of the fifth section.
INSTANTIATE_TEST_SUITE_P(
    Request, GoldenBlob,
    ::testing::Values(
        GoldenCase{"colour duplex one sided default", true, true, DMDUP_SIMPLEX, false, 2, {u"2", u"2,-1,1,24,1,1"}, {u"12,0"}},
        GoldenCase{"long edge default", true, true, DMDUP_VERTICAL, true, 8, {u"2", u"2,-1,1,24,1,1"},
                   {u"12,8", u"32,1", u"20,0"}},
        GoldenCase{"short edge default", true, true, DMDUP_HORIZONTAL, false, 4, {u"2", u"2,-1,1,24,1,1"}, {u"12,0"}},
        GoldenCase{"monochrome simplex printer", false, false, DMDUP_SIMPLEX, false, 1, {u"0", u"2,2,1,1,1,1"},
                   {u"12,0"}}),
    testsupport::CaseName());

// Which lines carry the default mark, and the duplex field, as the driver's defaults say.
struct DefaultCase {
    const char* what;
    std::vector<platform::spooler::Resolution> resolutions;
    // Its second number is the one compared with the printed lines, so it need not select the
    // entry of `resolutions` that equals it.
    platform::spooler::Resolution defaultResolution;
    bool duplex;
    short defaultDuplex;
    std::uint32_t duplexMode;
    LineList resolutionSection;
    friend void PrintTo(const DefaultCase& c, std::ostream* os) { *os << c.what; }
};

class DefaultMarks : public PropertyTest, public ::testing::WithParamInterface<DefaultCase> {};

// Decodes the blob instead of comparing bytes, so that a case has to spell out just the two parts
// it varies. The section count is asserted first because indexing a shorter list would be
// undefined.
TEST_P(DefaultMarks, FollowTheDriversDefaults)
{
    const DefaultCase& c = GetParam();
    auto profile = FixtureProfile(kDriver, true, c.duplex);
    profile.resolutions = c.resolutions;
    profile.defaults.resolution = c.defaultResolution;
    profile.defaults.duplex = c.defaultDuplex;
    AddPrinter(kPrinter, profile);
    const Decoded d = Decode(RequestBlob(kPrinter, PropertyRequestOptions::Everything()));
    ASSERT_EQ(d.sections.size(), 6u) << TraceDump();
    EXPECT_EQ(d.duplexMode, c.duplexMode);
    EXPECT_EQ(d.sections[2], c.resolutionSection);
}

// A line prints the first number of its pair and gets the mark when that equals the second number
// of the default. With the default {600, 1200}, the pair {600, 1200} prints "600" unmarked and
// {1200, 1200} prints "*1200". With {600, 600} both pairs that start with 600 are marked.
INSTANTIATE_TEST_SUITE_P(
    Request, DefaultMarks,
    ::testing::Values(
        DefaultCase{"equal resolutions are all marked", {{600, 600}, {600, 1200}, {1200, 1200}}, {600, 600}, true,
                    DMDUP_SIMPLEX, 2, {u"*600", u"*600", u"1200"}},
        DefaultCase{"the default is the vertical resolution", {{600, 1200}, {1200, 1200}}, {600, 1200}, true,
                    DMDUP_SIMPLEX, 2, {u"600", u"*1200"}},
        DefaultCase{"one sided printer", {{300, 300}, {600, 600}}, {300, 300}, false, DMDUP_SIMPLEX, 1,
                    {u"*300", u"600"}}),
    testsupport::CaseName());

// The example the print servers were built against: 214 bytes, first field 210.
TEST_F(PropertyTest, TheDocumentedExampleIs214Bytes)
{
    // Built by hand instead of from FixtureProfile, so that a change to the shared fixture cannot
    // move the documented size.
    platform::spooler::DriverProfile p;
    p.name = kDriver;
    p.driverPath = u"fixture.dll";
    p.papers = {{DMPAPER_A4, u"A4", 2100, 2970, 42, 42, 2016, 2886}};
    p.trays = {{DMBIN_AUTO, u"Auto"}, {DMBIN_UPPER, u"Tray 1"}};
    p.resolutions = {{600, 600}};
    p.color = true;
    p.defaults.color = DMCOLOR_COLOR;
    // The first text is empty on purpose: the blob carries it as a single space, which keeps the
    // line present in its section.
    AddPrinter(kPrinter, p, u"", u"Floor 2");
    FakePrintTicket tickets;
    tickets.fill = FillStaple;

    const std::string blob = RequestBlob(kPrinter, PropertyRequestOptions::Everything());
    // The sum: 12 bytes for length, section count and duplex mode, a 4 byte prefix for each of six
    // sections, and 178 bytes of UTF-16 text. The text is 84 characters plus 5 separators between
    // lines of the same section, 89 units of 2 bytes. 12 + 24 + 178 = 214, and the length field
    // leaves out its own 4 bytes.
    ASSERT_EQ(blob.size(), 214u) << TraceDump();
    EXPECT_EQ(blob.substr(0, 4), Dword(210));
    EXPECT_EQ(blob, Blob(1, {{u"*7,Auto", u"1,Tray 1"},
                             {u"*9,2100,2970,A4\u00B642,42,2016,2886"},
                             {u"*600"},
                             {u" ", u"Floor 2"},
                             {u"2", u"2,-1,1,24,1,1"},
                             {u"12,8", u"32,1", u"20,0"}}));
}

// The request succeeds with a well-formed blob although no printer was added, so a receiver still
// finds six sections to read.
TEST_F(PropertyTest, AVirtualPrinterGivesSixEmptySections)
{
    // No driver is asked: the printer need not even exist.
    BOOL ok = FALSE;
    const std::string blob = RequestBlob(u"Nowhere", PropertyRequestOptions::EmptyOnly(), FALSE, &ok);
    ASSERT_TRUE(ok);
    // The length 32 covers the section count and the duplex mode, 8 bytes, and six zero prefixes
    // of 4 bytes, 24 in all.
    EXPECT_EQ(blob, Dword(32) + Dword(6) + Dword(1) + std::string(24, '\0'));
    EXPECT_TRUE(Traced("No properties for virtual printer available."));
}

TEST_F(PropertyTest, AnUnknownPrinterLeavesTheStreamEmpty)
{
    // Starts as the opposite of the expected result, so the check fails if the request's result is
    // not passed back. The other tests preset theirs in the same way.
    BOOL ok = TRUE;
    const std::string blob = RequestBlob(u"Nowhere", PropertyRequestOptions::Everything(), FALSE, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(blob.empty());
    EXPECT_TRUE(Traced("GetPrinterProps failed!"));
}

// A null name and an empty one are refused alike, before anything is put into the stream.
TEST_F(PropertyTest, NoPrinterNameIsRefused)
{
    CPrinterProperty property;
    EXPECT_FALSE(property.Request(nullptr, 1, FALSE, PropertyRequestOptions::Everything()));
    EXPECT_FALSE(property.Request(u"", 1, FALSE, PropertyRequestOptions::Everything()));
    EXPECT_EQ(property.GetLength(), 0u);
}

TEST_F(PropertyTest, ARequestWithoutAdvancedOptionsDoesNotAskPrintTickets)
{
    AddPrinter(kPrinter, FixtureProfile(kDriver, true, true));
    FakePrintTicket tickets;
    tickets.fill = FillStaple;
    // Neither option asks for advanced capabilities, so the translation must not run even though a
    // printer and a filled fake stand ready.
    auto options = PropertyRequestOptions::FromOptionWord(PropertyRequestOptions::kComments | PropertyRequestOptions::kColor);
    const Decoded d = Decode(RequestBlob(kPrinter, options));
    // The fake records the mapping file of each translation; an empty list therefore shows that
    // none was started.
    EXPECT_TRUE(tickets.mapperFiles.empty());
    ASSERT_EQ(d.sections.size(), 6u);
    // The sixth section stays in the blob with its basic line, so the section count does not
    // depend on the options.
    EXPECT_EQ(d.sections[5], (LineList{u"12,0"}));
}

// A translation that reports failure takes the whole request down and leaves no bytes. One that
// throws, as in the next test, costs just the advanced capabilities.
TEST_F(PropertyTest, AFailingTranslationFailsTheRequest)
{
    AddPrinter(kPrinter, FixtureProfile(kDriver, true, true));
    FakePrintTicket tickets;
    tickets.result = FALSE;
    BOOL ok = TRUE;
    EXPECT_TRUE(RequestBlob(kPrinter, PropertyRequestOptions::Everything(), FALSE, &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(Traced("GetAdvancedCapabilities failed!"));
}

TEST_F(PropertyTest, ATranslationThatThrowsLeavesNoAdvancedCapabilities)
{
    AddPrinter(kPrinter, FixtureProfile(kDriver, true, true));
    FakePrintTicket tickets;
    // Throws after filling in stapling, so the test also shows that half-gathered capabilities are
    // dropped: the blob has "12,0" and not "12,8".
    tickets.fill = [](CParamSet& caps) {
        FillStaple(caps);
        throw std::logic_error("mapping database unreadable");
    };
    BOOL ok = FALSE;
    const Decoded d = Decode(RequestBlob(kPrinter, PropertyRequestOptions::Everything(), FALSE, &ok));
    ASSERT_TRUE(ok);
    ASSERT_EQ(d.sections.size(), 6u);
    EXPECT_EQ(d.sections[5], (LineList{u"12,0"}));
    EXPECT_TRUE(Traced("Error during generation of advanced caps: mapping database unreadable"));
}

// ---- The configuration and the preview loader.

struct MapperCase {
    // In the four pointers after this label, null means that the value is not written at all,
    // which differs from writing an empty text.
    const char* what;
    const char16_t* userClient;
    const char16_t* userPolicy;
    const char16_t* machineClient;
    const char16_t* machinePolicy;
    std::u16string expected;
    friend void PrintTo(const MapperCase& c, std::ostream* os) { *os << c.what; }
};

class MapperFile : public PropertyTest, public ::testing::WithParamInterface<MapperCase> {};

// The service reads the mapping file, so no user may name it.
TEST_P(MapperFile, ComesFromTheMachineKeysOnly)
{
    const MapperCase& c = GetParam();
    AddPrinter(kPrinter, FixtureProfile(kDriver, true, true));
    // Puts a value into the machine's client key in every case, so "user keys only" tests a
    // missing mapper value under an existing key and not a missing key.
    SetMachineValue(kClientKey, u"Port", u"4000");
    if (c.userClient != nullptr) SetUserValue(kClientKey, u"CustomMapperFile", c.userClient);
    if (c.userPolicy != nullptr) SetUserValue(kPolicyKey, u"CustomMapperFile", c.userPolicy);
    if (c.machineClient != nullptr) SetMachineValue(kClientKey, u"CustomMapperFile", c.machineClient);
    if (c.machinePolicy != nullptr) SetMachineValue(kPolicyKey, u"CustomMapperFile", c.machinePolicy);
    FakeCore core;
    // The configuration has to be read after the registry values above are written, and before the
    // request that takes the mapping file from it.
    core.LoadConfiguration();
    FakePrintTicket tickets;

    RequestBlob(kPrinter, PropertyRequestOptions::Everything());
    // Exactly one translation per request is expected; the assertion also guards the index below.
    ASSERT_EQ(tickets.mapperFiles.size(), 1u);
    EXPECT_EQ(tickets.mapperFiles[0], c.expected);
}

// The machine's policy key wins over the machine's client key. With nothing but user values the
// translation still runs, with an empty file name.
INSTANTIATE_TEST_SUITE_P(
    Request, MapperFile,
    ::testing::Values(
        MapperCase{"machine key beats the user keys", u"/home/u/map.xml", u"/home/u/policy.xml", u"/opt/map.xml", nullptr,
                   u"/opt/map.xml"},
        MapperCase{"user keys only", u"/home/u/map.xml", u"/home/u/policy.xml", nullptr, nullptr, u""},
        MapperCase{"machine policy first", nullptr, nullptr, u"/opt/map.xml", u"/opt/policy.xml", u"/opt/policy.xml"}),
    testsupport::CaseName());

TEST_F(PropertyTest, AnExtendedPreviewComponentSetsItsBit)
{
    AddPrinter(kPrinter, FixtureProfile(kDriver, true, true));
    // The fake's preview component loads successfully unless told otherwise, which the next test
    // does through `succeed`.
    FakeCore core;
    FakePrintTicket tickets;
    tickets.fill = FillStaple;
    const Decoded d = Decode(RequestBlob(kPrinter, PropertyRequestOptions::Everything()));
    ASSERT_EQ(d.sections.size(), 6u);
    // The number is hexadecimal: 0x808 is the 8 of stapling with the preview bit 0x800 added. The
    // two other lines stay as they are without a preview component.
    EXPECT_EQ(d.sections[5], (LineList{u"12,808", u"32,1", u"20,0"}));
    EXPECT_EQ(core.preview.loads.load(), 1);
}

TEST_F(PropertyTest, APreviewComponentThatDoesNotLoadSetsNoBit)
{
    AddPrinter(kPrinter, FixtureProfile(kDriver, true, true));
    FakeCore core;
    // Must be set before the request, since the request is what triggers the load. The request
    // itself still succeeds; just the bit is missing.
    core.preview.succeed = false;
    const Decoded d = Decode(RequestBlob(kPrinter, PropertyRequestOptions::Everything()));
    ASSERT_EQ(d.sections.size(), 6u);
    EXPECT_EQ(d.sections[5], (LineList{u"12,0"}));
}

// Eight threads, each with its own property object, share one FakeCore. All must succeed while the
// component is loaded a single time, so a request that finds the load already under way may
// neither load again nor fail.
TEST_F(PropertyTest, ThePreviewComponentIsLoadedOnceForRequestsArrivingTogether)
{
    FakeCore core;
    // Virtual printers with an advanced option: no driver is asked, only the capabilities.
    const auto options =
        PropertyRequestOptions::FromOptionWord(PropertyRequestOptions::kEmptyProps | PropertyRequestOptions::kStaple);
    std::vector<std::thread> requests;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < 8; ++i) {
        requests.emplace_back([&] {
            CPrinterProperty property;
            property.SetEnvironment(FakeCore::RequestEnvironment());
            if (property.Request(u"Virtual", 1, FALSE, options)) ++succeeded;
        });
    }
    // Joining comes before the checks, so that the counters are final, and before the locals go
    // out of scope, because the threads hold references to them.
    for (auto& t : requests) t.join();
    EXPECT_EQ(succeeded.load(), 8);
    EXPECT_EQ(core.preview.loads.load(), 1);
}

// ---- The zipped PPD form.

class ZippedPPD : public PropertyTest {
protected:
    // Gives derived tests a working printer, so that a failure there comes from the PPD file and
    // not from the printer.
    void SetUp() override
    {
        PropertyTest::SetUp();
        AddPrinter(kPrinter, FixtureProfile(kDriver, true, true));
    }
    // Returns the path in the form the registry values take.
    std::u16string WriteFile(const std::string& name, const std::string& content)
    {
        const std::string path = m_state.Path() + "/" + name;
        // The temporary stream is closed at the end of this statement, so the content is written
        // out before a request opens the file. Binary mode keeps the bytes exact for the later
        // comparison.
        std::ofstream(path, std::ios::binary) << content;
        return platform::W(path);
    }
    // `size` must be at least the length of the original data: uncompress fails when its output
    // does not fit. The result is cut to the length really produced, so a short stream shows up as
    // a difference to the caller.
    static std::string Inflate(const std::string& compressed, size_t size)
    {
        std::string out(size, '\0');
        uLongf length = size;
        EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &length,
                             reinterpret_cast<const Bytef*>(compressed.data()), compressed.size()),
                  Z_OK);
        out.resize(length);
        return out;
    }
};

TEST_F(ZippedPPD, CarriesTheCompressedFileAfterItsTag)
{
    std::string ppd = "*PPD-Adobe: \"4.3\"\n";
    for (int i = 0; i < 200; ++i) ppd += "*DefaultResolution: 600dpi\n";
    SetMachineValue(kClientKey, QV_PPD_FILE_VALUE, WriteFile("office.ppd", ppd));

    BOOL ok = FALSE;
    const std::string blob = RequestBlob(kPrinter, PropertyRequestOptions::Everything(), TRUE, &ok);
    ASSERT_TRUE(ok) << TraceDump();
    // The prefix is 17 bytes: the length, two zero fields where the plain form has section count
    // and duplex mode, and the five letters of the tag. The assertion guards the accesses at
    // offset 17 below.
    ASSERT_GT(blob.size(), 17u);
    EXPECT_EQ(blob.substr(0, 4), Dword(static_cast<std::uint32_t>(blob.size() - 4)));
    EXPECT_EQ(blob.substr(4, 13), Dword(0) + Dword(0) + "QVPPD");
    EXPECT_EQ(static_cast<unsigned char>(blob[17]), 0x78) << "a zlib stream begins with its header";
    EXPECT_EQ(Inflate(blob.substr(17), ppd.size()), ppd);
}

// Both contents are 6 bytes long, so inflating works whichever file was sent and the comparison
// alone tells which one it was.
TEST_F(ZippedPPD, ThePolicyKeyNamesTheFileFirst)
{
    SetMachineValue(kPolicyKey, QV_PPD_FILE_VALUE, WriteFile("policy.ppd", "policy"));
    SetMachineValue(kClientKey, QV_PPD_FILE_VALUE, WriteFile("client.ppd", "client"));
    const std::string blob = RequestBlob(kPrinter, PropertyRequestOptions::Everything(), TRUE);
    ASSERT_GT(blob.size(), 17u) << TraceDump();
    EXPECT_EQ(Inflate(blob.substr(17), 6), "policy");
}

struct PPDFailureCase {
    const char* what;
    // Which registry keys name the file. With Nowhere the file exists but no value points to it.
    enum Where { Machine, User, Nowhere } where;
    const char* content;  // null: the file does not exist
    const char* traced;
    friend void PrintTo(const PPDFailureCase& c, std::ostream* os) { *os << c.what; }
};

class PPDFailure : public ZippedPPD, public ::testing::WithParamInterface<PPDFailureCase> {};

TEST_P(PPDFailure, FailsTheRequestAndLeavesTheStreamEmpty)
{
    const PPDFailureCase& c = GetParam();
    const std::u16string path = c.content != nullptr ? WriteFile("printer.ppd", c.content)
                                                     : platform::W(m_state.Path() + "/missing.ppd");
    if (c.where == PPDFailureCase::Machine) SetMachineValue(kClientKey, QV_PPD_FILE_VALUE, path);
    // Both user keys name a readable file, yet the traced path is expected to be empty: the
    // request ignores the user's choice instead of trying the file.
    if (c.where == PPDFailureCase::User) {
        SetUserValue(kClientKey, QV_PPD_FILE_VALUE, path);
        SetUserValue(kPolicyKey, QV_PPD_FILE_VALUE, path);
    }
    BOOL ok = TRUE;
    EXPECT_TRUE(RequestBlob(kPrinter, PropertyRequestOptions::Everything(), TRUE, &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(Traced(c.traced)) << TraceDump();
}

// A missing file is traced with its path, whereas a file that no machine key names gives the empty
// path ''. The texts are fragments, since the full path depends on the state directory.
INSTANTIATE_TEST_SUITE_P(
    Request, PPDFailure,
    ::testing::Values(PPDFailureCase{"missing file", PPDFailureCase::Machine, nullptr, "could not open '"},
                      PPDFailureCase{"empty file", PPDFailureCase::Machine, "", "is empty."},
                      PPDFailureCase{"named by a user only", PPDFailureCase::User, "user's choice", "could not open ''!"},
                      PPDFailureCase{"named nowhere", PPDFailureCase::Nowhere, "unnamed", "could not open ''!"}),
    testsupport::CaseName());

TEST_F(ZippedPPD, AFileBeyondTheCapIsRefusedBeforeReading)
{
    const std::string path = m_state.Path() + "/huge.ppd";
    {
        std::ofstream out(path, std::ios::binary);
        // Seeking to the cap and writing one byte makes the file 16777216 + 1 = 16777217 bytes
        // long, one more than is sent, without writing the bytes in between.
        out.seekp(static_cast<std::streamoff>(QV_MAX_PPD_FILE_BYTES));
        out.put('x');
    }
    // The block above has closed the stream by now, so the request sees the file at its full size.
    SetMachineValue(kClientKey, QV_PPD_FILE_VALUE, platform::W(path));
    BOOL ok = TRUE;
    EXPECT_TRUE(RequestBlob(kPrinter, PropertyRequestOptions::Everything(), TRUE, &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(Traced("is too large (16777217 bytes; at most 16777216 are sent)")) << TraceDump();
}

// The input pointer is valid, so the zero length alone is the reason for the refusal, and no
// buffer is handed out.
TEST(CompressData, NoBytesIsNoCompression)
{
    std::unique_ptr<BYTE[]> out;
    size_t length = 99;
    const BYTE one = 1;
    EXPECT_FALSE(CPrinterProperty::CompressData(&one, 0, out, length));
    EXPECT_EQ(out, nullptr);
}

TEST(CompressData, IncompressibleInputFitsItsBuffer)
{
    // Random bytes grow under compression; the buffer must hold zlib's worst case.
    std::vector<BYTE> noise(100000);
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::uint32_t x = 12345;
    for (auto& b : noise) {
        x = x * 1103515245u + 12345u;
        // Takes the top byte, because the low bits of such a generator repeat after short periods
        // and would give zlib patterns to compress.
        b = static_cast<BYTE>(x >> 24);
    }
    std::unique_ptr<BYTE[]> out;
    size_t length = 0;
    ASSERT_TRUE(CPrinterProperty::CompressData(noise.data(), noise.size(), out, length));
    std::vector<BYTE> back(noise.size());
    uLongf backLength = back.size();
    // A round trip checks the returned length too: if it were too short, uncompress would find the
    // stream incomplete.
    ASSERT_EQ(uncompress(back.data(), &backLength, out.get(), length), Z_OK);
    EXPECT_EQ(back, noise);
}

}  // namespace
