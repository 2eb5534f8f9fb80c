// Print ticket translation: a printer's capabilities and current ticket read through the print ticket
// API and turned into the advanced capability records, the walk of the mapper templates over a
// driver's document, and what a missing API or a crashing driver leaves.
#include "printtickets/PrintTicket.h"

#include <cstring>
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
    friend void PrintTo(const GutterCase& c, std::ostream* os) { *os << c.what; }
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
    friend void PrintTo(const MapCase& c, std::ostream* os) { *os << c.what; }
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
    static constexpr DWORD kExtra = 1032;
    DeltaTicketTest() : m_bytes(220 + kExtra, 0)
    {
        auto* dm = DevMode();
        dm->dmSize = 220;
        dm->dmDriverExtra = kExtra;
        std::memcpy(Record(), "QVEX", 4);
        Put32(4, 527);
        std::memcpy(Record() + kExtra - 8, "QVPD", 4);
    }
    DEVMODEW* DevMode() { return reinterpret_cast<DEVMODEW*>(m_bytes.data()); }
    BYTE* Record() { return m_bytes.data() + 220; }
    void Put32(int at, DWORD v)
    {
        for (int i = 0; i < 4; ++i) Record()[at + i] = static_cast<BYTE>(v >> (8 * i));
    }
    void SetPin(const std::string& pin)
    {
        BYTE plain[96] = {};
        std::memcpy(plain, pin.data(), pin.size());
        for (int at = 0; at + 8 <= static_cast<int>(pin.size()) + 8 && at + 8 <= 96; at += 8) {
            DWORD block[2] = {0, 0};
            for (int i = 0; i < 8; ++i) block[i / 4] |= static_cast<DWORD>(plain[at + i]) << (8 * (i % 4));
            CPrintTicket::EncipherPinBlock(block);
            Put32(12 + at, block[0]);
            Put32(16 + at, block[1]);
        }
    }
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
    for (const char* part : {"psk:SaddleStitch", "<psf:Value xsi:type=\"xsd:integer\">25</psf:Value>", "psk:Booklet",
                             "psk:JobBindAllDocumentsGutter", "psk:TopEdge", ">4</psf:Value>", "psk:LeftTop",
                             "<psf:Value xsi:type=\"xsd:string\">2468</psf:Value>"}) {
        EXPECT_NE(delta.find(part), std::string::npos) << part;
    }

    // Read back through the ticket mapper, the delta gives the request's defaults.
    CParamSet set;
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
    const std::string baseTicket = "<psf:PrintTicket version=\"1\"></psf:PrintTicket>";
    ULONG written = 0;
    base->Write(baseTicket.data(), static_cast<ULONG>(baseTicket.size()), &written);
    deltaStream->Write(delta.data(), static_cast<ULONG>(delta.size()), &written);
    base->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, nullptr);
    deltaStream->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, nullptr);
    const HRESULT hr = ThePTWrapper().PTMergeAndValidatePrintTicket(provider, base, deltaStream, kPTJobScope, result, nullptr);
    EXPECT_TRUE(hr == S_PT_NO_CONFLICT || hr == S_PT_CONFLICT_RESOLVED) << std::hex << hr;
    CString merged;
    EXPECT_TRUE(ticket.GetCStringFromIStream(result, u"", merged));
    EXPECT_NE(merged.Find(u"psk:SaddleStitch"), -1);
    base->Release();
    deltaStream->Release();
    ThePTWrapper().PTCloseProvider(provider);
}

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
