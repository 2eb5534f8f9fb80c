// The configuration archive against a real printer list: the byte form of a small configuration,
// round trips of values, printers and module versions, older schemas, and archives that are cut or
// carry a bad record, which must leave the running list and its registry form as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "classlib/Archive.h"
#include "classlib/MemFile.h"
#include "foundation/config/Config.h"
#include "foundation/config/QVModVer.h"
#include "printers/PrinterList.h"
#include "tests/printers/PrinterTestSupport.h"
#include "tests/support/CaseName.h"

namespace printertest {
namespace {

using Ids = std::map<std::u16string, int>;

// Every value of the client key with its bytes, to see that a refused archive wrote nothing.
std::vector<std::pair<std::u16string, Bytes>> ClientKeyValues()
{
    // The values keep the order in which ValueNames lists them, and a name whose value can't be
    // read counts as having empty data. Two snapshots are therefore equal only if the names, their
    // order and their bytes are all equal; the registry type isn't part of the comparison.
    std::vector<std::pair<std::u16string, Bytes>> values;
    for (const std::u16string& name : ValueNames()) values.emplace_back(name, GetRaw(name).value_or(RawValue{}).data);
    return values;
}

// A configuration whose every archived value differs from its default.
void FillConfiguration(CConfiguration& config)
{
    config.m_bAdminOnly = 1;
    // Four different bytes make the byte order visible: the stored word must read 44 33 22 11.
    config.m_nBandwidth = 0x11223344;
    config.m_nBillingID = 7;
    config.m_nPacketSize = 8192;
    config.m_nPort = 5001;
    config.m_nStartDelay = 3;
    config.m_nTrashInterval = 9;
    config.m_nDefaultState = 0;
    config.m_nUseWDefault = 0;
    config.m_strSelectedPrinter = u"Lab";
    config.m_nReserved = 0x55;
    // The list is emptied first so that it holds exactly these three texts, in this order,
    // whatever the constructor put there. The offsets in the byte table count on their lengths.
    config.m_PrinterClasses.RemoveAll();
    config.m_PrinterClasses.AddTail(u"PCL5");
    config.m_PrinterClasses.AddTail(u"PS");
    config.m_PrinterClasses.AddTail(u"TXT");
    config.m_ConnInfo.m_nConnMode = 1;
    config.m_ConnInfo.m_Info.m_strConnServer = u"conn.example";
    config.m_ConnInfo.m_Info.m_nConnPort = 4101;
    config.m_ConnInfo.m_Info.m_nConnAuthKey = 0xC0FFEE;
    config.m_ConnInfo.m_Info.m_nConnUID = 42;
    config.m_ConnInfo.m_Info.m_nConnWait = 60;
    config.m_ConnInfo.m_Info.m_nConnKeepAlive = 30;
    config.m_nSendProperties = 0;
    config.m_strCertName = u"client-cert";
    config.m_strReserved = u"reserved";
    config.m_nCertStore = 2;
}

// Stores the configuration as an object, so the bytes begin with its class record, which holds the
// schema number and the class name, and not with the first field. The older-schema tests rely on
// this when they change byte 2.
Bytes StoreConfiguration(const CConfiguration& config)
{
    return StoreBytes([&](CArchive& ar) {
        ar.m_pDocument = TestCore::Current() != nullptr ? TestCore::Current()->GetConfig() : nullptr;
        ar.WriteObject(&config);
    });
}

// The configuration read from the bytes; a read that throws leaves null.
std::unique_ptr<CConfiguration> LoadConfiguration(const Bytes& bytes)
{
    std::unique_ptr<CConfiguration> result;
    LoadBytes(bytes, [&](CArchive& ar) {
        try {
            // The document must be set before the object is read: the older-schema tests expect
            // values missing from the bytes to come from the running configuration, which is
            // handed over here. Without a current core it is null.
            ar.m_pDocument = TestCore::Current() != nullptr ? TestCore::Current()->GetConfig() : nullptr;
            CConfiguration* read = nullptr;
            ar >> read;
            // Reached only when the whole object was read, so a throw at any earlier point leaves
            // the result null. From here the caller owns the object, including printers it holds
            // that haven't been applied.
            result.reset(read);
        } catch (const CException&) {
            // The exception ends here and the archive is aborted, so a damaged input shows up to
            // the caller as a null result and not as an exception.
            ar.Abort();
        }
    });
    return result;
}

// Copies the class texts into a vector in list order, so that one comparison checks count, order
// and content. GetNext returns the current text and moves pos on, which is why the loop header has
// no step.
std::vector<std::u16string> Classes(const CConfiguration& config)
{
    std::vector<std::u16string> names;
    for (POSITION pos = config.m_PrinterClasses.GetHeadPosition(); pos != nullptr;)
        names.push_back(config.m_PrinterClasses.GetNext(pos).Str());
    return names;
}

// Cuts out a range without ever reading past the end: a start at or beyond the end gives nothing,
// and a count that is too large is shortened. From 10 bytes, a start of 8 with a count of 4 gives
// 2 bytes. A layout that turns out too short thus fails the comparison and doesn't read out of
// range.
Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t count)
{
    if (from >= bytes.size()) return {};
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), from + count)));
}

