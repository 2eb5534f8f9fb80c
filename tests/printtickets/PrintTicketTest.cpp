// Print ticket translation: a printer's capabilities and current ticket read through the print ticket
// API and turned into the advanced capability records, the walk of the mapper templates over a
// driver's document, and what a missing API or a crashing driver leaves.
#include "printtickets/PrintTicket.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <optional>
#include <fstream>
#include <vector>
#include <string>

#include "platform/EventLog.h"
#include "platform/Module.h"
#include "platform/Spooler.h"
#include "platform/SpoolerFaults.h"
#include "printers/PrinterCapabilities.h"
#include "printtickets/PTWrapper.h"
#include "tests/foundation/TraceFile.h"
#include "tests/support/CaseName.h"

using Orvalis::QVPairline::Protocol::CParamSet;
namespace faults = platform::spooler::faults;
namespace caps = PrinterCaps;

namespace {

// Opens the root element that kTail closes. Test documents are kHead, then features, then kTail;
// leaving kTail out gives the unfinished document of the parse-error test.
constexpr const char* kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<psf:PrintCapabilities xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
    "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" version=\"1\">\r\n";
constexpr const char* kTail = "</psf:PrintCapabilities>\r\n";

// The inner text is placed inside the option unescaped, so it has to be well-formed XML itself,
// such as the scored property Pages passes.
std::string Option(const std::string& name, const std::string& inner = {})
{
    return "<psf:Option name=\"" + name + "\">" + inner + "</psf:Option>";
}
std::string Feature(const std::string& name, const std::string& options)
{
    return "<psf:Feature name=\"" + name + "\">" + options + "</psf:Feature>\r\n";
}
// Pages(4) gives the option psk:NUp4 with a PagesPerSheet of 4. The number in the property does
// not have to be one the translation supports; 3, for instance, is refused by the mapping.
std::string Pages(int n)
{
    return Option("psk:NUp" + std::to_string(n), "<psf:ScoredProperty name=\"psk:PagesPerSheet\"><psf:Value "
                                                 "xsi:type=\"xsd:integer\">" +
                                                     std::to_string(n) + "</psf:Value></psf:ScoredProperty>");
}
// An empty string leaves that property out altogether. That is how the "no max" case describes a
// gutter without an upper limit, as opposed to one with a maximum of 0.
std::string Gutter(const std::string& min, const std::string& max, const std::string& def)
{
    const auto prop = [](const char* name, const std::string& v) {
        return v.empty() ? std::string()
                         : std::string("<psf:Property name=\"psf:") + name + "\"><psf:Value>" + v + "</psf:Value></psf:Property>";
    };
    return "<psf:ParameterDef name=\"psk:JobBindAllDocumentsGutter\">" + prop("MinValue", min) +
           prop("MaxValue", max) + prop("DefaultValue", def) + "</psf:ParameterDef>\r\n";
}

// A finishing printer: staple, punch, bind with a gutter range, n-up with directions, and the duplex
// and colour features the translation has no record for.
std::string FinishingCapabilities()
{
    // The expected values in several tests depend on exactly these options. The presentation
    // direction is nested inside the n-up feature, so the translation has to descend into features
    // within features.
    return std::string(kHead) +
           Feature("psk:JobStapleAllDocuments",
                   Option("psk:None") + Option("psk:StapleTopLeft") + Option("psk:SaddleStitch")) +
           Feature("psk:JobHolePunch", Option("psk:None") + Option("psk:LeftEdge") + Option("psk:TopEdge")) +
           Feature("psk:JobBindAllDocuments", Option("psk:BindLeft") + Option("psk:Booklet")) + Gutter("2", "10", "4") +
           Feature("psk:JobNUpAllDocumentsContiguously",
                   Pages(1) + Pages(2) + Pages(4) + Pages(16) +
                       Feature("psk:PresentationDirection", Option("psk:RightBottom") + Option("psk:TopLeft"))) +
           Feature("psk:JobDuplexAllDocumentsContiguously",
                   Option("psk:OneSided") + Option("psk:TwoSidedLongEdge")) +
           Feature("psk:PageOutputColor", Option("psk:Color") + Option("psk:Monochrome")) + kTail;
}

// Gives each test a driver whose capabilities document it chooses and a trace to check. The print
// ticket wrapper is shared by the whole process, so TearDown has to reset it, unlike the local
// wrappers of other tests.
class PrintTicketTest : public testsupport::TraceFileTest {
protected:
    void SetUp() override { EnableTrace(0xF); }
    void TearDown() override
    {
        // The process's binding is left as the other tests of this program expect to find it: unbound.
        ThePTWrapper().Disconnect();
        // Hidden modules and injected faults outlive the test object, so both are undone here,
        // before the base class tears down its own part.
        platform::modules::SetModuleHidden(u"prntvpt.dll", false);
        faults::Clear();
        TraceFileTest::TearDown();
    }
    // Installs the driver with the given capabilities document and then a printer that uses it.
    // The default driver name is the one the custom printer definition gives as its DriverName.
    void AddPrinter(const std::u16string& name, const std::string& capabilities, const char16_t* driver = u"Finisher")
    {
        auto profile = platform::spooler::ExampleProfile(driver);
        profile.printCapabilities = platform::Utf8ToUtf16(capabilities);
        ASSERT_EQ(platform::spooler::AddDriver(profile), ERROR_SUCCESS);
        platform::spooler::PrinterSettings settings;
        settings.name = name;
        settings.driver = driver;
        ASSERT_EQ(platform::spooler::AddPrinter(settings), ERROR_SUCCESS);
    }
    std::string WriteFile(const std::string& name, const std::string& bytes)
    {
        const std::string path = m_state.Path() + "/" + name;
        // The temporary stream is closed at the end of the statement, so the file is complete when
        // its path is returned.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return path;
    }
    bool Traced(const std::string& text) const
    {
        if (FileBytes().empty()) return false;
        for (const auto& line : Lines()) {
            if (AfterPrefix(line).find(text) != std::string::npos) return true;
        }
        return false;
    }
    // These two accessors do not look at the type held in the record, so the caller has to pick
    // the one that fits. MapValue chooses by record.type.
    static int Int32(const CParamSet& set, const PrinterCapRecord& r) { return set.GetInt32(r.tag, 0); }
    static int Int8(const CParamSet& set, const PrinterCapRecord& r) { return set.GetInt8(r.tag, 0); }
};

TEST_F(PrintTicketTest, FinishingPrinterGivesItsRecordsAndBits)
{
    AddPrinter(u"Office", FinishingCapabilities());
    CParamSet set;
    CPrintTicketTranslation translation;
    ASSERT_TRUE(translation.GetAdvancedCaps(u"Office", &set, u""));
    EXPECT_EQ(Int32(set, caps::AvailableCapabilities),
              static_cast<int>(QV_CAPS_STAPLE | QV_CAPS_PUNCH | QV_CAPS_BIND | QV_CAPS_BINDGUTTER | QV_CAPS_NUP |
                               QV_CAPS_NUPDIRECTION));
    // An option's number n sets bit n - 1. StapleTopLeft is 1 and SaddleStitch is 9, so the mask
    // is 0x1 + 0x100 = 0x101. psk:None adds no bit.
    EXPECT_EQ(Int32(set, caps::StapleCapabilities), 0x101);
    // LeftEdge is 1 and TopEdge is 3: 0x1 + 0x4 = 0x5.
    EXPECT_EQ(Int32(set, caps::PunchCapabilities), 0x5);
    EXPECT_EQ(Int32(set, caps::BindCapabilities), 0x12);
    EXPECT_EQ(Int32(set, caps::BindGutterMin), 2);
    EXPECT_EQ(Int32(set, caps::BindGutterMax), 10);
    EXPECT_EQ(Int32(set, caps::BindGutterDefault), 4);
    // The bits number the supported page counts and not the counts themselves: 1, 2, 4 and 16
    // pages set 0x1, 0x2, 0x4 and 0x40, together 0x47.
    EXPECT_EQ(Int32(set, caps::NUpPossibilities), 0x47);
    EXPECT_EQ(Int32(set, caps::NUpDirection), 0x81);
    // Duplex and colour have no record of their own here.
    EXPECT_EQ(set.ChildCount(), 9u);
}

// The capabilities word is rewritten even when nothing is found, so bits of an earlier pass do not
// survive. A child count of 1 shows that no other record was added.
TEST_F(PrintTicketTest, PlainPrinterHasNoAdvancedCapabilities)
{
    AddPrinter(u"Plain", std::string(kHead) + Feature("psk:JobDuplexAllDocumentsContiguously", Option("psk:OneSided")) +
                             kTail);
    CParamSet set;
    set.SetInt32(caps::AvailableCapabilities.tag, 0x8, 0);  // left from an earlier pass
    ASSERT_TRUE(CPrintTicket().GetAdvancedCaps(u"Plain", &set, u""));
    EXPECT_EQ(Int32(set, caps::AvailableCapabilities), 0);
    EXPECT_EQ(set.ChildCount(), 1u);
}

// A null name returns FALSE, while a printer that does not exist returns TRUE with no
// capabilities. In both cases the word left from before is cleared, so a caller may read the set
// without looking at the result first.
TEST_F(PrintTicketTest, NoPrinterNameIsTheOnlyFailure)
{
    CParamSet set;
    set.SetInt32(caps::AvailableCapabilities.tag, 0x8, 0);
    CPrintTicket ticket;
    EXPECT_FALSE(ticket.GetAdvancedCaps(nullptr, &set, u""));
    EXPECT_EQ(Int32(set, caps::AvailableCapabilities), 0);
    EXPECT_TRUE(ticket.GetAdvancedCaps(u"No such printer", &set, u""));
    EXPECT_EQ(Int32(set, caps::AvailableCapabilities), 0);
}

TEST_F(PrintTicketTest, WithoutThePrintTicketApiNothingIsFound)
{
    AddPrinter(u"Office", FinishingCapabilities());
    // The shared wrapper may still hold the module from an earlier call. Unbinding it before the
    // module is hidden forces GetAdvancedCaps to bind again, and to fail.
    ThePTWrapper().Disconnect();
    platform::modules::SetModuleHidden(u"prntvpt.dll", true);
    CParamSet set;
    EXPECT_TRUE(CPrintTicket().GetAdvancedCaps(u"Office", &set, u""));
    EXPECT_EQ(Int32(set, caps::AvailableCapabilities), 0);
    EXPECT_EQ(set.ChildCount(), 1u);
}

TEST_F(PrintTicketTest, CrashingDriverGivesNothingAndOneEvent)
{
    AddPrinter(u"Office", FinishingCapabilities());
    faults::CrashDriver(faults::Call::PrintCapabilities);
    // Recording starts after the printer has been set up, so the single event counted below comes
    // from reading the capabilities.
    platform::eventlog::StartRecording();
    CParamSet set;
    EXPECT_TRUE(CPrintTicket().GetAdvancedCaps(u"Office", &set, u""));
    const auto events = platform::eventlog::Recorded();
    platform::eventlog::StopRecording();
    EXPECT_EQ(Int32(set, caps::AvailableCapabilities), 0);
    // A crash is reported twice, as a trace line and as an event log entry that names the printer,
    // yet the call still returns TRUE with empty capabilities.
    EXPECT_TRUE(Traced("could not read print capabilities for printer 'Office'"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
    ASSERT_FALSE(events[0].strings.empty());
    EXPECT_NE(events[0].strings[0].find(u"Printer driver of printer 'Office' crashed when reading print ticket."),
              std::u16string::npos);
}

// The document uses the prefix ns0000 where the keyword is known as psk, and the feature is still
// recognised without a printer definition. RightEdge is option 2 and sets bit 0x2.
TEST_F(PrintTicketTest, DriverPrefixMatchesThePublicKeywordWithoutPrinterDef)
{
    AddPrinter(u"Office", std::string(kHead) + Feature("ns0000:JobHolePunch", Option("psk:RightEdge")) + kTail);
    CParamSet set;
    ASSERT_TRUE(CPrintTicket().GetAdvancedCaps(u"Office", &set, u""));
    EXPECT_EQ(Int32(set, caps::PunchCapabilities), 0x2);
    EXPECT_EQ(Int32(set, caps::AvailableCapabilities), static_cast<int>(QV_CAPS_PUNCH));
}

TEST_F(PrintTicketTest, PrinterDefRenamesTheDriversOwnOptions)
{
    AddPrinter(u"Office", std::string(kHead) +
                              Feature("drv:Staple", Option("drv:Corner") + Option("psk:StapleDualLeft")) + kTail);
    // The replacer says that drv:Staple stands for the job staple feature, and the enumreplacer
    // that drv:Corner stands for psk:StapleTopLeft. The public option next to it needs no entry
    // and keeps its meaning.
    const std::string custom = WriteFile(
        "custom.xml",
        "<qv:printerdef DriverName=\"Finisher\">"
        "<qv:cap name=\"Staple\"><qv:replacer name=\"Feature:JobStapleAllDocuments\">drv:Staple</qv:replacer>"
        "<qv:enumreplacer name=\"Options:JobStapleAllDocuments\">"
        "<qv:enumvalue name=\"psk:StapleTopLeft\">drv:Corner</qv:enumvalue></qv:enumreplacer></qv:cap>"
        "</qv:printerdef>");
    CParamSet set;
    ASSERT_TRUE(CPrintTicket().GetAdvancedCaps(u"Office", &set, CString(platform::Utf8ToUtf16(custom))));
    // The renamed drv:Corner counts as StapleTopLeft and gives 0x1; psk:StapleDualLeft adds 0x10.
    // Losing either the rename or the public name would clear one of the two bits.
    EXPECT_EQ(Int32(set, caps::StapleCapabilities), 0x11);
    EXPECT_EQ(Int32(set, caps::AvailableCapabilities), static_cast<int>(QV_CAPS_STAPLE));
}

TEST_F(PrintTicketTest, ParseErrorLogsBothTextsAndLeavesTheSet)
{
    // Neither the feature nor the root element is closed, so the document cannot be parsed. The
    // caller still gets TRUE and a capabilities word of 0, and the failure shows only in the
    // trace.
    AddPrinter(u"Office", std::string(kHead) + "<psf:Feature name=\"psk:JobHolePunch\">" + Option("psk:LeftEdge"));
    CParamSet set;
    ASSERT_TRUE(CPrintTicket().GetAdvancedCaps(u"Office", &set, u""));
    EXPECT_EQ(Int32(set, caps::AvailableCapabilities), 0);
    EXPECT_TRUE(Traced("XML parsing error for print capabilities of 'Office'"));
    EXPECT_TRUE(Traced("map-error: "));
}

// Runs two passes into one set, first the capabilities and then the user's ticket. Both carry a
// sheet capacity, 50 and 20, and the later one stays. The order of the passes is therefore part of
// the result.
TEST_F(PrintTicketTest, TicketPassDecidesWhereBothWrite)
{
    CPrintTicket ticket;
    CParamSet set;
    const std::string capabilities =
        std::string(kHead) +
        Feature("psk:JobStapleAllDocuments",
                Option("psk:StapleTopLeft", "<psf:ScoredProperty name=\"psk:SheetCapacity\"><psf:Value>50</psf:Value>"
                                            "</psf:ScoredProperty>")) +
        kTail;
    const std::string userTicket =
        "<psf:PrintTicket version=\"1\">" +
        Feature("psk:JobStapleAllDocuments",
                Option("psk:StapleTopLeft", "<psf:ScoredProperty name=\"psk:SheetCapacity\"><psf:Value>20</psf:Value>"
                                            "</psf:ScoredProperty>")) +
        Feature("psk:JobNUpAllDocumentsContiguously",
                Pages(6) + Feature("psk:PresentationDirection", Option("psk:LeftTop"))) +
        Feature("psk:JobBindAllDocuments", Option("psk:EdgeStitchBottom")) +
        "<psf:ParameterInit name=\"psk:JobQVSecurePrint\"><psf:Value xsi:type=\"xsd:string\">4711</psf:Value>"
        "</psf:ParameterInit></psf:PrintTicket>";
    ASSERT_TRUE(ticket.ParseAndMapXML(CString(platform::Utf8ToUtf16(capabilities)),
                                      ticket.GetDatabase().GetCapabilitiesMapper(), &set));
    // Raised between the passes, so the single mapping steps of the ticket pass reach the trace
    // and the hidden PIN can be checked there.
    EnableTrace(0xFF);
    ASSERT_TRUE(
        ticket.ParseAndMapXML(CString(platform::Utf8ToUtf16(userTicket)), ticket.GetDatabase().GetTicketMapper(), &set));
    EXPECT_EQ(Int32(set, caps::StapleMax), 20);
    EXPECT_EQ(Int8(set, caps::StapleDefault), 1);
    // Defaults hold the number of the option and not the page count: 6 pages per sheet is the
    // fourth supported count.
    EXPECT_EQ(Int8(set, caps::NUpDefault), 4);
    EXPECT_EQ(Int8(set, caps::NUpDirDefault), 7);
    EXPECT_EQ(Int8(set, caps::BindDefault), 6);
    EXPECT_EQ(ticket.GetSecurePrintText(), CString(u"4711"));
    EXPECT_NE(Int32(set, caps::AvailableCapabilities) & static_cast<int>(QV_CAPS_SECUREPRINT), 0);
    // The trace shows the placeholder, never the secure-print value.
    EXPECT_TRUE(Traced("trying to map value: HIDDEN -> 'TSecurePrint'"));
    EXPECT_FALSE(Traced("4711"));
}

// The gutter stays only with a maximum above the minimum.
struct GutterCase {
    // The limits are kept as text because they go straight into the document. An empty one leaves
    // its property out.
    const char* what;
    const char* min;
    const char* max;
    bool kept;
    friend void PrintTo(const GutterCase& c, std::ostream* os) { *os << c.what; }
};
class GutterCheck : public PrintTicketTest, public ::testing::WithParamInterface<GutterCase> {};

// The gutter is kept or dropped as a whole: the capability bit and the records for minimum,
// maximum and default have to agree. The trace line has to appear exactly when the gutter is
// dropped.
TEST_P(GutterCheck, InvalidRangeDisablesTheGutter)
{
    const GutterCase& c = GetParam();
    AddPrinter(u"Office", std::string(kHead) + Gutter(c.min, c.max, "3") + kTail);
    CParamSet set;
    ASSERT_TRUE(CPrintTicket().GetAdvancedCaps(u"Office", &set, u""));
    const bool bit = (Int32(set, caps::AvailableCapabilities) & static_cast<int>(QV_CAPS_BINDGUTTER)) != 0;
    EXPECT_EQ(bit, c.kept);
    EXPECT_EQ(set.HasInt32(caps::BindGutterMin.tag), c.kept);
    EXPECT_EQ(set.HasInt32(caps::BindGutterMax.tag), c.kept);
    EXPECT_EQ(set.HasInt32(caps::BindGutterDefault.tag), c.kept);
    EXPECT_EQ(Traced("Disabling gutter because of invalid definition"), !c.kept);
}

// Equal limits are refused as well, so 0 to 0 gives no gutter. The maximum is compared as
// unsigned: "-1" becomes 0xFFFFFFFF, which is above 2, and the range is kept.
INSTANTIATE_TEST_SUITE_P(PrintTicket, GutterCheck,
                         ::testing::Values(GutterCase{"range", "2", "10", true}, GutterCase{"zero", "0", "0", false},
                                           GutterCase{"max below min", "10", "2", false},
                                           GutterCase{"no max", "2", "", false},
                                           GutterCase{"max above as unsigned", "2", "-1", true}),
                         testsupport::CaseName());

// One placeholder and value: the record written (tag and type), its value, the bit and the result.
struct MapCase {
    // The return value, the record and the capability bit are stated separately because they do
    // not always go together: a value that was not understood may still write a record or set its
    // bit.
    const char* what;
    const char16_t* placeholder;
    const char16_t* value;
    PrinterCapRecord record;  // tag 0: no record written
    int expected;
    DWORD bit;
    bool understood;
    friend void PrintTo(const MapCase& c, std::ostream* os) { *os << c.what; }
};
class MapValue : public PrintTicketTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(MapValue, WritesTheRecordAndBit)
{
    const MapCase& c = GetParam();
    CPrintTicket ticket;
    CParamSet set;
    // Puts the capabilities word into the set first, so a count of 1 afterwards means no record
    // was written and a count of 2 means exactly one was.
    set.SetInt32(caps::AvailableCapabilities.tag, 0, 0);
    EXPECT_EQ(ticket.MapValueToCapabilities(c.placeholder, c.value, &set) != FALSE, c.understood);
    EXPECT_EQ(static_cast<DWORD>(Int32(set, caps::AvailableCapabilities)), c.bit);
    if (c.record.tag == 0) {
        EXPECT_EQ(set.ChildCount(), 1u);
        return;
    }
    ASSERT_EQ(set.ChildCount(), 2u);
    if (c.record.type == Orvalis::QVPairline::Protocol::ParamInt8) {
        EXPECT_EQ(Int8(set, c.record), c.expected);
    } else {
        EXPECT_EQ(Int32(set, c.record), c.expected);
    }
}

// Tag 0 marks a case that writes no record; WritesTheRecordAndBit tests for it before it reads
// anything back.
constexpr PrinterCapRecord kNone{0, 0, ""};

// Placeholders and option names match in any letter case, and numbers are read from their leading
// digits: " 6" gives 6, "30abc" gives 30, and text without digits gives 0. The value 4294967296 is
// 2^32, does not fit into 32 bits and is refused without a record. An unknown direction still
// writes 0 and sets its bit although the result is FALSE, while an unknown bind default writes
// nothing.
INSTANTIATE_TEST_SUITE_P(
    PrintTicket, MapValue,
    ::testing::Values(
        MapCase{"nup 16", u"TNUpPossibilities", u"16", caps::NUpPossibilities, 0x40, QV_CAPS_NUP, true},
        MapCase{"nup 3 unsupported", u"TNUpPossibilities", u"3", kNone, 0, 0, false},
        MapCase{"nup default 6", u"tnupdefault", u" 6", caps::NUpDefault, 4, QV_CAPS_NUP, true},
        MapCase{"direction unknown still marks", u"TNUpDirection", u"psk:Diagonal", caps::NUpDirection, 0,
                QV_CAPS_NUPDIRECTION, false},
        MapCase{"direction default", u"TNUpDirDefault", u"PSK:LEFTTOP", caps::NUpDirDefault, 7, QV_CAPS_NUPDIRECTION,
                true},
        MapCase{"bind none is no option", u"TBindCapabilities", u"psk:None", caps::BindCapabilities, 0, QV_CAPS_BIND,
                false},
        MapCase{"bind default booklet", u"TBindDefault", u"psk:Booklet", caps::BindDefault, 5, QV_CAPS_BIND, true},
        MapCase{"bind default unknown", u"TBindDefault", u"psk:Glue", kNone, 0, 0, false},
        MapCase{"staple none understood", u"TStapleCapabilities", u"psk:None", caps::StapleCapabilities, 0,
                QV_CAPS_STAPLE, true},
        MapCase{"staple sheets", u"TStapleSheets", u"30abc", caps::StapleMax, 30, QV_CAPS_STAPLEMAX, true},
        MapCase{"punch default none", u"TPunchDefault", u"psk:None", caps::PunchDefault, 0, QV_CAPS_PUNCH, true},
        MapCase{"gutter no digits is 0", u"TBindGutter", u"wide", caps::BindGutterDefault, 0, QV_CAPS_BINDGUTTER, true},
        MapCase{"gutter negative", u"TBindMinGutter", u"-5", caps::BindGutterMin, -5, QV_CAPS_BINDGUTTER, true},
        MapCase{"gutter beyond 32 bits", u"TBindGutter", u"4294967296", kNone, 0, 0, false},
        MapCase{"secure print empty", u"TSecurePrint", u"", kNone, 0, QV_CAPS_SECUREPRINT, false},
        MapCase{"unknown target", u"TColour", u"psk:Color", kNone, 0, 0, false}),
    testsupport::CaseName());

}  // namespace

namespace {

// One object answers for both service interfaces, and the registration object controls how long.
// Once its scope ends both getters give null, so callers have to be ready for null.
TEST(PrintTicketRegistration, AnswersThePrinterLayerWhileItLives)
{
    CPrintTicketTranslation translation;
    {
        CPrintTicketRegistration registration(&translation);
        EXPECT_EQ(GetPrintTicketServices(), &translation);
        EXPECT_EQ(GetPrintTicketStorageServices(), &translation);
    }
    EXPECT_EQ(GetPrintTicketServices(), nullptr);
    EXPECT_EQ(GetPrintTicketStorageServices(), nullptr);
}

}  // namespace

namespace {

// A job's DEVMODE with the advanced-options record of the virtual driver.
class DeltaTicketTest : public PrintTicketTest {
protected:
    // Private bytes behind the 220 public ones, 1252 in all. Record offsets in these tests count
    // from the start of the private part.
    static constexpr DWORD kExtra = 1032;
    DeltaTicketTest() : m_bytes(220 + kExtra, 0)
    {
        auto* dm = DevMode();
        dm->dmSize = 220;
        dm->dmDriverExtra = kExtra;
        // A record is recognised by "QVEX" at its start, the number 527 at offset 4 and "QVPD"
        // eight bytes before its end. Placing the end mark from kExtra ties it to the private size
        // given in dmDriverExtra.
        std::memcpy(Record(), "QVEX", 4);
        Put32(4, 527);
        std::memcpy(Record() + kExtra - 8, "QVPD", 4);
    }
    DEVMODEW* DevMode() { return reinterpret_cast<DEVMODEW*>(m_bytes.data()); }
    BYTE* Record() { return m_bytes.data() + 220; }
    // Stores the value byte by byte, lowest first, because fields such as those at 110 and 117 are
    // not aligned for a DWORD.
    void Put32(int at, DWORD v)
    {
        for (int i = 0; i < 4; ++i) Record()[at + i] = static_cast<BYTE>(v >> (8 * i));
    }
    // Writes the PIN into the 96-byte field at record offset 12, enciphered in blocks of 8 bytes.
    // The PIN may be at most 96 bytes long, the size of the plain buffer.
    void SetPin(const std::string& pin)
    {
        BYTE plain[96] = {};
        std::memcpy(plain, pin.data(), pin.size());
        // Runs while at <= pin.size(), so a terminating zero is enciphered too if the field has
        // room. A PIN of 4 characters takes one block, one of 8 takes two, the second all zeros,
        // and an empty PIN still writes one block.
        for (int at = 0; at + 8 <= static_cast<int>(pin.size()) + 8 && at + 8 <= 96; at += 8) {
            DWORD block[2] = {0, 0};
            // Gathers four bytes into each word, lowest first, which matches the order in which
            // Put32 writes the words back after enciphering.
            for (int i = 0; i < 8; ++i) block[i / 4] |= static_cast<DWORD>(plain[at + i]) << (8 * (i % 4));
            CPrintTicket::EncipherPinBlock(block);
            Put32(12 + at, block[0]);
            Put32(16 + at, block[1]);
        }
    }
    // Reads the options through the same check the product code uses, so a test fails here if its
    // DEVMODE has lost its record.
    CPrintTicket::AdvancedOptions Options()
    {
        CPrintTicket::AdvancedOptions o;
        DWORD flags = 0;
        EXPECT_TRUE(CPrintTicket::HasAdvancedOptions(DevMode(), static_cast<DWORD>(m_bytes.size()), 0, &flags, nullptr, &o));
        return o;
    }
    std::vector<BYTE> m_bytes;
};

TEST_F(DeltaTicketTest, RecordIsRecognisedOnlyWhole)
{
    DWORD flags = 0;
    BOOL shares = FALSE;
    // Flags 0x48 are asked about with the mask 0x40. The two have that bit in common, so shares
    // must come back TRUE, while flags returns the whole word.
    Put32(8, 0x48);
    EXPECT_TRUE(CPrintTicket::HasAdvancedOptions(DevMode(), static_cast<DWORD>(m_bytes.size()), 0x40, &flags, &shares));
    EXPECT_EQ(flags, 0x48u);
    EXPECT_TRUE(shares);
    // A DEVMODE cut short, an old record or a missing marker carry no record.
    EXPECT_FALSE(CPrintTicket::HasAdvancedOptions(DevMode(), static_cast<DWORD>(m_bytes.size()) - 1, 0, &flags));
    Put32(4, 526);
    EXPECT_FALSE(CPrintTicket::HasAdvancedOptions(DevMode(), static_cast<DWORD>(m_bytes.size()), 0, &flags));
    Put32(4, 527);
    Record()[kExtra - 8] = 'X';
    EXPECT_FALSE(CPrintTicket::HasAdvancedOptions(DevMode(), static_cast<DWORD>(m_bytes.size()), 0, &flags));
}

TEST_F(DeltaTicketTest, RequestBecomesADeltaTicketTheProviderMerges)
{
    AddPrinter(u"Office", FinishingCapabilities());
    // Each bit asks for one part of the record; a field whose bit is not set is not requested. The
    // fields filled below belong to these bits.
    Put32(8, 0x1 | 0x4 | 0x8 | 0x10 | 0x40 | 0x80 | 0x100 | 0x200);
    Record()[108] = 3;  // psk:TopEdge
    Record()[109] = 9;  // psk:SaddleStitch
    Put32(110, 25);
    Record()[116] = 5;  // psk:Booklet
    Put32(117, 12);
    Record()[121] = 7;  // psk:LeftTop
    Record()[122] = 3;  // 4 pages per sheet
    SetPin("2468");
    CPrintTicket ticket;
    std::string delta;
    EXPECT_TRUE(ticket.BuildDeltaTicketText(u"Office", Options(), u"", delta));
    EXPECT_EQ(ticket.GetPinText(), CString(u"2468"));
    // These parts are looked for in the text itself, so a wrong keyword is found here even if the
    // mapper, run next, would accept it.
    for (const char* part : {"psk:SaddleStitch", "<psf:Value xsi:type=\"xsd:integer\">25</psf:Value>", "psk:Booklet",
                             "psk:JobBindAllDocumentsGutter", "psk:TopEdge", ">4</psf:Value>", "psk:LeftTop",
                             "<psf:Value xsi:type=\"xsd:string\">2468</psf:Value>"}) {
        EXPECT_NE(delta.find(part), std::string::npos) << part;
    }

    // Read back through the ticket mapper, the delta gives the request's defaults.
    CParamSet set;
    // The delta goes through the same mapper as a ticket read from a printer, so both directions
    // have to number the options alike: what was written as 9 comes back as 9.
    ASSERT_TRUE(ticket.ParseAndMapXML(CString(platform::Utf8ToUtf16(delta)), ticket.GetDatabase().GetTicketMapper(), &set));
    EXPECT_EQ(set.GetInt8(caps::StapleDefault.tag, 0), 9);
    EXPECT_EQ(set.GetInt8(caps::PunchDefault.tag, 0), 3);
    EXPECT_EQ(set.GetInt8(caps::BindDefault.tag, 0), 5);
    EXPECT_EQ(set.GetInt8(caps::NUpDefault.tag, 0), 3);
    EXPECT_EQ(set.GetInt8(caps::NUpDirDefault.tag, 0), 7);
    EXPECT_EQ(set.GetInt32(caps::StapleMax.tag, 0), 25);
    EXPECT_EQ(set.GetInt32(caps::BindGutterDefault.tag, 0), 12);
    EXPECT_EQ(ticket.GetSecurePrintText(), CString(u"2468"));

    // The print ticket API takes it as a delta of the printer's ticket.
    ASSERT_EQ(ThePTWrapper().Connect(), 0u);
    HPTPROVIDER provider = nullptr;
    ASSERT_EQ(ThePTWrapper().PTOpenProvider(u"Office", 1, &provider), S_OK);
    IStream *base = nullptr, *deltaStream = nullptr, *result = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &base), S_OK);
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &deltaStream), S_OK);
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &result), S_OK);
    // An empty base ticket, so whatever the merged result holds must have come from the delta.
    const std::string baseTicket = "<psf:PrintTicket version=\"1\"></psf:PrintTicket>";
    ULONG written = 0;
    base->Write(baseTicket.data(), static_cast<ULONG>(baseTicket.size()), &written);
    deltaStream->Write(delta.data(), static_cast<ULONG>(delta.size()), &written);
    // Both streams stand at their end after the writes. Without going back to the start, the merge
    // would read two empty tickets.
    base->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, nullptr);
    deltaStream->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, nullptr);
    const HRESULT hr = ThePTWrapper().PTMergeAndValidatePrintTicket(provider, base, deltaStream, kPTJobScope, result, nullptr);
    // Either success code will do: the provider may have adjusted a setting to resolve a conflict.
    // The search for the staple option below shows that the request survived.
    EXPECT_TRUE(hr == S_PT_NO_CONFLICT || hr == S_PT_CONFLICT_RESOLVED) << std::hex << hr;
    CString merged;
    EXPECT_TRUE(ticket.GetCStringFromIStream(result, u"", merged));
    EXPECT_NE(merged.Find(u"psk:SaddleStitch"), -1);
    base->Release();
    deltaStream->Release();
    ThePTWrapper().PTCloseProvider(provider);
}

