// The driver feature database in its resource library: found, version-checked, deciphered and
// uncompressed into text; every damaged database gives no text rather than a wrong one.
#include "printtickets/PTStorage.h"

#include <zlib.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/config/QVModVer.h"
#include "platform/Module.h"
#include "platform/Registry.h"
#include "platform/ResourceLibrary.h"
#include "platform/Text.h"
#include "printtickets/PrintTicket.h"
#include "tests/foundation/TraceFile.h"
#include "tests/printtickets/PTLibrarySupport.h"
#include "tests/support/CaseName.h"

namespace res = platform::resources;
using Bytes = std::vector<BYTE>;

namespace {

using testsupport::kPrintTicketAppPath;
// Little-endian bytes, lowest first: 0x00010000 becomes 00 00 01 00. The version resource, the
// flags word and the uncompressed length are all built with it.
Bytes U32(DWORD v) { return testsupport::U32Bytes(v); }
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// The first buffer is taken by value, so the caller's copy stays as it was and the lengthened one
// is returned.
Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Compressed as the format says, with zlib itself: the uncompressed length, then the stream.
Bytes Compressed(const Bytes& data, DWORD claimed = 0xFFFFFFFF)
{
    // compressBound gives the worst-case size, so compress cannot run out of room. It then sets
    // length to the bytes it really wrote, and the resize drops the unused tail.
    uLongf length = compressBound(static_cast<uLong>(data.size()));
    Bytes out(length);
    compress(out.data(), &length, data.data(), static_cast<uLong>(data.size()));
    out.resize(length);
    // The default 0xFFFFFFFF means "claim the true size", so that value itself cannot be claimed.
    // This is why the four-gigabyte case passes 0xFFFFFFF0 instead.
    return Cat(U32(claimed == 0xFFFFFFFF ? static_cast<DWORD>(data.size()) : claimed), out);
}

// Pads the data to whole cipher blocks and enciphers it in place. The routine is chosen by
// wordwise, which has to agree with the flags word the payload is installed under.
Bytes Enciphered(Bytes data, bool wordwise)
{
    // Rounds up to a multiple of 8 and fills with zeros: 13 bytes become (13 + 7) / 8 * 8 = 16,
    // while 16 stay 16. Encrypt refuses a length that is not whole blocks.
    data.resize((data.size() + 7) / 8 * 8, 0);
    CPTStorage storage;
    EXPECT_TRUE(storage.Encrypt(static_cast<DWORD>(data.size()), data.data(), data.data(), wordwise));
    return data;
}

// Holds a two-byte UTF-8 character, so a wrong conversion shows up in the comparison. The payload
// cases keep c_str() pointers into this string, so it has to stay alive and unchanged for the
// whole run.
const std::string kDatabase = "<qv:printerdef DriverName=\"Laser\">\xC3\xA9</qv:printerdef>";

// Each test writes a library into the state directory, points the App Paths entry at it and reads
// it through a new CPTStorage. Failures are told apart by the trace, which is why SetUp switches
// it on before anything is loaded.
class PTStorageTest : public testsupport::TraceFileTest {
protected:
    void SetUp() override { EnableTrace(0xF); }

