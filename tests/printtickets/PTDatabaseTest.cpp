// The mapping database: where its texts come from and in which order, which printerdef a driver gets,
// and how its replacers rewrite the two mapper templates.
#include "printtickets/PTDatabase.h"

#include <fstream>
#include <string>

#include "platform/Spooler.h"
#include "tests/foundation/TraceFile.h"
#include "tests/printtickets/PTLibrarySupport.h"
#include "tests/support/CaseName.h"

namespace {

std::string PrinterDef(const std::string& driver, const std::string& content)
{
    return "<qv:printerdef DriverName=\"" + driver + "\">" + content + "</qv:printerdef>";
}

class PTDatabaseTest : public testsupport::TraceFileTest {
protected:
    void SetUp() override { EnableTrace(0xF); }

    std::string WriteFile(const std::string& name, const std::string& bytes)
    {
        const std::string path = m_state.Path() + "/" + name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return path;
    }
    static CString Wide(const std::string& text) { return CString(platform::Utf8ToUtf16(text)); }
    bool Traced(const std::string& text) const
    {
        if (FileBytes().empty()) return false;
        for (const auto& line : Lines()) {
            if (AfterPrefix(line).find(text) != std::string::npos) return true;
        }
        return false;
    }
    static CSearchData Driver(const char16_t* name)
    {
        CSearchData search;
        search.m_strDriverName = name;
        return search;
    }
};

TEST_F(PTDatabaseTest, CustomFileThenSideFileThenLibraryAndTheFirstPrinterDefWins)
{
    const std::string library = m_state.Path() + "/PTLib.Dll";
    testsupport::InstallPrintTicketDatabase(
        library, PrinterDef("Laser", "<qv:replacer name=\"Feature:JobHolePunch\">lib:Punch</qv:replacer>"));
    WriteFile("PTLib.XML", PrinterDef("Laser", "<qv:replacer name=\"Feature:JobHolePunch\">side:Punch</qv:replacer>"));
    const std::string custom =
        WriteFile("custom.xml", PrinterDef("Laser", "<qv:replacer name=\"Feature:JobHolePunch\">own:Punch</qv:replacer>"));

    CPTDatabase db;
    EXPECT_TRUE(db.LoadDB());
    const std::string loaded = db.GetDatabaseText().Utf8();
    EXPECT_LT(loaded.find("side:Punch"), loaded.find("lib:Punch"));
    CSearchData laser = Driver(u"Laser");
    ASSERT_TRUE(db.SelectPrinterDef(&laser));
    EXPECT_NE(db.GetCapabilitiesMapper().Utf8().find("<psf:Feature name=\"side:Punch\""), std::string::npos);

    EXPECT_TRUE(db.AddCustomDB(Wide(custom), TRUE));
    ASSERT_TRUE(db.SelectPrinterDef(&laser));
    EXPECT_NE(db.GetCapabilitiesMapper().Utf8().find("<psf:Feature name=\"own:Punch\""), std::string::npos);
    EXPECT_NE(db.GetTicketMapper().Utf8().find("<psf:Feature name=\"own:Punch\""), std::string::npos);
}

TEST_F(PTDatabaseTest, SideFileOnlyBesideALibraryNamedDll)
{
    const std::string library = m_state.Path() + "/ptlib.bin";
    testsupport::InstallPrintTicketDatabase(library, PrinterDef("Laser", ""));
    WriteFile("ptlib.XML", "side");
    CPTDatabase db;
    EXPECT_TRUE(db.LoadDB());
    EXPECT_EQ(db.GetDatabaseText().Utf8(), PrinterDef("Laser", ""));
    EXPECT_TRUE(Traced("Unexpected file name of the XML DB: '" + library + "'"));

    // A missing side file is skipped; the library's text stays.
    testsupport::InstallPrintTicketDatabase(m_state.Path() + "/other.dll", "lib");
    CPTDatabase second;
    EXPECT_TRUE(second.LoadDB());
    EXPECT_EQ(second.GetDatabaseText().Utf8(), "lib");
    EXPECT_TRUE(Traced("could not open '" + m_state.Path() + "/other.XML'!"));
}

TEST_F(PTDatabaseTest, WithoutALibraryOnlyTheCustomFileIsThere)
{
    CPTDatabase db;
    EXPECT_TRUE(db.LoadDB());
    EXPECT_TRUE(db.GetDatabaseText().IsEmpty());
    EXPECT_TRUE(db.AddCustomDB(CString(), TRUE));
    EXPECT_TRUE(Traced("No file name given to load custom DB from."));
    EXPECT_FALSE(db.AddCustomDB(Wide(m_state.Path() + "/missing.xml"), FALSE));
    const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("<\0d\0b\0/\0>\0", 10);
    EXPECT_TRUE(db.AddCustomDB(Wide(WriteFile("wide.xml", utf16)), FALSE));
    EXPECT_EQ(db.GetDatabaseText().Utf8(), "<db/>");
}

struct SelectCase {
    const char* what;
    const char* database;
    const char16_t* driver;
    BOOL result;
    bool selected;  // the printerdef holds something (a broken one keeps what was read of it)
    const char* traced;
    friend void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.what; }
};
class PTDatabaseSelect : public PTDatabaseTest, public ::testing::WithParamInterface<SelectCase> {};