// One bad part does not stop the rest. Staple option 10 is unknown and is left out, punch option 2
// still becomes psk:RightEdge, and the FALSE result tells the caller that the ticket is
// incomplete.
TEST_F(DeltaTicketTest, IndexOutsideTheTableLeavesThePartOut)
{
    Put32(8, 0x8 | 0x4);
    Record()[109] = 10;
    Record()[108] = 2;
    CPrintTicket ticket;
    std::string delta;
    EXPECT_FALSE(ticket.BuildDeltaTicketText(u"Office", Options(), u"", delta));
    EXPECT_EQ(delta.find("JobStapleAllDocuments"), std::string::npos);
    EXPECT_NE(delta.find("psk:RightEdge"), std::string::npos);
    EXPECT_TRUE(Traced("Unknown option for stapling: 10"));
}

}  // namespace

namespace {

// The text parameters of secure print on a printer whose driver takes PINs of at most four characters.
std::string SecureDefinitions()
{
    std::string out;
    // The limit of 4 is what makes the six-digit PIN of a later test fail, while the four-digit
    // PINs of the other tests pass.
    for (const char* name : {"ns0000:JobSimpleSecurePrint", "psk:JobQVSecurePrint"}) {
        out += std::string("<psf:ParameterDef name=\"") + name +
               "\"><psf:Property name=\"psf:MaxLength\"><psf:Value>4</psf:Value></psf:Property></psf:ParameterDef>\r\n";
    }
    return out;
}

// A job's options applied to a printer of the virtual driver, whose DEVMODE has the private part.
class AdvancedCapabilitiesTest : public DeltaTicketTest {
protected:
    void AddVirtualPrinter(const std::u16string& name)
    {
        auto profile = platform::spooler::ExampleProfile(u"Virtual");
        std::string capabilities = FinishingCapabilities();
        // Inserted before the closing root tag, because text added at the end of the string would
        // fall outside the root element.
        capabilities.insert(capabilities.rfind("</psf:PrintCapabilities>"), SecureDefinitions());
        profile.printCapabilities = platform::Utf8ToUtf16(capabilities);
        // The driver's private size has to equal kExtra, or the printer's DEVMODE would have no
        // room for a record laid out like the job's.
        profile.driverExtra = static_cast<WORD>(kExtra);
        // Kept for StoreDefaultWithRecord, which has to stamp the same version into the DEVMODE it
        // stores.
        m_driverVersion = profile.driverVersion;
        ASSERT_EQ(platform::spooler::AddDriver(profile), ERROR_SUCCESS);
        platform::spooler::PrinterSettings settings;
        settings.name = name;
        settings.driver = u"Virtual";
        ASSERT_EQ(platform::spooler::AddPrinter(settings), ERROR_SUCCESS);
    }
    // The printer's current DEVMODE, its private part filled with a pattern the merge replaces.
    static std::vector<BYTE> PrinterDevMode(const std::u16string& name)
    {
        std::u16string n = name;
        HANDLE printer = nullptr;
        EXPECT_TRUE(OpenPrinterW(n.data(), &printer, nullptr));
        // With mode 0 and no buffer, DocumentProperties returns the number of bytes a full DEVMODE
        // needs. An error gives a negative number, which the next line turns into an empty vector.
        const LONG size = DocumentPropertiesW(nullptr, printer, n.data(), nullptr, nullptr, 0);
        std::vector<BYTE> bytes(size > 0 ? static_cast<std::size_t>(size) : 0);
        if (!bytes.empty()) {
            EXPECT_EQ(DocumentPropertiesW(nullptr, printer, n.data(), reinterpret_cast<DEVMODEW*>(bytes.data()), nullptr,
                                          DM_OUT_BUFFER),
                      IDOK);
            // A pattern the driver would not write by itself. Afterwards, zeros mean the private
            // part was replaced, and 0xA5 that it was left alone.
            std::fill(bytes.begin() + 220, bytes.end(), BYTE{0xA5});
        }
        ClosePrinter(printer);
        return bytes;
    }
    // The job's DEVMODE is the source and the printer's the target. Both sizes are passed along,
    // so the code under test can check either buffer before it reads or writes.
    BOOL Apply(CPrintTicket& ticket, std::vector<BYTE>& printer)
    {
        return ticket.HandleAdvancedCapabilities(u"Office", DevMode(), static_cast<DWORD>(m_bytes.size()), u"",
                                                 reinterpret_cast<DEVMODEW*>(printer.data()),
                                                 static_cast<DWORD>(printer.size()));
    }
    WORD m_driverVersion = 0;
};

struct RoundTripCase {
    const char* what;
    DWORD flags;
    BYTE punch, staple;
    DWORD sheets;
    BYTE bind;
    DWORD gutter;
    // Mind the order: pages come first here, but in the record the direction is at offset 121 and
    // the pages at 122.
    BYTE nupPages, nupDirection;
    const char* pin;
    // The records expected in the merged ticket. The test checks that each is present before it
    // compares the value, so a missing record is not taken for a zero.
    std::vector<std::pair<PrinterCapRecord, int>> readBack;
    friend void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.what; }
};
class DeltaTicketRoundTrip : public AdvancedCapabilitiesTest, public ::testing::WithParamInterface<RoundTripCase> {};