    // Installs a library with these resources where the module finder looks first for it.
    std::string Install(const std::vector<res::LibraryResource>& resources, const std::string& name = "QVPrintTicket.dll",
                        std::optional<platform::modules::FileVersion> version = std::nullopt)
    {
        const std::string path = m_state.Path() + "/" + name;
        testsupport::InstallPrintTicketLibrary(path, resources, version);
        return path;
    }
    // Lays XML_DATA out as a four-byte flags word followed by the payload. In the cases below, 1
    // goes with a compressed payload, 2 with the byte-wise cipher and 4 with the word-wise one.
    // The high word of the version is the major number.
    std::string InstallDatabase(DWORD flags, const Bytes& payload, DWORD version = 0x00010000)
    {
        return Install({{u"XML", u"XML_VERSION", U32(version)}, {u"XML", u"XML_DATA", Cat(U32(flags), payload)}});
    }
    // A new storage object for each load keeps the state of one installation out of the next. The
    // text is returned as UTF-8 so that it compares directly with kDatabase.
    std::string Load()
    {
        CPTStorage storage;
        CString xml;
        storage.GetXMLFromDLL(xml);
        return xml.Utf8();
    }
    // Looks for the text as a substring of each line after its prefix. The trace grows during a
    // test, so a match may come from an earlier step unless the text is specific to the step
    // meant.
    bool Traced(const std::string& text) const
    {
        if (FileBytes().empty()) return false;
        for (const auto& line : Lines()) {
            if (AfterPrefix(line).find(text) != std::string::npos) return true;
        }
        return false;
    }
};

struct PayloadCase {
    const char* what;
    DWORD flags;
    // A function rather than ready bytes, so the payload is built while its test runs. Enciphered
    // uses CPTStorage and an EXPECT, which should report into a running test. The lambdas must
    // stay without captures to convert to this pointer.
    Bytes (*payload)();
    const char* text;    // the database text; empty: none
    const char* traced;  // a line that must be traced, or null
    friend void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.what; }
};
class PTStoragePayload : public PTStorageTest, public ::testing::WithParamInterface<PayloadCase> {};

// An empty expected text means the load must yield nothing. The trace line then shows that the
// load failed at the intended step and not at another one.
TEST_P(PTStoragePayload, GivesTheTextOrNone)
{
    InstallDatabase(GetParam().flags, GetParam().payload());
    EXPECT_EQ(Load(), GetParam().text);
    if (GetParam().traced != nullptr) {
        EXPECT_TRUE(Traced(GetParam().traced)) << GetParam().traced;
    }
}

INSTANTIATE_TEST_SUITE_P(
    PTStorage, PTStoragePayload,
    ::testing::Values(
        PayloadCase{"plain text", 0, [] { return Text(kDatabase); }, kDatabase.c_str(), "Print ticket XML loaded from DLL."},
        PayloadCase{"plain text with zero bytes at its end", 0, [] { return Cat(Text("<db/>"), Bytes(5, 0)); }, "<db/>",
                    nullptr},
        PayloadCase{"utf-16 behind its mark", 0, [] { return Bytes{0xFF, 0xFE, '<', 0, 'd', 0, '/', 0, '>', 0, 0, 0}; },
                    "<d/>", "data encoded in utf-16 detected!"},
        PayloadCase{"compressed", 1, [] { return Compressed(Text(kDatabase)); }, kDatabase.c_str(),
                    "XML successfuly uncompressed"},
        PayloadCase{"compressed and enciphered byte-wise", 3,
                    [] { return Enciphered(Compressed(Text(kDatabase)), false); }, kDatabase.c_str(), nullptr},
        PayloadCase{"compressed and enciphered word-wise", 5,
                    [] { return Enciphered(Compressed(Text(kDatabase)), true); }, kDatabase.c_str(), nullptr},
        PayloadCase{"enciphered but not in whole blocks", 2, [] { return Bytes(13, 0x41); }, "", "Decryption failed"},
        PayloadCase{"compressed with too short a length", 1, [] { return Compressed(Text(kDatabase), 4); }, "",
                    "Buffer error in uncompress"},
        PayloadCase{"compressed stream damaged", 1,
                    [] {
                        // Four length bytes and the two-byte zlib header come first, so index 6 is
                        // the first byte of the deflate data. The length and the header stay
                        // intact and the fault lies in the stream itself.
                        Bytes b = Compressed(Text(kDatabase));
                        b[6] ^= 0xFF;
                        return b;
                    },
                    "", "error in uncompress"},
        PayloadCase{"compressed claiming four gigabytes", 1, [] { return Compressed(Text(kDatabase), 0xFFFFFFF0); }, "",
                    "Could not allocate memory for decompression of XML"},
        PayloadCase{"compressed without its length", 1, [] { return Bytes{0x78}; }, "", "Input data error in uncompress"}),
    testsupport::CaseName{});