TEST_P(PTDatabaseSelect, FindsThePrinterDefByItsExactAttributeText)
{
    const std::string custom = WriteFile("custom.xml", GetParam().database);
    CPTDatabase db;
    ASSERT_TRUE(db.AddCustomDB(Wide(custom), FALSE));
    CSearchData search = Driver(GetParam().driver);
    EXPECT_EQ(db.SelectPrinterDef(&search), GetParam().result);
    EXPECT_EQ(db.GetPrinterDef().GetChildCount() > 0, GetParam().selected);
    if (GetParam().traced != nullptr) {
        EXPECT_TRUE(Traced(GetParam().traced)) << GetParam().traced;
    }
}

INSTANTIATE_TEST_SUITE_P(
    PTDatabase, PTDatabaseSelect,
    ::testing::Values(
        SelectCase{"exact", "<db><qv:printerdef DriverName=\"Laser\"><qv:replacer name=\"Feature:JobHolePunch\">x:P</qv:replacer></qv:printerdef></db>",
                   u"Laser", TRUE, true, nullptr},
        SelectCase{"capitals in the database", "<qv:printerdef DriverName=\"LASER 5\"><qv:cap name=\"Punch\"/></qv:printerdef>",
                   u"laser 5", TRUE, true, nullptr},
        SelectCase{"single quotes", "<qv:printerdef DriverName='Laser'><qv:cap name=\"Punch\"/></qv:printerdef>", u"Laser",
                   FALSE, false, "no printerdef matched"},
        SelectCase{"blanks around the equals sign",
                   "<qv:printerdef DriverName = \"Laser\"><qv:cap name=\"Punch\"/></qv:printerdef>", u"Laser", FALSE, false,
                   "no printerdef matched"},
        SelectCase{"another driver only", "<qv:printerdef DriverName=\"Laser 2\"><qv:cap/></qv:printerdef>", u"Laser",
                   FALSE, false, "no printerdef matched"},
        SelectCase{"no closing tag", "<qv:printerdef DriverName=\"Laser\"><qv:cap name=\"Punch\"/>", u"Laser", FALSE,
                   false, "Error in XML, did not find closing tag of printerdef-tag"},
        SelectCase{"no start tag before", "DriverName=\"Laser\"></qv:printerdef>", u"Laser", FALSE, false,
                   "Error in XML, did not find start of printerdef-tag"},
        SelectCase{"broken inside", "<qv:printerdef DriverName=\"Laser\"><qv:cap name=\"Punch\"></qv:printerdef>",
                   u"Laser", FALSE, true, "XML parsing error for printerdef XML. error text:"},
        SelectCase{"empty driver name", "<qv:printerdef DriverName=\"\"><qv:cap/></qv:printerdef>", u"", TRUE, false,
                   nullptr}),
    testsupport::CaseName{});

TEST_F(PTDatabaseTest, NoSearchDataSelectsNothingAndSaysSo)
{
    CPTDatabase db;
    EXPECT_TRUE(db.SelectPrinterDef(nullptr));
    EXPECT_TRUE(Traced("Warning, No printerdef selected because searchdata is empty"));
}

struct ReplacerCase {
    const char* what;
    const char* content;         // inside the printerdef
    const char* inCapabilities;  // must be in the adjusted capabilities mapper (null: unchanged)
    const char* inTicket;        // must be in the adjusted ticket mapper (null: unchanged)
    const char* traced;
    friend void PrintTo(const ReplacerCase& c, std::ostream* os) { *os << c.what; }
};
class PTDatabaseReplacer : public PTDatabaseTest, public ::testing::WithParamInterface<ReplacerCase> {};

TEST_P(PTDatabaseReplacer, RewritesTheTemplates)
{
    CPTDatabase plain;
    const std::string custom = WriteFile("custom.xml", PrinterDef("Laser", GetParam().content));
    CPTDatabase db;
    ASSERT_TRUE(db.AddCustomDB(Wide(custom), FALSE));
    CSearchData laser = Driver(u"Laser");
    ASSERT_TRUE(db.SelectPrinterDef(&laser));
    const std::string caps = db.GetCapabilitiesMapper().Utf8();
    const std::string ticket = db.GetTicketMapper().Utf8();
    if (GetParam().inCapabilities != nullptr) {
        EXPECT_NE(caps.find(GetParam().inCapabilities), std::string::npos) << caps;
    } else {
        EXPECT_EQ(caps, plain.GetCapabilitiesMapper().Utf8());
    }
    if (GetParam().inTicket != nullptr) {
        EXPECT_NE(ticket.find(GetParam().inTicket), std::string::npos) << ticket;
    } else {
        EXPECT_EQ(ticket, plain.GetTicketMapper().Utf8());
    }
    if (GetParam().traced != nullptr) {
        EXPECT_TRUE(Traced(GetParam().traced)) << GetParam().traced;
    }
}