// Returns the position of the first match at or after the start, or the size of the bytes if there
// is none. A caller that cuts at the result must know that a missing pattern leaves the bytes at
// full length.
std::size_t Find(const Bytes& bytes, const Bytes& what, std::size_t from = 0)
{
    auto at = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(std::min(from, bytes.size())), bytes.end(),
                          what.begin(), what.end());
    return at == bytes.end() ? bytes.size() : static_cast<std::size_t>(at - bytes.begin());
}

// The class record that starts the connection settings.
Bytes ConnInfoClassRecord() { return Concat({{0xFF, 0xFF, 0x08, 0x00, 0x0B, 0x00}, Ascii("CQVConnInfo")}); }

// ---- Byte form of a small fixed configuration, without printers.

struct ByteCase {
    const char* what;
    std::size_t offset;
    Bytes expected;
    // Failure messages then name the case by its text and don't dump the members.
    friend void PrintTo(const ByteCase& c, std::ostream* os) { *os << c.what; }
};

// Runs each layout case with a core but without a printer list, so the printer count is 0 and no
// records of variable length stand between the fixed fields.
class ConfigArchiveBytes : public testsupport::StateDirTest, public ::testing::WithParamInterface<ByteCase> {
protected:
    void SetUp() override { m_core = std::make_unique<TestCore>(); }
    void TearDown() override { m_core.reset(); }
    std::unique_ptr<TestCore> m_core;
};

// Items 1 to 15 are 32-bit words after the 20 bytes of the class record.
constexpr std::size_t Item(int number) { return 20 + 4 * static_cast<std::size_t>(number - 1); }

TEST_P(ConfigArchiveBytes, FieldStandsWhereTheLayoutPutsIt)
{
    CConfiguration config;
    FillConfiguration(config);
    // Without module versions the archive holds just two zero bytes in their place. Their texts
    // depend on the installation and would shift the tail, whose offset has to be fixed.
    config.m_pModVer.reset();
    const Bytes bytes = StoreConfiguration(config);
    EXPECT_EQ(Slice(bytes, GetParam().offset, GetParam().expected.size()), GetParam().expected);
}

