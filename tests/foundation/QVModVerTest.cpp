/*
 * Checks the record of client, preview and print ticket versions: how it is determined from the
 * running program and its loaded modules, shown as text, written to and read from XML, and carried
 * in an archive. Fake modules and file versions stand for an installation, and two fakes replace
 * the preview loader and the print ticket layer while counting how they are used. A record gets
 * its content either from the local machine or from a document, and the tests check that a
 * document's content is not mixed with local versions. Trace output is checked where the reader
 * reports what it found.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "classlib/Archive.h"
#include "classlib/MemFile.h"
#include "foundation/services/AppServices.h"
#include "foundation/services/PreviewLoader.h"
#include "foundation/config/QVModVer.h"
#include "platform/Module.h"
#include "platform/Resources.h"
#include "platform/Text.h"
#include "tests/foundation/TraceMessages.h"
#include "tests/support/CaseName.h"

namespace modules = platform::modules;

namespace {

// Turns the wide text into UTF-8 so that it compares with narrow literals, including the
// registered sign in the VMware name.
std::string Utf8(const CString& text) { return text.Utf8(); }

// The run-time core's preview loader: loads the named library itself and records what it was asked.
class RecordingPreview : public CPreviewLoader {
public:
    ~RecordingPreview() override
    {
        // Balances the LoadLibraryW in Load. The module therefore stays loaded as long as this
        // loader lives, whatever happens to the records that use it.
        if (m_module != nullptr) FreeLibrary(m_module);
    }
    HMODULE GetModule() const override { return m_module; }
    BOOL IsExtendedInterface() const override { return FALSE; }
    BOOL Load(LPCWSTR moduleName) override
    {
        // Recorded before the attempt, so a load that fails is counted as well.
        loads.emplace_back(moduleName);
        m_module = LoadLibraryW(moduleName);
        return m_module != nullptr ? TRUE : FALSE;
    }
    std::vector<std::u16string> loads;

private:
    HMODULE m_module = nullptr;
};

// The run-time core's preview loader, as the core hands it to the records it keeps.
struct PreviewCore {
    RecordingPreview preview;
};

// The print ticket layer's storage: the library's version as that layer reads it, and how often it
// was asked.
class FakePrintTicketStorage : public CPrintTicketStorageServices {
public:
    // The object installs itself as the print ticket service and its destructor removes it again,
    // so the service exists exactly as long as the object. A test that never creates one runs
    // without a print ticket layer.
    FakePrintTicketStorage() { SetPrintTicketStorageServices(this); }
    ~FakePrintTicketStorage() override { SetPrintTicketStorageServices(nullptr); }
    bool GetDLLFileVersion(DWORD& mostSignificant, DWORD& leastSignificant) override
    {
        ++reads;
        // Each DWORD packs two version parts, high word first: 0x00020005 gives 2 and 5,
        // 0x00000007 gives 0 and 7, which is shown as 2.5.0.7.
        mostSignificant = 0x00020005;
        leastSignificant = 0x00000007;
        return true;
    }
    int reads = 0;
};

std::u16string ExecutablePath()
{
    // The returned length leaves out the terminator, so the string is built from pointer and
    // length and carries no trailing zeros from the buffer.
    std::vector<char16_t> buffer(4096);
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    return std::u16string(buffer.data(), n);
}

// Gives the test program a fixed version and keeps track of fake modules, so that each test sees
// only the modules it offers and loads itself. Offering a module makes it loadable; loading it is
// a separate step, which matters because client modules are looked for among the loaded ones.
class ModVerTest : public testsupport::TraceMessageTest {
protected:
    void SetUp() override
    {
        TraceMessageTest::SetUp();
        modules::RegisterFileVersion(ExecutablePath(), modules::FileVersion{6, 1, 2, 3});
    }
    void TearDown() override
    {
        // Handles are freed before the fakes behind them are unregistered, and the base class is
        // torn down last, in the reverse order of SetUp.
        for (HMODULE module : m_loaded) FreeLibrary(module);
        for (const auto& name : m_fakes) modules::UnregisterFakeModule(name);
        TraceMessageTest::TearDown();
    }
    // Leaving out the version registers a module without version information, for which
    // GetFileVersionString gives an empty text. The name is remembered for TearDown.
    void Offer(const std::u16string& name, const std::u16string& path = {},
               std::optional<modules::FileVersion> version = std::nullopt)
    {
        modules::RegisterFakeModule(name, {}, path, version);
        m_fakes.push_back(name);
    }
    HMODULE Load(const std::u16string& name)
    {
        HMODULE module = LoadLibraryW(name.c_str());
        // A non-fatal check, because ASSERT cannot be used in a function that returns a value.
        // Only a module that did load is queued for freeing.
        EXPECT_NE(module, nullptr) << platform::N(name);
        if (module != nullptr) m_loaded.push_back(module);
        return module;
    }
    // The companions as an installation has them: the preview library, and the print ticket layer,
    // which knows its own library's version.
    void OfferCompanions()
    {
        Offer(u"vuvove.dll", u"/opt/orvalis/vuvove.dll", modules::FileVersion{4, 0, 0, 1});
        m_printTickets = std::make_unique<FakePrintTicketStorage>();
    }

    std::unique_ptr<FakePrintTicketStorage> m_printTickets;
    std::vector<std::u16string> m_fakes;
    std::vector<HMODULE> m_loaded;
};

struct TypeCase {
    const char* what;
    DWORD specifier;
    const char16_t* text;
    friend void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.what; }
};

// Needs no fixture state: the specifier is set by hand and only its conversion to text is checked.
class ClientTypeText : public ::testing::TestWithParam<TypeCase> {};

TEST_P(ClientTypeText, NamesTheBitsInTheirOrder)
{
    CQVModVer record;
    record.m_nClientSpecifier = GetParam().specifier;
    EXPECT_EQ(Utf8(record.GetClientTypeText()), platform::N(GetParam().text));
}

// The bits are 0x01 TCP/IP, 0x02 service, 0x04 general remote, 0x08 ICA, 0x10 RDP and 0x20 VMware.
// The general bit shows as RDP/ICA only when no specific remote bit is set, so 0x04 gives
// "RDP/ICA" but 0x14 gives "RDP". Service follows in parentheses after other names and stands bare
// when alone. Unknown bits such as 0x40 add nothing.
INSTANTIATE_TEST_SUITE_P(
    ModVer, ClientTypeText,
    ::testing::Values(TypeCase{"RDP with the general bit", 0x14, u"RDP"}, TypeCase{"general remote bit alone", 0x04, u"RDP/ICA"},
                      TypeCase{"ICA with the general bit", 0x0C, u"ICA"},
                      TypeCase{"general remote bit as service", 0x06, u"RDP/ICA (Service)"},
                      TypeCase{"TCP/IP service", 0x03, u"TCP/IP (Service)"}, TypeCase{"service alone", 0x02, u"Service"},
                      TypeCase{"VMware with general bit", 0x24, u"VMware\u00AE"},
                      TypeCase{"everything", 0x3F, u"TCP/IP, ICA, RDP, VMware\u00AE (Service)"},
                      TypeCase{"unknown bits only", 0x40, u""}),
    testsupport::CaseName());

// With no client module loaded, the record falls back to TCP/IP plus service, 1 | 2 = 3.
TEST_F(ModVerTest, FreshRecordWithoutClientModulesIsATcpIpService)
{
    CQVModVer record;
    EXPECT_EQ(Utf8(record.GetClientTypeText()), "TCP/IP (Service)");
    EXPECT_EQ(record.m_nClientSpecifier, QV_SPEC_TCPIP | QV_SPEC_SERVICE);
}

// File names are matched without regard to case and from their start: "qvclnvm.DLL" counts, while
// "NotQVClnRDP.dll" adds no RDP bit although it contains the name.
TEST_F(ModVerTest, LoadedClientModulesAddTheirBits)
{
    Offer(u"QVClnICA.dll", u"/opt/orvalis/QVClnICA.dll");
    Offer(u"qvclnvm.DLL");
    Offer(u"NotQVClnRDP.dll");
    Load(u"QVClnICA.dll");
    Load(u"qvclnvm.DLL");
    Load(u"NotQVClnRDP.dll");

    // Once client modules are found, a fresh record does not take the TCP/IP service fallback.
    CQVModVer fresh;
    EXPECT_EQ(Utf8(fresh.GetClientTypeText()), "ICA, VMware\u00AE");

    // Called directly, the scan adds to the bits already there and clears none: 0x01 becomes 0x01
    // | 0x08 | 0x20 = 0x29.
    CQVModVer record;
    record.m_nClientSpecifier = QV_SPEC_TCPIP;
    record.DetermineClientSpecifierByLoadedModuleNames();
    EXPECT_EQ(record.m_nClientSpecifier, QV_SPEC_TCPIP | QV_SPEC_ICA | QV_SPEC_VMWARE);
}

// The first text asked for triggers the determination and the later ones reuse it, which is why
// three getters lead to a single read of the print ticket version and a single load of the
// preview.
TEST_F(ModVerTest, LocalVersionsComeFromTheProgramAndItsCompanions)
{
    OfferCompanions();
    PreviewCore core;
    CQVModVer record;
    record.SetPreviewLoader(&core.preview);
    EXPECT_EQ(Utf8(record.GetClientVersionText()), "Orvalis Client for TCP/IP (Service) 6.1.2.3");
    EXPECT_EQ(Utf8(record.GetModuleVersionsText()), "VUVove.dll 4.0.0.1");
    EXPECT_EQ(Utf8(record.GetPrintTicketDllText()), "QVPrintTicket.dll 2.5.0.7") << "as the print ticket layer reads it";
    EXPECT_EQ(m_printTickets->reads, 1);
    EXPECT_TRUE(record.m_bDetermined);
    EXPECT_EQ(record.m_nClientKind, QV_CLIENT_WINDOWS);
    // The XPS label is filled in although no XPS version was found. The module text goes by the
    // version, so it names only VUVove.dll.
    EXPECT_EQ(Utf8(record.m_strXPSPreviewLabel), "VUVoveXPS.dll ");
    // The preview stays loaded for the job service.
    EXPECT_EQ(core.preview.loads, std::vector<std::u16string>{u"vuvove.dll"});
    EXPECT_NE(core.preview.GetModule(), nullptr);

    // A second record on the same loader finds the preview already loaded and takes the version
    // from that module, so the count of loads stays at 1.
    CQVModVer second;
    second.SetPreviewLoader(&core.preview);
    second.DetermineLocalVersions();
    EXPECT_EQ(core.preview.loads.size(), 1u);
    EXPECT_EQ(Utf8(second.m_strPreviewVersion), "4.0.0.1");
}

// Nothing is offered here, so the preview load fails and there is no print ticket service. The
// record still counts as usable: the program's own version and the fallback specifier 3 are
// written, and the elements for the empty versions are left out.
TEST_F(ModVerTest, MissingCompanionsLeaveTheirVersionsEmpty)
{
    PreviewCore core;
    CQVModVer record;
    record.SetPreviewLoader(&core.preview);
    EXPECT_EQ(Utf8(record.GetModuleVersionsText()), "");
    EXPECT_EQ(Utf8(record.GetPrintTicketDllText()), "");
    EXPECT_EQ(Utf8(record.m_strClientVersion), "6.1.2.3");
    EXPECT_EQ(Utf8(record.SaveToXML()),
              "\r\n<ClientInfo>\r\n  <VerClient32>6.1.2.3</VerClient32>\r\n  <ClientSpecifier>3</ClientSpecifier>\r\n"
              "</ClientInfo>");
}

// The text shows each part as a full 16-bit number, so 0x105 and 0x1234 read 261 and 4660.
TEST_F(ModVerTest, FileVersionTextAndPackedVersion)
{
    Offer(u"QVVersioned.dll", u"/opt/orvalis/QVVersioned.dll", modules::FileVersion{0x105, 0x1234, 6, 7});
    Offer(u"QVPlain.dll", u"/opt/orvalis/QVPlain.dll");
    // Set to 1 before each call so that a 0 afterwards proves the function cleared it, both for a
    // module without a version and for a null module.
    DWORD packed = 1;
    EXPECT_EQ(Utf8(CQVModVer::GetFileVersionString(Load(u"QVVersioned.dll"), &packed)), "261.4660.6.7");
    // The packed form keeps only the low bytes of the first two parts: 0x105 << 24 loses its top
    // bit and 0x1234 is cut to 0x34, giving 0x05340006. The fourth part, 7, is not in it.
    EXPECT_EQ(packed, (0x105u << 24) | (0x34u << 16) | 6u);
    packed = 1;
    EXPECT_EQ(Utf8(CQVModVer::GetFileVersionString(Load(u"QVPlain.dll"), &packed)), "");
    EXPECT_EQ(packed, 0u);
    packed = 1;
    EXPECT_EQ(Utf8(CQVModVer::GetFileVersionString(nullptr, &packed)), "");
    EXPECT_EQ(packed, 0u);
}

TEST_F(ModVerTest, SavedDocumentHoldsOnlyWhatIsKnownInItsOrder)
{
    CQVModVer record;
    record.m_bDetermined = true;
    record.m_strClientVersion = u"1.2.3.4";
    record.m_nClientSpecifier = 0x13;
    EXPECT_EQ(Utf8(record.SaveToXML()),
              "\r\n<ClientInfo>\r\n  <VerClient32>1.2.3.4</VerClient32>\r\n  <ClientSpecifier>19</ClientSpecifier>\r\n"
              "</ClientInfo>");

    // The specifier stands between the preview and the XPS version, and is written in decimal, so
    // 0x13 appears as 19. Markup characters in a version are escaped on writing and restored on
    // reading, as the record read back below shows.
    record.m_strPreviewVersion = u"4.0.0.1";
    record.m_strXPSPreviewVersion = u"1.0.0.0";
    record.m_strPrintTicketVersion = u"2.5<&>";
    EXPECT_EQ(Utf8(record.SaveToXML()),
              "\r\n<ClientInfo>\r\n  <VerClient32>1.2.3.4</VerClient32>\r\n  <VerVUVove>4.0.0.1</VerVUVove>\r\n"
              "  <ClientSpecifier>19</ClientSpecifier>\r\n  <VerVUVoveXPS>1.0.0.0</VerVUVoveXPS>\r\n"
              "  <VerPrintTicketDLL>2.5&lt;&amp;&gt;</VerPrintTicketDLL>\r\n</ClientInfo>");

    CQVModVer read;
    ASSERT_TRUE(read.LoadFromXMLText(record.SaveToXML()));
    EXPECT_EQ(Utf8(read.m_strPrintTicketVersion), "2.5<&>");
    EXPECT_EQ(read.m_nClientSpecifier, 0x13u);
}

// One document and the record expected after reading it. When loads is false, the other fields
// describe the emptied record.
struct DocumentCase {
    const char* what;
    const char16_t* text;
    bool loads;
    int kind;
    const char* client;
    const char* preview;
    const char* previewLabel;
    DWORD specifier;
    const char* xps;
    const char* ticket;
    friend void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.what; }
};

class ClientInfoDocument : public testsupport::TraceMessageTest, public ::testing::WithParamInterface<DocumentCase> {};

TEST_P(ClientInfoDocument, ReadsTheChildrenByName)
{
    const DocumentCase& c = GetParam();
    // The record starts with stale content, so a field the document does not name must come out
    // empty or 0 instead of "old" or 0x3F. A failed load clears these too and takes back
    // m_bDetermined.
    CQVModVer record;
    record.m_nClientKind = QV_CLIENT_CE;
    record.m_strClientVersion = u"old";
    record.m_strPreviewVersion = u"old";
    record.m_strPrintTicketVersion = u"old";
    record.m_nClientSpecifier = 0x3F;
    record.m_bDetermined = true;

    EXPECT_EQ(record.LoadFromXMLText(c.text), c.loads);
    EXPECT_EQ(record.m_bDetermined, c.loads);
    EXPECT_EQ(record.m_nClientKind, c.kind);
    EXPECT_EQ(Utf8(record.m_strClientVersion), c.client);
    EXPECT_EQ(Utf8(record.m_strPreviewVersion), c.preview);
    EXPECT_EQ(Utf8(record.m_strPreviewLabel), c.previewLabel);
    EXPECT_EQ(record.m_nClientSpecifier, c.specifier);
    EXPECT_EQ(Utf8(record.m_strXPSPreviewVersion), c.xps);
    EXPECT_EQ(Utf8(record.m_strPrintTicketVersion), c.ticket);
}

// Precedence goes by element and not by position: the JAVA version beats VerClient32 even when it
// comes first, and VerVUVove beats VerVUVove95. The specifier is read as a decimal number after
// leading blanks, up to the first other character, so " 12abc" gives 12. A document without its
// closing root tag fails as a whole, although its version element is complete.
INSTANTIATE_TEST_SUITE_P(
    ModVer, ClientInfoDocument,
    ::testing::Values(
        DocumentCase{"service document",
                     u"<ClientInfo><VerClient32>6.1.2.3</VerClient32><VerVUVove>4.0.0.1</VerVUVove>"
                     u"<ClientSpecifier>3</ClientSpecifier><VerVUVoveXPS>1.0.0.0</VerVUVoveXPS>"
                     u"<VerPrintTicketDLL>2.5.0.7</VerPrintTicketDLL></ClientInfo>",
                     true, QV_CLIENT_WINDOWS, "6.1.2.3", "4.0.0.1", "VUVove.dll ", 3, "1.0.0.0", "2.5.0.7"},
        DocumentCase{"JAVA version wins in any order",
                     u"<ClientInfo><VerClientJAVA>1.8</VerClientJAVA><VerClient32>6.0</VerClient32></ClientInfo>", true,
                     QV_CLIENT_JAVA, "1.8", "", "", 0, "", ""},
        DocumentCase{"older preview only", u"<ClientInfo><VerVUVove95>3.1</VerVUVove95></ClientInfo>", true, QV_CLIENT_CE,
                     "", "3.1", "VUVove95.dll ", 0, "", ""},
        DocumentCase{"newer preview wins",
                     u"<ClientInfo><VerVUVove95>3.1</VerVUVove95><VerVUVove>4.2</VerVUVove></ClientInfo>", true,
                     QV_CLIENT_CE, "", "4.2", "VUVove.dll ", 0, "", ""},
        DocumentCase{"specifier with trailing text", u"<ClientInfo><ClientSpecifier> 12abc</ClientSpecifier></ClientInfo>",
                     true, QV_CLIENT_CE, "", "", "", 12, "", ""},
        DocumentCase{"written document with line breaks",
                     u"\r\n<ClientInfo>\r\n  <VerClient32>6.1.2.3</VerClient32>\r\n  <ClientSpecifier>19</ClientSpecifier>\r\n"
                     u"</ClientInfo>",
                     true, QV_CLIENT_WINDOWS, "6.1.2.3", "", "", 19, "", ""},
        DocumentCase{"another element", u"<Other><VerClient32>6.1.2.3</VerClient32></Other>", false, QV_CLIENT_CE, "", "",
                     "", 0, "", ""},
        DocumentCase{"cut short", u"<ClientInfo><VerClient32>6.1.2.3</VerClient32>", false, QV_CLIENT_CE, "", "", "", 0,
                     "", ""},
        DocumentCase{"no XML", u"6.1.2.3", false, QV_CLIENT_CE, "", "", "", 0, "", ""},
        DocumentCase{"empty text", u"", false, QV_CLIENT_CE, "", "", "", 0, "", ""}),
    testsupport::CaseName());

// The root element's name is case-sensitive, so "clientinfo" is refused and traced as an error,
// while the values of an accepted document are traced as information.
TEST_F(ModVerTest, WrongNodeIsReportedAndInformationIsTraced)
{
    CQVModVer record;
    EXPECT_FALSE(record.LoadFromXMLText(u"<clientinfo/>"));
    EXPECT_EQ(TagOf("wrong node supplied"), "_ERR_");
    // The number stops at the x, so "0x10" is read as 0. The trace shows the raw text beside the
    // converted value, and both client versions are traced although only one can be kept.
    EXPECT_TRUE(record.LoadFromXMLText(u"<ClientInfo><VerClient32>6.1</VerClient32><ClientSpecifier>0x10</ClientSpecifier>"
                                       u"<VerClientJAVA>1.8</VerClientJAVA></ClientInfo>"));
    EXPECT_EQ(TagOf("info says Win32 version: 6.1"), "_INF_");
    EXPECT_EQ(TagOf("info says client specifier: 0x10 (= 0)"), "_INF_");
    EXPECT_EQ(TagOf("info says JAVA version: 1.8"), "_INF_");
}

// Local companions are on offer, with other versions, but a loaded record must not consult them.
// Specifier 9 is 1 | 8, TCP/IP and ICA without service. The print ticket text stays empty because
// the document has no such element, and the preview loader is never called.
TEST_F(ModVerTest, RecordReadFromTheServiceShowsTheServicesVersions)
{
    OfferCompanions();
    PreviewCore core;
    CQVModVer record;
    record.SetPreviewLoader(&core.preview);
    ASSERT_TRUE(record.LoadFromXMLText(
        u"<ClientInfo><VerClient32>9.8.7.6</VerClient32><VerVUVove>5.0.0.0</VerVUVove><ClientSpecifier>9</ClientSpecifier>"
        u"<VerVUVoveXPS>1.1.1.1</VerVUVoveXPS></ClientInfo>"));
    EXPECT_EQ(Utf8(record.GetClientVersionText()), "Orvalis Client for TCP/IP, ICA 9.8.7.6");
    EXPECT_EQ(Utf8(record.GetModuleVersionsText()), "VUVove.dll 5.0.0.0, VUVoveXPS.dll 1.1.1.1");
    EXPECT_EQ(Utf8(record.GetPrintTicketDllText()), "");
    EXPECT_TRUE(core.preview.loads.empty());
}

TEST_F(ModVerTest, LabelsAndProductNamesComeFromTheStringTable)
{
    // Registered strings replace the built-in wording. The preview label carries its own trailing
    // blank, since label and version are joined without one.
    platform::resources::RegisterStringTable(nullptr, {{58, u"Vorschau "}, {57685, u"Client"}, {68, u"f\u00FCr"}, {67, u"TCP"}});
    CQVModVer record;
    ASSERT_TRUE(record.LoadFromXMLText(u"<ClientInfo><VerClient32>1</VerClient32><VerVUVove>2</VerVUVove>"
                                       u"<ClientSpecifier>1</ClientSpecifier></ClientInfo>"));
    EXPECT_EQ(Utf8(record.GetClientVersionText()), "Client f\u00FCr TCP 1");
    EXPECT_EQ(Utf8(record.GetModuleVersionsText()), "Vorschau 2");
    platform::resources::UnregisterStringTable(nullptr);
    // A client kind outside the known ones gives an empty text, even though the record still holds
    // a version.
    record.m_nClientKind = 7;
    EXPECT_EQ(Utf8(record.GetClientVersionText()), "");
}

// One record through the class's own reading operator.
std::unique_ptr<CQVModVer> ReadRecord(CFile& file)
{
    // The reading operator creates the record and hands back a bare pointer; the unique_ptr takes
    // over its ownership.
    CArchive in(&file, CArchive::load);
    CQVModVer* read = nullptr;
    in >> read;
    return std::unique_ptr<CQVModVer>(read);
}

// The archive form is the class record and one wide text; an empty text reads as a reset record.
TEST_F(ModVerTest, VersionTextsWithNulCharactersWriteBackWhole)
{
    // A peer's document may hold any characters in its texts; what was read is what is written.
    const std::u16string version(u"1.0\0.7", 6);
    // The version was built with an explicit length of 6, because a plain literal would end at its
    // embedded zero. The comparisons use the whole string for the same reason; a comparison up to
    // the first zero would miss a lost ".7".
    const CString document(u"<ClientInfo><VerClient32>" + version + u"</VerClient32><VerPrintTicketDLL>" + version +
                           u"</VerPrintTicketDLL></ClientInfo>");
    CQVModVer record;
    ASSERT_TRUE(record.LoadFromXMLText(document));
    ASSERT_EQ(record.m_strPrintTicketVersion.Str(), version);
    CQVModVer again;
    ASSERT_TRUE(again.LoadFromXMLText(record.SaveToXML()));
    EXPECT_EQ(again.m_strClientVersion.Str(), version);
    EXPECT_EQ(again.m_strPrintTicketVersion.Str(), version);
}

TEST_F(ModVerTest, ArchiveCarriesTheDocumentAsOneText)
{
    CQVModVer record;
    record.m_bDetermined = true;
    record.m_strClientVersion = u"6.1.2.3";
    record.m_strPreviewVersion = u"4.0.0.1";
    record.m_nClientSpecifier = 3;
    CMemFile file;
    {
        CArchive out(&file, CArchive::store);
        out.WriteObject(&record);
        // The archive is closed before the file is rewound, so that everything buffered has
        // reached the file when reading starts.
        out.Close();
    }
    file.SeekToBegin();
    const auto read = ReadRecord(file);
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(read->m_bDetermined);
    EXPECT_EQ(Utf8(read->m_strClientVersion), "6.1.2.3");
    EXPECT_EQ(Utf8(read->m_strPreviewVersion), "4.0.0.1");
    EXPECT_EQ(read->m_nClientSpecifier, 3u);
    // The kind was never set on the saved record. It comes from the VerClient32 element on
    // reading.
    EXPECT_EQ(read->m_nClientKind, QV_CLIENT_WINDOWS);

    // New class tag, schema 8, the name, then a wide text of no characters.
    std::vector<BYTE> bytes = {0xFF, 0xFF, 0x08, 0x00, 0x09, 0x00};
    // The name's nine letters match the 0x0009 in the header, stored low byte first.
    for (char c : std::string("CQVModVer")) bytes.push_back(static_cast<BYTE>(c));
    // The first three bytes mark a wide text and the fourth is its length. Length 0 makes the
    // record come back undetermined, but an object is still created.
    for (BYTE b : {0xFF, 0xFE, 0xFF, 0x00}) bytes.push_back(b);
    CMemFile empty(bytes.data(), static_cast<UINT>(bytes.size()));
    const auto reset = ReadRecord(empty);
    ASSERT_NE(reset, nullptr);
    EXPECT_FALSE(reset->m_bDetermined);
    EXPECT_TRUE(reset->m_strClientVersion.IsEmpty());
}

}  // namespace