// Follows a job's options all the way: record, delta ticket, merge with the printer's ticket,
// conversion to a DEVMODE, and the merged ticket mapped back to records. The values at both ends
// have to be equal.
TEST_P(DeltaTicketRoundTrip, MergedTicketGivesTheOptionsBack)
{
    const RoundTripCase& c = GetParam();
    AddVirtualPrinter(u"Office");
    Put32(8, c.flags);
    Record()[108] = c.punch;
    Record()[109] = c.staple;
    Put32(110, c.sheets);
    Record()[116] = c.bind;
    Put32(117, c.gutter);
    Record()[121] = c.nupDirection;
    Record()[122] = c.nupPages;
    SetPin(c.pin);
    std::vector<BYTE> printer = PrinterDevMode(u"Office");
    ASSERT_EQ(printer.size(), 220 + kExtra);
    const std::vector<BYTE> before = printer;
    CPrintTicket ticket;
    ASSERT_TRUE(Apply(ticket, printer));
    // The flag is 1 after the options were applied; the refused PIN further down leaves it at 0.
    EXPECT_EQ(ticket.GetFlag(), 1);
    const CParamSet& back = ticket.GetMergedCaps();
    for (const auto& [record, value] : c.readBack) {
        if (record.type == Orvalis::QVPairline::Protocol::ParamInt8) {
            ASSERT_TRUE(back.HasInt8(record.tag)) << record.name;
            EXPECT_EQ(back.GetInt8(record.tag, 0), value) << record.name;
        } else {
            ASSERT_TRUE(back.HasInt32(record.tag)) << record.name;
            EXPECT_EQ(back.GetInt32(record.tag, 0), value) << record.name;
        }
    }
    EXPECT_EQ(ticket.GetSecurePrintText().Utf8(), c.pin);
    // The printer's own settings stay; its private part is the driver's answer to the merged ticket.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 220, printer.begin()));
    EXPECT_TRUE(std::all_of(printer.begin() + 220, printer.end(), [](BYTE b) { return b == 0; }));
    // The PIN went through, but never into the trace.
    EXPECT_TRUE(c.pin[0] == '\0' || FileText().find(c.pin) == std::string::npos);
}