INSTANTIATE_TEST_SUITE_P(
    PTDatabase, PTDatabaseReplacer,
    ::testing::Values(
        ReplacerCase{"stapling feature renamed in both",
                     "<qv:replacer name=\"Feature:JobStapleAllDocuments\">ofl:Staple</qv:replacer>",
                     "<psf:Feature name=\"ofl:Staple\">", "<psf:Feature name=\"ofl:Staple\">",
                     "replacing in mapper: <psf:Feature name=\"psk:JobStapleAllDocuments\" -> <psf:Feature name=\"ofl:Staple\""},
        ReplacerCase{"gutter parameter defined and initialised",
                     "<qv:cap name=\"Bind\"><qv:replacer name=\"ParameterDef:JobBindAllDocumentsGutter\">exf:Gutter</qv:replacer></qv:cap>",
                     "<psf:ParameterDef name=\"exf:Gutter\">", "<psf:ParameterInit name=\"exf:Gutter\">", nullptr},
        ReplacerCase{"nested caps", "<qv:cap name=\"NUp\"><qv:cap name=\"NUp\"><qv:replacer name=\"Feature:PresentationDirection\">d:Dir</qv:replacer></qv:cap></qv:cap>",
                     "<psf:Feature name=\"d:Dir\">", "<psf:Feature name=\"d:Dir\">", nullptr},
        // Found in any case; the replacement keeps the letters the replacer gives.
        ReplacerCase{"any case", "<qv:replacer name=\"feature:jobholepunch\">x:Punch</qv:replacer>",
                     "<psf:feature name=\"x:Punch\">", "<psf:feature name=\"x:Punch\">", nullptr},
        ReplacerCase{"no colon", "<qv:replacer name=\"JobHolePunch\">x:Punch</qv:replacer>", nullptr, nullptr,
                     "syntax error in MapperDB, could not find ':' in replacer: JobHolePunch"},
        ReplacerCase{"colon first", "<qv:replacer name=\":JobHolePunch\">x:Punch</qv:replacer>", nullptr, nullptr,
                     "syntax error in MapperDB, could not find ':' in replacer: :JobHolePunch"},
        ReplacerCase{"nothing to replace", "<qv:replacer name=\"Feature:JobCollate\">x:C</qv:replacer>", nullptr, nullptr,
                     "Warning! Replacement from MapperDB not found in original mapper: <psf:Feature name=\"psk:JobCollate\""},
        ReplacerCase{"other elements ignored", "<qv:enumreplacer name=\"Options:JobHolePunch\"><qv:replacer name=\"Feature:JobHolePunch\">x:P</qv:replacer></qv:enumreplacer>",
                     nullptr, nullptr, nullptr}),
    testsupport::CaseName{});

TEST(PTDatabaseReplace, GoesOnBehindTheInsertedText)
{
    CString text = u"aAa";
    EXPECT_EQ(CPTDatabase::ReplaceNoCase(text, u"A", u"xa"), 3);
    EXPECT_EQ(text.Utf8(), "xaxaxa");
    EXPECT_EQ(CPTDatabase::ReplaceNoCase(text, u"", u"y"), 0);
}

TEST(PTDatabaseTemplates, ArePlaceholdersInTheDocumentedPlaces)
{
    CPTDatabase db;
    for (const CString& mapper : {db.GetCapabilitiesMapper(), db.GetTicketMapper()}) {
        XNode root;
        XParseInfo pi;
        ASSERT_NE(root.Load(mapper.GetString(), &pi), nullptr);
        EXPECT_FALSE(pi.error_occur);
        XNode* staple = nullptr;
        for (XNode* child : root.GetChildren()) {
            if (CString(child->GetAttrValue(u"name")) == CString(u"psk:JobStapleAllDocuments")) staple = child;
        }
        ASSERT_NE(staple, nullptr);
        XNode* option = staple->FindChild(u"psf:Option");
        ASSERT_NE(option, nullptr);
        EXPECT_EQ(CString(option->GetAttrValue(u"attrname")).Utf8(), "name");
        EXPECT_EQ(option->value.Left(7).Utf8(), "TStaple");
        EXPECT_EQ(option->GetChildCount(), 1);
    }
    EXPECT_EQ(db.GetCapabilitiesMapper().Find(u"<!-- read value from attribut of a tag -->") > 0, true);
}

TEST_F(PTDatabaseTest, SearchDataIsThePrintersDriverName)
{
    ASSERT_EQ(platform::spooler::AddDriver(platform::spooler::ExampleProfile(u"Office Laser Driver")), ERROR_SUCCESS);
    platform::spooler::PrinterSettings settings;
    settings.name = u"Office";
    settings.driver = u"Office Laser Driver";
    ASSERT_EQ(platform::spooler::AddPrinter(settings), ERROR_SUCCESS);
    CSearchData search;
    EXPECT_TRUE(search.GetSearchDataFromPrinter(u"Office"));
    EXPECT_EQ(search.m_strDriverName.Utf8(), "Office Laser Driver");
    EXPECT_FALSE(search.GetSearchDataFromPrinter(u"Nowhere"));
    EXPECT_TRUE(search.m_strDriverName.IsEmpty());
}

}  // namespace