struct VersionCase {
    const char* what;
    Bytes version;
    bool used;
    const char* traced;
    friend void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.what; }
};
class PTStorageVersion : public PTStorageTest, public ::testing::WithParamInterface<VersionCase> {};

// The database itself is valid in each case, so an empty result can come only from the version
// check.
TEST_P(PTStorageVersion, DecidesWhetherTheDatabaseIsUsed)
{
    Install({{u"XML", u"XML_VERSION", GetParam().version}, {u"XML", u"XML_DATA", Cat(U32(0), Text("<db/>"))}});
    EXPECT_EQ(Load(), GetParam().used ? "<db/>" : "");
    if (GetParam().traced != nullptr) {
        EXPECT_TRUE(Traced(GetParam().traced)) << GetParam().traced;
    }
}

// The major number decides: 0x00010005 is 1.5 and is accepted, 0x00020000 is 2.0 and is refused. A
// resource that is not exactly four bytes long is refused by its size, whatever version its bytes
// would give.
INSTANTIATE_TEST_SUITE_P(
    PTStorage, PTStorageVersion,
    ::testing::Values(VersionCase{"version 1.5", U32(0x00010005), true, nullptr},
                      VersionCase{"version 0", U32(0), true, nullptr},
                      VersionCase{"version 2", U32(0x00020000), false,
                                  "Version of DLL is higher than expected. DLL not used."},
                      VersionCase{"three bytes", Bytes{5, 0, 1}, false, "version resource has wrong size: 3"},
                      VersionCase{"five bytes", Bytes{5, 0, 1, 0, 0}, false, "version resource has wrong size: 5"}),
    testsupport::CaseName{});

// Each Install replaces the library at the same path, so the steps build on one another. Error
// 1814 is the system's code for a resource name that was not found, and 126 the one for a module
// that was not found.
TEST_F(PTStorageTest, MissingResourcesAndLibraryGiveNoText)
{
    Install({{u"XML", u"XML_DATA", Cat(U32(0), Text("<db/>"))}});
    EXPECT_EQ(Load(), "");
    EXPECT_TRUE(Traced("Could not find version resource for DB. Error: 1814"));

    Install({{u"XML", u"XML_VERSION", U32(0x10000)}});
    EXPECT_EQ(Load(), "");
    EXPECT_TRUE(Traced("Could not find resource for DB. Error: 1814"));

    // Two bytes are fewer than the four-byte flags word, so there is no payload to read.
    Install({{u"XML", u"XML_VERSION", U32(0x10000)}, {u"XML", u"XML_DATA", Bytes{0, 0}}});
    EXPECT_EQ(Load(), "");

    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kPrintTicketAppPath);
    CPTStorage storage;
    // Starts out filled, to prove that a failed load empties the string instead of leaving the
    // caller's old text in it.
    CString xml = u"left over";
    storage.GetXMLFromDLL(xml);
    EXPECT_TRUE(xml.IsEmpty());
    EXPECT_TRUE(Traced("could not load 'QVPrintTicket.dll'. Error 126"));
    DWORD version = 0;
    // A failed read also overwrites the output: version goes in as 0 and comes back as 0xFFFFFFFF.
    EXPECT_FALSE(storage.GetDLLVersion(version));
    EXPECT_EQ(version, 0xFFFFFFFFu);
}