// Single features come first, so a failure can be traced to one part, then all of them at once.
// The PIN case has no record to read back, since the PIN is compared through GetSecurePrintText.
INSTANTIATE_TEST_SUITE_P(
    PrintTicket, DeltaTicketRoundTrip,
    ::testing::Values(
        RoundTripCase{"staple with sheets", 0x8 | 0x10, 0, 9, 25, 0, 0, 0, 0, "",
                      {{caps::StapleDefault, 9}, {caps::StapleMax, 25}}},
        RoundTripCase{"punch", 0x4, 3, 0, 0, 0, 0, 0, 0, "", {{caps::PunchDefault, 3}}},
        RoundTripCase{"bind with gutter", 0x40 | 0x80, 0, 0, 0, 5, 12, 0, 0, "",
                      {{caps::BindDefault, 5}, {caps::BindGutterDefault, 12}}},
        RoundTripCase{"n up with direction", 0x100 | 0x200, 0, 0, 0, 0, 0, 3, 7, "",
                      {{caps::NUpDefault, 3}, {caps::NUpDirDefault, 7}}},
        RoundTripCase{"secure print with PIN", 0x1, 0, 0, 0, 0, 0, 0, 0, "8642", {}},
        RoundTripCase{"everything", 0x1 | 0x4 | 0x8 | 0x10 | 0x40 | 0x80 | 0x100 | 0x200, 1, 1, 50, 2, 7, 7, 1, "1357",
                      {{caps::PunchDefault, 1},
                       {caps::StapleDefault, 1},
                       {caps::StapleMax, 50},
                       {caps::BindDefault, 2},
                       {caps::BindGutterDefault, 7},
                       {caps::NUpDefault, 7},
                       {caps::NUpDirDefault, 1}}}),
    testsupport::CaseName{});