// Behind Item(16) the offsets are sums of lengths. A short text takes 4 bytes plus 2 for each
// character, so "Lab" takes 10 and the reserved number stands at +10. The class count at +14 takes
// 4 bytes and the three texts 12, 8 and 10, which puts the connection settings at +48. Those take
// 17 bytes of class record, 4 of mode, 28 of server name and 20 for five numbers. A change to a
// text in FillConfiguration moves every offset behind it.
INSTANTIATE_TEST_SUITE_P(
    ConfigArchive, ConfigArchiveBytes,
    ::testing::Values(
        ByteCase{"class record", 0, Concat({{0xFF, 0xFF, 0x08, 0x00, 0x0E, 0x00}, Ascii("CConfiguration")})},
        ByteCase{"connect acknowledge flags always 0", Item(1), Le32(0)},
        ByteCase{"AdminOnly", Item(2), Le32(1)},
        ByteCase{"registry error", Item(3), Le32(0)},
        ByteCase{"Bandwidth least significant first", Item(4), {0x44, 0x33, 0x22, 0x11}},
        ByteCase{"BillingID", Item(5), Le32(7)},
        ByteCase{"PacketSize", Item(6), Le32(8192)},
        ByteCase{"printer count without a list", Item(7), Le32(0)},
        ByteCase{"external module count", Item(8), Le32(0)},
        ByteCase{"Port", Item(9), Le32(5001)},
        ByteCase{"StartDelay", Item(10), Le32(3)},
        ByteCase{"filler 0", Item(11), Le32(0)},
        ByteCase{"TrashInterval", Item(12), Le32(9)},
        ByteCase{"DefaultState", Item(13), Le32(0)},
        ByteCase{"UseWDefault", Item(14), Le32(0)},
        ByteCase{"filler 99", Item(15), Le32(99)},
        ByteCase{"SelectedPrinter", Item(16), ShortText(u"Lab")},
        ByteCase{"reserved number", Item(16) + 10, Le32(0x55)},
        ByteCase{"class count and texts", Item(16) + 14,
                 Concat({Le32(3), ShortText(u"PCL5"), ShortText(u"PS"), ShortText(u"TXT")})},
        ByteCase{"connection settings", Item(16) + 48,
                 Concat({ConnInfoClassRecord(), Le32(1), ShortText(u"conn.example"), Le32(4101), Le32(0xC0FFEE),
                         Le32(42), Le32(60), Le32(30)})},
        ByteCase{"null module versions then the tail", Item(16) + 48 + 17 + 4 + 28 + 20,
                 Concat({{0x00, 0x00}, Le32(0), ShortText(u"client-cert"), ShortText(u"reserved"), Le32(2),
                         ShortText(u"Not connected")})}),
    testsupport::CaseName());

// 300 characters don't fit the one-byte length, so that byte becomes 0xFF and a 16-bit length
// follows, least significant byte first: 300 is 0x012C, stored as 2C 01. The prefix is then 6
// bytes, and the text adds 2 for each character, 600 in all.
TEST(ConfigArchiveText, LongTextTakesTheSixteenBitLength)
{
    const Bytes bytes = StoreBytes([](CArchive& ar) { ar << CString(std::u16string(300, u'x')); });
    EXPECT_EQ(Slice(bytes, 0, 6), (Bytes{0xFF, 0xFE, 0xFF, 0xFF, 0x2C, 0x01}));
    EXPECT_EQ(bytes.size(), 6u + 600u);
}

// ---- Round trips and damaged archives against a running printer list.

class ConfigArchiveTest : public PrinterListTest {
protected:
    void SetUp() override
    {
        PrinterListTest::SetUp();
        AddPrinter(u"Office");
        AddPrinter(u"Lab", kOtherDriver);
        m_list = StartList();
        // The core gets a plain pointer while the fixture keeps ownership, so the pointer has to
        // be taken back before the list is destroyed, as TearDown does.
        Core().SetArchive(m_list.get());
        // The IDs don't follow the order in which the printers were added. The round trip and the
        // cut archives compare against exactly this map, so a different start stops the test here,
        // before its body runs.
        ASSERT_EQ(IdsByName(*m_list), (Ids{{u"Lab", 1}, {u"Office", 2}}));
    }
    void TearDown() override
    {
        Core().SetArchive(nullptr);
        // TearDown runs even if SetUp stopped early, so the list may be null. It is detached from
        // the core first, then stopped, then destroyed.
        if (m_list) m_list->StopAll(TRUE);
        m_list.reset();
        PrinterListTest::TearDown();
    }