TEST_F(PTStorageTest, EveryDamagedOrCutDatabaseGivesItsTextOrNone)
{
    // Flags 5 combine compression (1) with the word-wise cipher (4), so the loops below run
    // through deciphering, the length check and zlib's own checks.
    const Bytes good = Cat(U32(5), Enciphered(Compressed(Text(kDatabase)), true));
    for (std::size_t at = 0; at < good.size(); ++at) {
        Bytes bad = good;
        // XOR with a value other than zero changes the byte whatever it was. On the first flags
        // byte it turns 5 into 0x21, which drops the cipher bit and keeps the compression bit.
        bad[at] ^= 0x24;
        Install({{u"XML", u"XML_VERSION", U32(0x10000)}, {u"XML", u"XML_DATA", bad}});
        const std::string text = Load();
        // A flag changed may leave a text the database never held; a byte of the stream never does.
        if (at >= 4) {
            EXPECT_TRUE(text.empty() || text == kDatabase) << at;
        }
    }
    // Cuts below 4 lack a full flags word, and most others leave a broken cipher block. A cut at a
    // block boundary still loses stream bytes: the padding is at most 7 bytes, so the last block
    // holds at least one byte of the stream.
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        Install({{u"XML", u"XML_VERSION", U32(0x10000)},
                 {u"XML", u"XML_DATA", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut))}});
        EXPECT_EQ(Load(), "") << cut;
    }
}

// Takes the text through the full circle: CreateDBFile writes the database, the library path reads
// it, and CreateXMLFile turns it back into a file that must equal the source byte for byte.
TEST_F(PTStorageTest, ToolsWriteWhatTheLibraryReadsAndReadItBack)
{
    const std::string xmlPath = m_state.Path() + "/db.xml";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // CreateDBFile opens it.
    std::ofstream(xmlPath, std::ios::binary) << kDatabase;
    const CString xml(platform::Utf8ToUtf16(xmlPath));
    const CString db(platform::Utf8ToUtf16(m_state.Path() + "/db.bin"));
    const CString back(platform::Utf8ToUtf16(m_state.Path() + "/back.xml"));
    for (DWORD flags : {0u, 1u, 3u, 5u, 7u}) {
        CPTStorage tools;
        ASSERT_TRUE(tools.CreateDBFile(xml, db, flags)) << flags;
        std::ifstream in(platform::Utf16ToUtf8(db.Str()), std::ios::binary);
        const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GE(file.size(), 4u);
        EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), U32(flags));
        Install({{u"XML", u"XML_VERSION", U32(0x10000)}, {u"XML", u"XML_DATA", file}});
        EXPECT_EQ(Load(), kDatabase) << flags;
        ASSERT_TRUE(tools.CreateXMLFile(db, back)) << flags;
        std::ifstream again(platform::Utf16ToUtf8(back.Str()), std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), kDatabase);
    }
    CPTStorage tools;
    EXPECT_FALSE(tools.CreateDBFile(CString(u"/nonexistent/db.xml"), db, 1));
}

TEST_F(PTStorageTest, BothCipherRoutinesAgreeAndUndoEachOther)
{
    // Two equal 8-byte halves, so that the check of block independence below can compare the two
    // enciphered blocks with each other.
    Bytes data = Text("abcdefghabcdefgh");
    Bytes byteWise(data.size()), wordWise(data.size()), plain(data.size());
    CPTStorage storage;
    ASSERT_TRUE(storage.Encrypt(16, data.data(), byteWise.data(), false));
    ASSERT_TRUE(storage.Encrypt(16, data.data(), wordWise.data(), true));
    EXPECT_EQ(byteWise, wordWise);
    EXPECT_NE(byteWise, data);
    // Blocks are enciphered each on its own.
    EXPECT_EQ(Bytes(byteWise.begin(), byteWise.begin() + 8), Bytes(byteWise.begin() + 8, byteWise.end()));
    // Enciphered byte-wise and deciphered word-wise: the routines are interchangeable, so the flag
    // chooses an implementation and not another format.
    ASSERT_TRUE(storage.Decrypt(16, byteWise.data(), plain.data(), true));
    EXPECT_EQ(plain, data);
    // Neither 12 nor 7 is a multiple of 8, so both directions have to refuse the call.
    EXPECT_FALSE(storage.Decrypt(12, byteWise.data(), plain.data(), false));
    EXPECT_TRUE(Traced("data block to be decrypted needs to be aligned to 8 byte blocks!"));
    EXPECT_FALSE(storage.Encrypt(7, data.data(), plain.data(), false));
}