// Six characters exceed the driver's limit of four. The punch option in the same job is valid, yet
// nothing is applied: a job must not print unprotected because its PIN was refused.
TEST_F(AdvancedCapabilitiesTest, PinTheDriverDoesNotTakeFailsAndChangesNothing)
{
    AddVirtualPrinter(u"Office");
    Put32(8, 0x1 | 0x4);
    Record()[108] = 1;
    SetPin("123456");
    std::vector<BYTE> printer = PrinterDevMode(u"Office");
    const std::vector<BYTE> before = printer;
    CPrintTicket ticket;
    EXPECT_FALSE(Apply(ticket, printer));
    EXPECT_EQ(ticket.GetFlag(), 0);
    EXPECT_EQ(printer, before);
    EXPECT_TRUE(Traced("PIN code was not accepted"));
    EXPECT_EQ(FileText().find("123456"), std::string::npos);
}

TEST_F(AdvancedCapabilitiesTest, SmallerPrivatePartIsNotWrittenPast)
{
    AddVirtualPrinter(u"Office");
    Put32(8, 0x4);
    Record()[108] = 2;
    // A DEVMODE of a larger public part and a smaller private one, larger in all than the driver's.
    std::vector<BYTE> printer(1000 + 300, 0);
    const std::vector<BYTE> current = PrinterDevMode(u"Office");
    std::memcpy(printer.data(), current.data(), 220);
    auto* dm = reinterpret_cast<DEVMODEW*>(printer.data());
    // The total of 1000 + 300 = 1300 is above the driver's 1252, so comparing totals for "large
    // enough" would let 1032 private bytes be copied into a space of 300.
    dm->dmSize = 1000;
    dm->dmDriverExtra = 300;
    const std::vector<BYTE> before = printer;
    CPrintTicket ticket;
    EXPECT_FALSE(Apply(ticket, printer));
    EXPECT_EQ(printer, before);
    EXPECT_TRUE(Traced("Advanced settings could not be applied! PrintTicket-Devmode and original printer-devmode do not "
                       "have the same size! (ticket-size: 1252  original size: 1300)"));
}