    // Empties the running list through an archive of no records.
    void EmptyList()
    {
        // An assertion that fails inside the lambda or this helper leaves only that function; the
        // calling test goes on with its next statement.
        LoadBytes({}, [&](CArchive& ar) { ASSERT_TRUE(m_list->RestoreFromArchiveStream(0, ar)); });
        ASSERT_TRUE(IdsByName(*m_list).empty());
    }

    std::unique_ptr<CPrinterList> m_list;
};

TEST_F(ConfigArchiveTest, RoundTripKeepsValuesAndPrinters)
{
    CConfiguration written;
    FillConfiguration(written);
    const Bytes bytes = StoreConfiguration(written);
    // The list is emptied after the archive was written, so printers found in it later can only
    // have come from the archive.
    EmptyList();

    std::unique_ptr<CConfiguration> read = LoadConfiguration(bytes);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->m_nVersion, 8u);
    EXPECT_EQ(read->m_bAdminOnly, 1u);
    EXPECT_EQ(read->m_nBandwidth, 0x11223344u);
    EXPECT_EQ(read->m_nBillingID, 7u);
    EXPECT_EQ(read->m_nPacketSize, 8192u);
    EXPECT_EQ(read->m_nPort, 5001u);
    EXPECT_EQ(read->m_nStartDelay, 3u);
    EXPECT_EQ(read->m_nTrashInterval, 9u);
    EXPECT_EQ(read->m_nDefaultState, 0u);
    EXPECT_EQ(read->m_nUseWDefault, 0u);
    EXPECT_EQ(read->m_strSelectedPrinter.Str(), u"Lab");
    EXPECT_EQ(read->m_nReserved, 0x55u);
    EXPECT_EQ(Classes(*read), (std::vector<std::u16string>{u"PCL5", u"PS", u"TXT"}));
    EXPECT_EQ(read->m_ConnInfo.m_nConnMode, 1u);
    EXPECT_EQ(read->m_ConnInfo.m_Info.m_strConnServer.Str(), u"conn.example");
    EXPECT_EQ(read->m_ConnInfo.m_Info.m_nConnPort, 4101u);
    EXPECT_EQ(read->m_ConnInfo.m_Info.m_nConnAuthKey, 0xC0FFEEu);
    EXPECT_EQ(read->m_ConnInfo.m_Info.m_nConnUID, 42u);
    EXPECT_EQ(read->m_ConnInfo.m_Info.m_nConnWait, 60u);
    EXPECT_EQ(read->m_ConnInfo.m_Info.m_nConnKeepAlive, 30u);
    EXPECT_EQ(read->m_nSendProperties, 0u);
    EXPECT_EQ(read->m_strCertName.Str(), u"client-cert");
    EXPECT_EQ(read->m_strReserved.Str(), u"reserved");
    EXPECT_EQ(read->m_nCertStore, 2u);

    // The printers wait in the object until the whole archive was read.
    EXPECT_TRUE(IdsByName(*m_list).empty());
    ASSERT_TRUE(read->HasArchivedPrinters());
    EXPECT_TRUE(read->ApplyArchivedPrinters(Core().GetConfig()));
    EXPECT_EQ(IdsByName(*m_list), (Ids{{u"Lab", 1}, {u"Office", 2}}));
    // Applying uses up the waiting printers, so the object no longer reports any.
    EXPECT_FALSE(read->HasArchivedPrinters());
}

TEST_F(ConfigArchiveTest, ConfigurationInstanceTakesTheServicesModuleVersions)
{
    Core().m_bGUIMode = 1;
    CConfiguration written;
    const Bytes bytes = StoreConfiguration(written);
    // The expected versions are determined in the running process and not written down, so the
    // test holds for whatever versions are installed.
    CQVModVer local;
    local.DetermineLocalVersions();

    std::unique_ptr<CConfiguration> read = LoadConfiguration(bytes);
    ASSERT_NE(read, nullptr);
    ASSERT_NE(read->m_pModVer, nullptr);
    EXPECT_EQ(read->m_pModVer->m_strClientVersion.Str(), local.m_strClientVersion.Str());
    EXPECT_EQ(read->m_pModVer->m_nClientKind, local.m_nClientKind);
    EXPECT_EQ(read->m_pModVer->m_strPrintTicketVersion.Str(), local.m_strPrintTicketVersion.Str());
    Core().m_bGUIMode = 0;
}

