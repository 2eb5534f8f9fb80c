// Print ticket translation: a printer's capabilities and current ticket read through the print ticket
// API and turned into the advanced capability records, the walk of the mapper templates over a
// driver's document, and what a missing API or a crashing driver leaves.
#include "printtickets/PrintTicket.h"

#include <fstream>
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

constexpr const char* kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<psf:PrintCapabilities xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
    "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" version=\"1\">\r\n";
constexpr const char* kTail = "</psf:PrintCapabilities>\r\n";

std::string Option(const std::string& name, const std::string& inner = {})
{
    return "<psf:Option name=\"" + name + "\">" + inner + "</psf:Option>";
}
std::string Feature(const std::string& name, const std::string& options)
{
    return "<psf:Feature name=\"" + name + "\">" + options + "</psf:Feature>\r\n";
}
std::string Pages(int n)
{
    return Option("psk:NUp" + std::to_string(n), "<psf:ScoredProperty name=\"psk:PagesPerSheet\"><psf:Value "
                                                 "xsi:type=\"xsd:integer\">" +
                                                     std::to_string(n) + "</psf:Value></psf:ScoredProperty>");
}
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

class PrintTicketTest : public testsupport::TraceFileTest {
protected:
    void SetUp() override { EnableTrace(0xF); }
    void TearDown() override
    {
        // The process's binding is left as the other tests of this program expect to find it: unbound.
        ThePTWrapper().Disconnect();
        platform::modules::SetModuleHidden(u"prntvpt.dll", false);
        faults::Clear();
        TraceFileTest::TearDown();
    }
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
    EXPECT_EQ(Int32(set, caps::StapleCapabilities), 0x101);
    EXPECT_EQ(Int32(set, caps::PunchCapabilities), 0x5);
    EXPECT_EQ(Int32(set, caps::BindCapabilities), 0x12);
    EXPECT_EQ(Int32(set, caps::BindGutterMin), 2);
    EXPECT_EQ(Int32(set, caps::BindGutterMax), 10);
    EXPECT_EQ(Int32(set, caps::BindGutterDefault), 4);
    EXPECT_EQ(Int32(set, caps::NUpPossibilities), 0x47);
    EXPECT_EQ(Int32(set, caps::NUpDirection), 0x81);
    // Duplex and colour have no record of their own here.
    EXPECT_EQ(set.ChildCount(), 9u);
}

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
    platform::eventlog::StartRecording();
    CParamSet set;
    EXPECT_TRUE(CPrintTicket().GetAdvancedCaps(u"Office", &set, u""));
    const auto events = platform::eventlog::Recorded();
    platform::eventlog::StopRecording();
    EXPECT_EQ(Int32(set, caps::AvailableCapabilities), 0);
    EXPECT_TRUE(Traced("could not read print capabilities for printer 'Office'"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
    ASSERT_FALSE(events[0].strings.empty());
    EXPECT_NE(events[0].strings[0].find(u"Printer driver of printer 'Office' crashed when reading print ticket."),
              std::u16string::npos);
}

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
    const std::string custom = WriteFile(
        "custom.xml",
        "<qv:printerdef DriverName=\"Finisher\">"
        "<qv:cap name=\"Staple\"><qv:replacer name=\"Feature:JobStapleAllDocuments\">drv:Staple</qv:replacer>"
        "<qv:enumreplacer name=\"Options:JobStapleAllDocuments\">"
        "<qv:enumvalue name=\"psk:StapleTopLeft\">drv:Corner</qv:enumvalue></qv:enumreplacer></qv:cap>"
        "</qv:printerdef>");
    CParamSet set;
    ASSERT_TRUE(CPrintTicket().GetAdvancedCaps(u"Office", &set, CString(platform::Utf8ToUtf16(custom))));
    EXPECT_EQ(Int32(set, caps::StapleCapabilities), 0x11);
    EXPECT_EQ(Int32(set, caps::AvailableCapabilities), static_cast<int>(QV_CAPS_STAPLE));
}

TEST_F(PrintTicketTest, ParseErrorLogsBothTextsAndLeavesTheSet)
{
    AddPrinter(u"Office", std::string(kHead) + "<psf:Feature name=\"psk:JobHolePunch\">" + Option("psk:LeftEdge"));
    CParamSet set;
    ASSERT_TRUE(CPrintTicket().GetAdvancedCaps(u"Office", &set, u""));
    EXPECT_EQ(Int32(set, caps::AvailableCapabilities), 0);
    EXPECT_TRUE(Traced("XML parsing error for print capabilities of 'Office'"));
    EXPECT_TRUE(Traced("map-error: "));
}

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
    EnableTrace(0xFF);
    ASSERT_TRUE(
        ticket.ParseAndMapXML(CString(platform::Utf8ToUtf16(userTicket)), ticket.GetDatabase().GetTicketMapper(), &set));
    EXPECT_EQ(Int32(set, caps::StapleMax), 20);
    EXPECT_EQ(Int8(set, caps::StapleDefault), 1);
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
    const char* what;
    const char* min;
    const char* max;
    bool kept;
};
class GutterCheck : public PrintTicketTest, public ::testing::WithParamInterface<GutterCase> {};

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

INSTANTIATE_TEST_SUITE_P(PrintTicket, GutterCheck,
                         ::testing::Values(GutterCase{"range", "2", "10", true}, GutterCase{"zero", "0", "0", false},
                                           GutterCase{"max below min", "10", "2", false},
                                           GutterCase{"no max", "2", "", false},
                                           GutterCase{"max above as unsigned", "2", "-1", true}),
                         testsupport::CaseName());

// One placeholder and value: the record written (tag and type), its value, the bit and the result.
struct MapCase {
    const char* what;
    const char16_t* placeholder;
    const char16_t* value;
    PrinterCapRecord record;  // tag 0: no record written
    int expected;
    DWORD bit;
    bool understood;
};
class MapValue : public PrintTicketTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(MapValue, WritesTheRecordAndBit)
{
    const MapCase& c = GetParam();
    CPrintTicket ticket;
    CParamSet set;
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

constexpr PrinterCapRecord kNone{0, 0, ""};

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

TEST(PrintTicketRegistration, AnswersThePrinterLayerWhileItLives)
{
    CPrintTicketTranslation translation;
    {
        CPrintTicketRegistration registration(&translation);
        EXPECT_EQ(GetPrintTicketServices(), &translation);
    }
    EXPECT_EQ(GetPrintTicketServices(), nullptr);
}

}  // namespace