TEST_F(AdvancedCapabilitiesTest, FailedConversionTracesTheTicketWithoutThePin)
{
    AddVirtualPrinter(u"Office");
    Put32(8, 0x1 | 0x8);
    Record()[109] = 1;
    SetPin("8642");
    std::vector<BYTE> printer = PrinterDevMode(u"Office");
    const std::vector<BYTE> before = printer;
    // Injected only after PrinterDevMode has run, because that helper calls DocumentProperties
    // itself and would take the failure.
    faults::FailCall(faults::Call::DocumentProperties, ERROR_NOT_ENOUGH_MEMORY);
    CPrintTicket ticket;
    EXPECT_FALSE(Apply(ticket, printer));
    EXPECT_EQ(printer, before);
    // The ticket's lines follow their trace line unprefixed.
    const std::string trace = FileText();
    EXPECT_NE(trace.find("exception in HandleAdvancedCapabilities: 'Error converting print ticket to DEVMODE'"),
              std::string::npos);
    EXPECT_NE(trace.find("Merged ticket:"), std::string::npos);
    EXPECT_NE(trace.find("psk:StapleTopLeft"), std::string::npos);
    // The ticket is written to the trace to help find the error, so its secure-print value has to
    // be replaced by the placeholder first.
    EXPECT_NE(trace.find(">HIDDEN</psf:Value>"), std::string::npos);
    EXPECT_EQ(trace.find("8642"), std::string::npos);
}