TEST_F(ConfigArchiveTest, EmptyListWritesNoRecordAndEmptiesTheListWhenRead)
{
    EmptyList();
    CConfiguration written;
    const Bytes bytes = StoreConfiguration(written);
    EXPECT_EQ(Slice(bytes, Item(7), 4), Le32(0));

    AddPrinter(u"Third");
    m_list->StopAll(TRUE);
    m_list.reset();
    m_list = StartList();
    Core().SetArchive(m_list.get());
    // Without a printer in the list here, the last check would pass even if applying the archive
    // did nothing.
    ASSERT_FALSE(IdsByName(*m_list).empty());
    std::unique_ptr<CConfiguration> read = LoadConfiguration(bytes);
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(read->ApplyArchivedPrinters(Core().GetConfig()));
    EXPECT_TRUE(IdsByName(*m_list).empty());
}

// Older peers: schema 3 ends after the module versions; schema 1 has no connection settings either.
TEST_F(ConfigArchiveTest, SchemaThreeTakesTheRestFromTheRunningConfiguration)
{
    Config().m_strCertName = u"running-cert";
    Config().m_strReserved = u"running-reserved";
    Config().m_nCertStore = 5;
    CConfiguration written;
    FillConfiguration(written);
    written.m_strCertName.Empty();
    written.m_strReserved.Empty();
    written.m_strConnectionStatus.Empty();
    Bytes bytes = StoreConfiguration(written);
    // Byte 2 is the low byte of the schema number in the class record, after FF FF. Turning 8 into
    // 3 makes the reader expect the shorter form, so the bytes that schema lacks are also cut off
    // below.
    bytes[2] = 3;
    // SendProperties, two empty texts, CertStore and the empty status text.
    bytes.resize(bytes.size() - 20);

    std::unique_ptr<CConfiguration> read = LoadConfiguration(bytes);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->m_nVersion, 3u);
    EXPECT_EQ(read->m_nSendProperties, 0u);
    EXPECT_EQ(read->m_strCertName.Str(), u"running-cert");
    EXPECT_EQ(read->m_strReserved.Str(), u"running-reserved");
    EXPECT_EQ(read->m_nCertStore, 5u);
    EXPECT_TRUE(read->m_strConnectionStatus.IsEmpty());
    EXPECT_EQ(read->m_ConnInfo.m_Info.m_strConnServer.Str(), u"conn.example");
}

TEST_F(ConfigArchiveTest, SchemaOneTakesTheRunningConnectionSettings)
{
    Config().m_ConnInfo.m_Info.m_strConnServer = u"running.example";
    Config().m_ConnInfo.m_Info.m_nConnUID = 77;
    CConfiguration written;
    FillConfiguration(written);
    Bytes bytes = StoreConfiguration(written);
    bytes[2] = 1;
    // Everything from the connection settings on is removed, with the module versions and the
    // tail. The class texts just before the cut must still be read, which the last check confirms.
    bytes.resize(Find(bytes, ConnInfoClassRecord()));

    std::unique_ptr<CConfiguration> read = LoadConfiguration(bytes);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->m_nVersion, 1u);
    EXPECT_EQ(read->m_ConnInfo.m_Info.m_strConnServer.Str(), u"running.example");
    EXPECT_EQ(read->m_ConnInfo.m_Info.m_nConnUID, 77u);
    EXPECT_EQ(Classes(*read), (std::vector<std::u16string>{u"PCL5", u"PS", u"TXT"}));
}