TEST_F(PTStorageTest, FileVersionAndPathOfTheLibrary)
{
    const std::string path = Install({{u"XML", u"XML_VERSION", U32(0x10000)}}, "QVPrintTicket.dll",
                                     platform::modules::FileVersion{1, 2, 3, 4});
    CPTStorage storage;
    DWORD ms = 0, ls = 0;
    ASSERT_TRUE(storage.GetDLLFileVersion(ms, ls));
    // The four version parts are packed in pairs, the first of each pair in the high word: 1 and 2
    // give 0x00010002, 3 and 4 give 0x00030004.
    EXPECT_EQ(ms, 0x00010002u);
    EXPECT_EQ(ls, 0x00030004u);
    EXPECT_EQ(storage.m_strDLLPath.Utf8(), path);
    EXPECT_TRUE(storage.FindAndLoadDLL());
}

// The module-version record learns the library's version from the storage, which frees the library
// again after the read.
TEST_F(PTStorageTest, ModuleVersionRecordReadsTheVersionThroughTheStorage)
{
    Install({{u"XML", u"XML_VERSION", U32(0x10000)}}, "QVPrintTicket.dll", platform::modules::FileVersion{1, 2, 3, 4});
    CPrintTicketTranslation translation;
    // Declared after the translation, so it is destroyed first and the registration ends while the
    // object it points to still exists.
    CPrintTicketRegistration registration(&translation);
    CQVModVer record;
    EXPECT_EQ(record.GetPrintTicketDllText().Utf8(), "QVPrintTicket.dll 1.2.3.4");
    EXPECT_EQ(platform::modules::FindLoadedModule(u"QVPrintTicket.dll"), nullptr);
}

TEST_F(PTStorageTest, ModuleVersionRecordWithoutTheLibrary)
{
    CPrintTicketTranslation translation;
    CPrintTicketRegistration registration(&translation);
    CQVModVer record;
    EXPECT_EQ(record.GetPrintTicketDllText().Utf8(), "");
    EXPECT_TRUE(Traced("could not load 'QVPrintTicket.dll'. Error 126"));
}

TEST_F(PTStorageTest, TheBuiltLibraryCarriesTheDatabaseSource)
{
    // Both the library and the XML source come from build-time paths. This test ties the two
    // together: a library built from another state of the source fails the comparison.
    testsupport::RegisterPrintTicketLibrary(QVPRINTTICKET_DLL);
    std::ifstream in(PTDATABASE_XML, std::ios::binary);
    const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(Load(), source);
    CPTStorage storage;
    DWORD version = 0, ms = 0, ls = 0;
    EXPECT_TRUE(storage.GetDLLVersion(version));
    EXPECT_EQ(version, 0x00010000u);
    EXPECT_TRUE(storage.GetDLLFileVersion(ms, ls));
    EXPECT_EQ(ms, 0x00010000u);
    EXPECT_EQ(ls, 0x00000001u);
}

// The result is TRUE for the UTF-8 input and FALSE for UTF-16 and for null data. With a mark, FE
// FF reads high byte first and FF FE low byte first.
TEST(ConvertDataToCString, ReadsTheByteOrderTheMarkGives)
{
    CString text;
    const BYTE big[] = {0xFE, 0xFF, 0, 'a', 0, 'b'};
    EXPECT_FALSE(ConvertDataToCString(big, sizeof big, text));
    EXPECT_EQ(text.Utf8(), "ab");
    // The last byte is half a UTF-16 unit and is dropped, leaving "a".
    const BYTE odd[] = {0xFF, 0xFE, 'a', 0, 'b'};
    ConvertDataToCString(odd, sizeof odd, text);
    EXPECT_EQ(text.Utf8(), "a");
    // Without a mark the data is read as UTF-8 up to the first zero byte, so "y" is not reached.
    const BYTE utf8[] = {'x', 0, 'y'};
    EXPECT_TRUE(ConvertDataToCString(utf8, sizeof utf8, text));
    EXPECT_EQ(text.Utf8(), "x");
    EXPECT_FALSE(ConvertDataToCString(nullptr, 3, text));
}

}  // namespace