// Unlike a refused PIN, an unknown staple option does not stop the job. The result is FALSE, but
// the punch option reaches the merged ticket and the printer's private part is replaced.
TEST_F(AdvancedCapabilitiesTest, UnknownPartFailsAndTheRestIsApplied)
{
    AddVirtualPrinter(u"Office");
    Put32(8, 0x8 | 0x4);
    Record()[109] = 10;
    Record()[108] = 2;
    std::vector<BYTE> printer = PrinterDevMode(u"Office");
    CPrintTicket ticket;
    EXPECT_FALSE(Apply(ticket, printer));
    EXPECT_EQ(ticket.GetMergedCaps().GetInt8(caps::PunchDefault.tag, 0), 2);
    EXPECT_FALSE(ticket.GetMergedCaps().HasInt8(caps::StapleDefault.tag));
    EXPECT_TRUE(std::all_of(printer.begin() + 220, printer.end(), [](BYTE b) { return b == 0; }));
}

TEST_F(AdvancedCapabilitiesTest, WithoutTheApiOnlyAJobWithoutOptionsSucceeds)
{
    AddVirtualPrinter(u"Office");
    std::vector<BYTE> printer = PrinterDevMode(u"Office");
    const std::vector<BYTE> before = printer;
    platform::modules::SetModuleHidden(u"prntvpt.dll", true);
    CPrintTicket ticket;
    EXPECT_TRUE(Apply(ticket, printer));  // the record asks for nothing
    // The same call now fails, because a flag asks for secure print and no API is there to deliver
    // it. Ignoring the request would lose the protection without telling the caller.
    Put32(8, 0x1);
    SetPin("2468");
    EXPECT_FALSE(Apply(ticket, printer));
    EXPECT_EQ(printer, before);
    // No record at all: nothing to apply.
    std::memcpy(Record(), "XXXX", 4);
    EXPECT_TRUE(Apply(ticket, printer));
}

// The virtual driver's DEVMODE and printer data from a printer's capabilities.
class InitFromCapsTest : public AdvancedCapabilitiesTest {
protected:
    // Fills the set with punch, staple and n-up values and leaves out the binding and gutter
    // records. The tests rely on that gap to show that settings the printer does not offer are
    // removed.
    void SetUp() override
    {
        AdvancedCapabilitiesTest::SetUp();
        CParamSet& set = m_caps.GetParamSet();
        set.SetInt32(caps::AvailableCapabilities.tag, 0x2AC, 0);
        set.SetInt32(caps::PunchCapabilities.tag, 0x3, 0);
        set.SetInt8(caps::PunchDefault.tag, 2, 0);
        set.SetInt32(caps::StapleCapabilities.tag, 0x101, 0);
        set.SetInt8(caps::StapleDefault.tag, 1, 0);
        set.SetInt32(caps::StapleMax.tag, 30, 0);
        set.SetInt16(caps::StapleAngle.tag, 45, 0);
        set.SetInt32(caps::NUpPossibilities.tag, 0x7, 0);
        set.SetInt8(caps::NUpDefault.tag, 3, 0);
        set.SetInt32(caps::NUpDirection.tag, 0x81, 0);
        set.SetInt8(caps::NUpDirDefault.tag, 8, 0);
    }
    // Storing a default DEVMODE or printer data needs administrative access, which a handle opened
    // without defaults does not ask for. The caller has to close the handle.
    static HANDLE OpenAdmin(const std::u16string& name)
    {
        std::u16string n = name;
        PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
        HANDLE printer = nullptr;
        EXPECT_TRUE(OpenPrinterW(n.data(), &printer, &defaults));
        return printer;
    }
    // The printer's stored default with the job record's layout and the secure-print flag set.
    void StoreDefaultWithRecord(const std::u16string& name)
    {
        // These three flags, secure print, binding and gutter, must all be gone afterwards, so a
        // default that was merely added to would be noticed.
        Put32(8, 0x1 | 0x40 | 0x80);
        SetPin("2468");
        // The driver takes the private part of a DEVMODE of its own version only.
        DevMode()->dmDriverVersion = m_driverVersion;
        HANDLE printer = OpenAdmin(name);
        PRINTER_INFO_8W info{DevMode()};
        EXPECT_TRUE(SetPrinterW(printer, 8, reinterpret_cast<LPBYTE>(&info), 0)) << GetLastError();
        // Stale printer data for a value the set does not contain; a later check expects it to be
        // deleted.
        DWORD gutter = 5;
        EXPECT_EQ(SetPrinterDataW(printer, std::u16string(u"BindGutterMin").data(), REG_DWORD,
                                  reinterpret_cast<LPBYTE>(&gutter), sizeof gutter),
                  ERROR_SUCCESS);
        ClosePrinter(printer);
    }
    // An empty optional means the value could not be read, for instance because it does not exist,
    // which keeps it apart from a stored 0.
    static std::optional<DWORD> Data(const std::u16string& name, const char16_t* value)
    {
        std::u16string n = name, v = value;
        HANDLE printer = nullptr;
        EXPECT_TRUE(OpenPrinterW(n.data(), &printer, nullptr));
        DWORD data = 0, type = 0, needed = 0;
        const DWORD rc = GetPrinterDataW(printer, v.data(), &type, reinterpret_cast<LPBYTE>(&data), sizeof data, &needed);
        ClosePrinter(printer);
        if (rc != ERROR_SUCCESS) return std::nullopt;
        EXPECT_EQ(type, REG_DWORD);
        return data;
    }
    static std::vector<BYTE> StoredDefault(const std::u16string& name)
    {
        std::u16string n = name;
        HANDLE printer = nullptr;
        EXPECT_TRUE(OpenPrinterW(n.data(), &printer, nullptr));
        DWORD needed = 0;
        // The first call passes no buffer and is meant to fail; it only reports the size needed
        // for the second.
        GetPrinterW(printer, 8, nullptr, 0, &needed);
        std::vector<BYTE> info(needed);
        EXPECT_TRUE(GetPrinterW(printer, 8, info.data(), needed, &needed));
        ClosePrinter(printer);
        const auto* dm = reinterpret_cast<const PRINTER_INFO_8W*>(info.data())->pDevMode;
        if (dm == nullptr) return {};
        const auto* bytes = reinterpret_cast<const BYTE*>(dm);
        // pDevMode points into the info buffer, which ends with this function, so the bytes are
        // copied. The length takes in the private part, where the record lies.
        return std::vector<BYTE>(bytes, bytes + dm->dmSize + dm->dmDriverExtra);
    }
    // The top byte is widened to DWORD before the shift, since a value of 0x80 or more shifted by
    // 24 would not fit into an int.
    static DWORD Le32(const BYTE* at) { return at[0] | at[1] << 8 | at[2] << 16 | static_cast<DWORD>(at[3]) << 24; }
    CPrinterCapabilities m_caps;
};