// Tries every proper prefix, from no bytes at all to one byte short of the whole, so each field is
// cut at each of its bytes. The state is compared once after the loop, so a change left by any of
// the reads would show.
TEST_F(ConfigArchiveTest, EveryCutArchiveFailsAndChangesNothing)
{
    CConfiguration written;
    FillConfiguration(written);
    const Bytes bytes = StoreConfiguration(written);
    const auto stored = ClientKeyValues();
    // The revision also reveals a list that was changed and then put back, which the comparison of
    // names and IDs would miss.
    const DWORD revision = m_list->GetRevision();
    const DWORD runningPort = Config().m_nPort;

    for (std::size_t length = 0; length < bytes.size(); ++length) {
        const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_EQ(LoadConfiguration(cut), nullptr) << "cut at " << length;
    }
    EXPECT_EQ(IdsByName(*m_list), (Ids{{u"Lab", 1}, {u"Office", 2}}));
    EXPECT_EQ(ClientKeyValues(), stored);
    EXPECT_EQ(m_list->GetRevision(), revision);
    EXPECT_EQ(Config().m_nPort, runningPort);
}

struct DamageCase {
    const char* what;
    std::size_t offset;  // where the bytes are replaced
    Bytes replacement;
    friend void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.what; }
};

class ConfigArchiveDamage : public ConfigArchiveTest, public ::testing::WithParamInterface<DamageCase> {};

// Builds an archive with one printer record by hand, proves that it reads, and only then
// overwrites some bytes in place. The refusal can therefore come only from the damage and not from
// a mistake in building the archive.
TEST_P(ConfigArchiveDamage, ArchiveIsRefusedAndTheListStays)
{
    EmptyList();
    // One record of ID 1 under a list that is empty: a read that applied anything would show.
    CConfiguration written;
    Bytes bytes = StoreConfiguration(written);
    const Bytes record = Concat({PrinterClassRecord(), PrinterData(1, 1, u"PCL5", u"Lab")});
    // The record goes between the reserved number and the class count: with an empty
    // SelectedPrinter of 4 bytes and the number of 4, that is offset 88.
    Bytes damaged(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(Item(16) + 4 + 4));
    damaged.insert(damaged.end(), record.begin(), record.end());
    damaged.insert(damaged.end(), bytes.begin() + static_cast<std::ptrdiff_t>(Item(16) + 4 + 4), bytes.end());
    // The printer count follows the record inserted.
    std::copy_n(Le32(1).begin(), 4, damaged.begin() + static_cast<std::ptrdiff_t>(Item(7)));
    // Reading alone doesn't touch the list; the printer waits in the returned object, which is
    // dropped here unapplied. The list is therefore still empty for the last check.
    ASSERT_NE(LoadConfiguration(damaged), nullptr) << "the undamaged archive reads";

    // The replacement overwrites as many bytes as it has and moves nothing, so later fields keep
    // their offsets.
    std::copy(GetParam().replacement.begin(), GetParam().replacement.end(),
              damaged.begin() + static_cast<std::ptrdiff_t>(GetParam().offset));
    EXPECT_EQ(LoadConfiguration(damaged), nullptr);
    EXPECT_TRUE(IdsByName(*m_list).empty());
}

// Offsets into the archive above: the record's class record stands at Item(16) + 8 (an empty
// SelectedPrinter and the reserved number), its data 18 bytes later.
INSTANTIATE_TEST_SUITE_P(
    ConfigArchive, ConfigArchiveDamage,
    ::testing::Values(DamageCase{"printer ID 0", Item(16) + 8 + 18 + 4, Le32(0)},
                      DamageCase{"printer ID past the last", Item(16) + 8 + 18 + 4, Le32(0x7FFFFFFF)},
                      DamageCase{"more printers than accepted", Item(7), Le32(QV_MAX_ARCHIVE_PRINTERS + 1)},
                      DamageCase{"external module count beyond the limit", Item(8),
                                 Le32(QV_MAX_ARCHIVE_EXTERN_MODULES + 1)},
                      DamageCase{"unknown class in place of the record", Item(16) + 8 + 6, Ascii("CPrinterInfX")},
                      DamageCase{"class count beyond the limit", Item(16) + 8 + 18 + 50,
                                 Le32(QV_MAX_ARCHIVE_PRINTER_CLASSES + 1)}),
    testsupport::CaseName());

}  // namespace
}  // namespace printertest
