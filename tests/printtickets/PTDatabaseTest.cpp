// The mapping database: where its texts come from and in which order, which printerdef a driver gets,
// and how its replacers rewrite the two mapper templates.
#include "printtickets/PTDatabase.h"

#include <fstream>
#include <string>
#include <vector>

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

namespace {

constexpr const char* kWellKnown =
    "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\"/>";
constexpr const char* kPsf = "xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\"";
constexpr const char* kPsk = "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\"";

// A printer's ticket header against a printerdef with the driver's namespaces: the header the delta
// ticket gets, and the names the printerdef's replacers give.
struct NamespaceCase {
    const char* what;
    const char* printerDefNamespaces;  // attributes of the printerdef element
    const char* ticketNamespaces;      // attributes of the printer ticket's root besides psf and psk
    std::vector<std::string> declared;  // prefix=uri, each exactly once in the header (empty: no header)
    std::vector<std::string> names;     // feature names of the adjusted mapper
    friend void PrintTo(const NamespaceCase& c, std::ostream* os) { *os << c.what; }
};
class PTDatabaseNamespaces : public PTDatabaseTest, public ::testing::WithParamInterface<NamespaceCase> {};

TEST_P(PTDatabaseNamespaces, HeaderDeclaresEachPrefixOnceForTheNamesUsed)
{
    const NamespaceCase& c = GetParam();
    const std::string def = std::string("<qv:printerdef DriverName=\"Laser\" ") + c.printerDefNamespaces + ">" +
                            "<qv:replacer name=\"Feature:JobHolePunch\">ns0000:Punch</qv:replacer>"
                            "<qv:replacer name=\"Feature:JobStapleAllDocuments\">ns0001:Staple</qv:replacer>"
                            "</qv:printerdef>";
    CPTDatabase db;
    ASSERT_TRUE(db.AddCustomDB(Wide(WriteFile("custom.xml", def)), FALSE));
    CSearchData laser = Driver(u"Laser");
    ASSERT_TRUE(db.SelectPrinterDef(&laser));
    const std::string ticket = std::string("<?xml version=\"1.0\"?><psf:PrintTicket ") + kPsf + " " + kPsk + " " +
                               c.ticketNamespaces +
                               " version=\"1\"><psf:ParameterInit name=\"psk:JobCopiesAllDocuments\"><psf:Value>1"
                               "</psf:Value></psf:ParameterInit></psf:PrintTicket>";
    const std::string header = db.GetHeaderWithAdjustedNamespaces(Wide(ticket), Wide(kWellKnown)).Utf8();
    if (c.declared.empty()) {
        EXPECT_EQ(header, "");
    } else {
        EXPECT_EQ(header.rfind("<psf:PrintTicket ", 0), 0u) << header;
        EXPECT_EQ(header.back(), '>');
        EXPECT_EQ(header.find("ParameterInit"), std::string::npos);
        // The header closed is a document the reader takes, with each prefix declared once.
        XNode root;
        XParseInfo pi;
        ASSERT_NE(root.Load(Wide(header + "</psf:PrintTicket>").View(), &pi), nullptr) << header;
        for (int i = 0; i < root.GetAttrCount(); ++i) {
            const CString name = root.GetAttrAt(i)->name;
            EXPECT_EQ(header.find(name.Utf8() + "="), header.rfind(name.Utf8() + "=")) << name.Utf8() << " in " << header;
        }
        for (const std::string& d : c.declared) {
            const std::size_t eq = d.find('=');
            const LPCWSTR uri = root.GetAttrValue(Wide("xmlns:" + d.substr(0, eq)).GetString());
            ASSERT_NE(uri, nullptr) << d << " in " << header;
            EXPECT_EQ(CString(uri).Utf8(), d.substr(eq + 1)) << header;
        }
        EXPECT_NE(header.find("xmlns:xs=\"http://www.w3.org/2001/XMLSchema\""), std::string::npos) << header;
        EXPECT_NE(header.find("version=\"1\""), std::string::npos);
    }
    const std::string mapper = db.GetCapabilitiesMapper().Utf8();
    for (const std::string& name : c.names) {
        EXPECT_NE(mapper.find("<psf:Feature name=\"" + name + "\""), std::string::npos) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    PTDatabase, PTDatabaseNamespaces,
    ::testing::Values(
        NamespaceCase{"the same declarations", "xmlns:ns0000=\"urn:a\" xmlns:ns0001=\"urn:c\"",
                      "xmlns:ns0000=\"urn:a\" xmlns:ns0001=\"urn:c\"", {"ns0000=urn:a", "ns0001=urn:c"},
                      {"ns0000:Punch", "ns0001:Staple"}},
        NamespaceCase{"the driver's own prefix for the same namespace", "xmlns:ns0000=\"urn:a\"", "xmlns:drv=\"urn:a\"",
                      {"drv=urn:a"}, {"drv:Punch"}},
        // The printer's version of its own namespace wins; the prefix is declared once.
        NamespaceCase{"the same prefix for another namespace", "xmlns:ns0000=\"urn:a\"", "xmlns:ns0000=\"urn:b\"",
                      {"ns0000=urn:b"}, {"ns0000:Punch"}},
        // The prefix is taken by a well-known namespace: the driver's gets a prefix of its own.
        NamespaceCase{"the same prefix for a well known namespace", "xmlns:ns0000=\"urn:a\"",
                      "xmlns:ns0000=\"http://www.w3.org/2001/XMLSchema\"",
                      {"ns0000=http://www.w3.org/2001/XMLSchema", "ns0000_1=urn:a"}, {"ns0000_1:Punch"}},
        // Two namespaces of the printerdef are never folded into one of the printer's.
        NamespaceCase{"two driver namespaces and one of the printer", "xmlns:ns0000=\"urn:a\" xmlns:ns0001=\"urn:c\"",
                      "xmlns:drv=\"urn:c\"", {"drv=urn:c", "ns0000=urn:a"}, {"ns0000:Punch", "drv:Staple"}},
        NamespaceCase{"a printer without namespaces of its own", "xmlns:ns0000=\"urn:a\"", "", {"ns0000=urn:a"},
                      {"ns0000:Punch"}},
        // A well-known prefix bound elsewhere would change what the delta's keywords mean.
        NamespaceCase{"a well known prefix bound elsewhere", "xmlns:ns0000=\"urn:a\"", "xmlns:xsd=\"urn:other\"", {},
                      {"ns0000:Punch"}}),
    testsupport::CaseName{});

TEST_F(PTDatabaseTest, HeaderOnlyFromAPrintTicket)
{
    CPTDatabase db;
    EXPECT_EQ(db.GetHeaderWithAdjustedNamespaces(Wide("<psf:PrintCapabilities/>"), Wide(kWellKnown)).Utf8(), "");
    EXPECT_TRUE(Traced("header of printer XML does not contain PrintTicket node. header: psf:PrintCapabilities"));
    EXPECT_EQ(db.GetHeaderWithAdjustedNamespaces(Wide("<psf:PrintTicket"), Wide(kWellKnown)).Utf8(), "");
}

TEST(PTDatabaseNamespaceRename, OnlyWherePrefixStartsAName)
{
    XNode node;
    XParseInfo pi;
    ASSERT_NE(node.Load(u"<a v=\"ns0:X xns0:Y ns0:Z\">ns0:T<b w=\"ns00:U\">ns0:V</b></a>", &pi), nullptr);
    EXPECT_EQ(CPTDatabase::ReplaceInNodeRecursively(node, u"ns0", u"drv"), 4);
    EXPECT_EQ(CString(node.GetAttrValue(u"v")).Utf8(), "drv:X xns0:Y drv:Z");
    EXPECT_EQ(node.value.Utf8(), "drv:T");
    EXPECT_EQ(CString(node.GetChildAt(0)->GetAttrValue(u"w")).Utf8(), "ns00:U");
    EXPECT_EQ(node.GetChildAt(0)->value.Utf8(), "drv:V");
}

}  // namespace