TEST_F(InitFromCapsTest, CapabilitiesBecomeTheDefaultsAndThePrinterData)
{
    AddVirtualPrinter(u"Office");
    StoreDefaultWithRecord(u"Office");
    CPrintTicket ticket;
    ASSERT_TRUE(ticket.InitQVPMFromCaps(u"Office", m_caps)) << FileText();
    const std::vector<BYTE> stored = StoredDefault(u"Office");
    ASSERT_EQ(stored.size(), 220 + kExtra);
    const BYTE* record = stored.data() + 220;
    // Each flag comes from a default in the set: punch, staple, sheets, angle, n-up and direction.
    // The old flags 0x1, 0x40 and 0x80 are replaced and not merged.
    EXPECT_EQ(Le32(record + 8), 0x4u | 0x8 | 0x10 | 0x20 | 0x100 | 0x200);  // no binding, no secure print
    EXPECT_EQ(record[108], 2);
    EXPECT_EQ(record[109], 1);
    EXPECT_EQ(Le32(record + 110), 30u);
    // The angle is a 16-bit field stored low byte first at offsets 114 and 115.
    EXPECT_EQ(record[114] | record[115] << 8, 45);
    EXPECT_EQ(record[121], 8);
    EXPECT_EQ(record[122], 3);
    EXPECT_TRUE(std::all_of(record + 12, record + 108, [](BYTE b) { return b == 0; }));  // no PIN left
    EXPECT_EQ(Data(u"Office", u"OptionsExCapabilities"), 0x2ACu);
    EXPECT_EQ(Data(u"Office", u"PunchCaps"), 0x3u);
    EXPECT_EQ(Data(u"Office", u"StapleCaps"), 0x101u);
    EXPECT_EQ(Data(u"Office", u"StapleMax"), 30u);
    EXPECT_EQ(Data(u"Office", u"NUpPossibilities"), 0x7u);
    EXPECT_EQ(Data(u"Office", u"NUpDirection"), 0x81u);
    // What the set lacks is not left behind from before.
    EXPECT_EQ(Data(u"Office", u"BindGutterMin"), std::nullopt);
    EXPECT_EQ(Data(u"Office", u"BindCaps"), std::nullopt);
}

// With a DEVMODE given, the defaults go into the caller's buffer and the printer's stored default
// stays as it was. The printer data is written all the same, since it describes the printer and
// not one DEVMODE.
TEST_F(InitFromCapsTest, GivenDevModeIsWrittenButNotStored)
{
    AddVirtualPrinter(u"Office");
    Put32(8, 0x1);
    const std::vector<BYTE> stored = StoredDefault(u"Office");
    CPrintTicket ticket;
    ASSERT_TRUE(ticket.InitQVPMFromCaps(u"Office", m_caps, DevMode(), static_cast<DWORD>(m_bytes.size())));
    // The buffer came in with flag 0x1; the result holds just the flags taken from the
    // capabilities.
    EXPECT_EQ(Options().flags, 0x4u | 0x8 | 0x10 | 0x20 | 0x100 | 0x200);
    EXPECT_EQ(Options().stapleSheets, 30u);
    EXPECT_EQ(StoredDefault(u"Office"), stored);
    EXPECT_EQ(Data(u"Office", u"PunchCaps"), 0x3u);
}

TEST_F(InitFromCapsTest, FailuresAreTracedAndReported)
{
    AddPrinter(u"Plain", FinishingCapabilities());
    CPrintTicket ticket;
    EXPECT_FALSE(ticket.InitQVPMFromCaps(u"Plain", m_caps));
    EXPECT_TRUE(Traced("Printer 'Plain' does not have a QVPM-DEVMODE-EX. Can not set advanced capabilities."));
    EXPECT_TRUE(Traced("exception in InitQVPMFromCaps: 'Printer is no (recent) QVPM'"));
    // The missing record is noticed before any printer data is written, so a printer of another
    // driver is left without these values.
    EXPECT_EQ(Data(u"Plain", u"OptionsExCapabilities"), std::nullopt);
    EXPECT_FALSE(ticket.InitQVPMFromCaps(u"Nowhere", m_caps));
    EXPECT_TRUE(Traced("OpenPrinter 'Nowhere' failed with error"));

    AddVirtualPrinter(u"Office");
    StoreDefaultWithRecord(u"Office");
    // Set after StoreDefaultWithRecord, which calls SetPrinterData itself and would otherwise
    // fail.
    faults::FailCall(faults::Call::SetPrinterData, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(ticket.InitQVPMFromCaps(u"Office", m_caps));
    // PunchCaps is in the set and would be written; BindCaps is not and would be deleted. Both
    // lines appear, so one failure does not end the run through the remaining values. Error 8 is
    // ERROR_NOT_ENOUGH_MEMORY.
    EXPECT_TRUE(Traced("Delete- or SetPrinterData for PunchCaps failed err=8"));
    EXPECT_TRUE(Traced("Delete- or SetPrinterData for BindCaps failed err=8"));
}

}  // namespace
