// Resource libraries: loaded by path, read through the resource calls, and refused whole when any byte
// of them is cut off or wrong.
#include "platform/ResourceLibrary.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <string>

#include "platform/Module.h"
#include "platform/Resources.h"
#include "platform/Text.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

namespace res = platform::resources;

namespace {

// Copies the characters without a terminating NUL, so "<db/>" becomes exactly 5 bytes, the size
// the load test expects back.
std::vector<BYTE> Bytes(const std::string& text) { return std::vector<BYTE>(text.begin(), text.end()); }

// Both entries have the type XML, so a layout case can make a duplicate just by giving the second
// the first one's name offset. The data are 4 and 5 bytes long.
std::vector<BYTE> SmallLibrary()
{
    return res::BuildResourceLibrary({{u"XML", u"XML_VERSION", {5, 0, 1, 0}}, {u"XML", u"XML_DATA", Bytes("<db/>")}},
                                     platform::modules::FileVersion{2, 3, 4, 5});
}

// Reads a little-endian value by starting from the highest byte: 02 00 00 00 at offset at gives 2.
// There is no bounds check, so at + 3 must lie inside the vector.
DWORD U32At(const std::vector<BYTE>& b, std::size_t at)
{
    DWORD v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | b[at + i];
    return v;
}
// The inverse of U32At: byte i takes bits 8*i and up, so 24 is stored as 18 00 00 00 in hex. It
// overwrites in place and does not grow the vector.
void PutU32At(std::vector<BYTE>& b, std::size_t at, DWORD v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<BYTE>(v >> (8 * i));
}
// The checksum as the format defines it, computed here on its own.
void Reseal(std::vector<BYTE>& b)
{
    // The checksum covers the whole file including its own field at offset 20, so that field has
    // to be zero while the sum is taken. Otherwise the result would depend on the old checksum.
    PutU32At(b, 20, 0);
    PutU32At(b, 20, static_cast<DWORD>(crc32(0, b.data(), static_cast<uInt>(b.size()))));
}

class ResourceLibraryTest : public testsupport::StateDirTest {
protected:
    // Returns the path in the form LoadLibraryW takes. A second call with the same name replaces
    // the earlier file.
    std::u16string Write(const std::vector<BYTE>& bytes, const std::string& name = "lib.dll")
    {
        const std::string path = m_state.Path() + "/" + name;
        // The stream is a temporary, so it is closed and flushed at the end of this statement,
        // before a caller can load the path.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
        return platform::Utf8ToUtf16(path);
    }
};

TEST_F(ResourceLibraryTest, LoadsByPathAndAnswersItsResourcesAndVersion)
{
    const std::u16string path = Write(SmallLibrary());
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(GetProcAddress(module, "DllMain"), nullptr);

    // The names were stored in upper case; finding them in lower case shows that the lookup
    // ignores case for both type and name.
    HRSRC found = FindResourceW(module, u"xml_data", u"xml");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(SizeofResource(module, found), 5u);
    const void* data = LockResource(LoadResource(module, found));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::memcmp(data, "<db/>", 5), 0);

    // The error tells which half of the key failed: the type XML exists but lacks this name, while
    // the type BIN below does not exist.
    EXPECT_EQ(FindResourceW(module, u"XML_SUMMARY", u"XML"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_EQ(FindResourceW(module, u"XML_DATA", u"BIN"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    // SmallLibrary lists no version entry. The builder adds it as number 1 of RT_VERSION from the
    // FileVersion argument.
    EXPECT_NE(FindResourceW(module, MAKEINTRESOURCEW(1), RT_VERSION), nullptr);

    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    // The pointer returned in info leads into block, so block must outlive its use.
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", reinterpret_cast<LPVOID*>(&info), &length));
    // Two 16-bit parts share a DWORD, the first in the high half: 2.3 gives 0x00020003 and 4.5
    // gives 0x00040005.
    EXPECT_EQ(info->dwFileVersionMS, 0x00020003u);
    EXPECT_EQ(info->dwFileVersionLS, 0x00040005u);

    EXPECT_TRUE(FreeLibrary(module));
    // Freeing ends the module handle, and the HRSRC found earlier no longer loads through it.
    EXPECT_EQ(FindResourceW(module, u"XML_DATA", u"XML"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(LoadResource(module, found), nullptr);
}

TEST_F(ResourceLibraryTest, OtherModulesHaveNoResources)
{
    HMODULE dns = LoadLibraryW(u"Dnsapi.dll");
    ASSERT_NE(dns, nullptr);
    // A module that loads but carries no resources gives a third error, distinct from a missing
    // type or a missing name.
    EXPECT_EQ(FindResourceW(dns, u"XML_DATA", u"XML"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
    FreeLibrary(dns);
}

TEST_F(ResourceLibraryTest, EveryCutAndEveryChangedByteIsRefused)
{
    const std::vector<BYTE> good = SmallLibrary();
    // Starts at 8, so files shorter than that are not covered here; nor, in the loop below, are
    // changes to the first 8 bytes.
    for (std::size_t cut = 8; cut < good.size(); ++cut) {
        const std::u16string path = Write(std::vector<BYTE>(good.begin(), good.begin() + cut), "cut.dll");
        EXPECT_EQ(LoadLibraryW(path.c_str()), nullptr) << cut;
        EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT) << cut;
    }
    for (std::size_t at = 8; at < good.size(); ++at) {
        std::vector<BYTE> bad = good;
        // XOR with a nonzero value is sure to change the byte, whatever it held, so no round tests
        // an intact file by accident.
        bad[at] ^= 0x5A;
        const std::u16string path = Write(bad, "bad.dll");
        EXPECT_EQ(LoadLibraryW(path.c_str()), nullptr) << at;
        EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT) << at;
    }
}

// Structures that break the rules under a correct checksum.
struct LayoutCase {
    const char* what;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*spoil)(std::vector<BYTE>&);
    friend void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.what; }
};
class ResourceLibraryLayout : public ResourceLibraryTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(ResourceLibraryLayout, IsRefused)
{
    std::vector<BYTE> bytes = SmallLibrary();
    GetParam().spoil(bytes);
    // Resealing must come after the spoiling. With a stale checksum the file would be refused for
    // that alone, and the layout checks would go untested.
    Reseal(bytes);
    const std::u16string path = Write(bytes);
    EXPECT_EQ(LoadLibraryW(path.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
}

// The header takes 24 bytes, with the format number at 8, the entry count at 12 and the file size
// at 16. Entries of 16 bytes follow, holding the name offset at +4, the data offset at +8 and the
// data size at +12, so 24 + 16 + 4 is the second entry's name. The count 0x10000000 times 16 is
// 0x100000000, which is 0 in 32 bits: a bounds check with a 32-bit product would let it through.
INSTANTIATE_TEST_SUITE_P(
    ResourceLibrary, ResourceLibraryLayout,
    ::testing::Values(
        LayoutCase{"data beyond the end", [](std::vector<BYTE>& b) { PutU32At(b, 24 + 12, U32At(b, 16)); }},
        LayoutCase{"data offset beyond the end", [](std::vector<BYTE>& b) { PutU32At(b, 24 + 8, 0xFFFFFFF0u); }},
        LayoutCase{"data inside the entry table", [](std::vector<BYTE>& b) { PutU32At(b, 24 + 8, 24); }},
        LayoutCase{"name beyond the end", [](std::vector<BYTE>& b) { PutU32At(b, 24 + 4, U32At(b, 16) - 1); }},
        LayoutCase{"more entries than bytes", [](std::vector<BYTE>& b) { PutU32At(b, 12, 0x10000000u); }},
        LayoutCase{"wrong file size", [](std::vector<BYTE>& b) { PutU32At(b, 16, U32At(b, 16) + 1); }},
        LayoutCase{"newer format", [](std::vector<BYTE>& b) { PutU32At(b, 8, 2); }},
        LayoutCase{"same name twice", [](std::vector<BYTE>& b) { PutU32At(b, 24 + 16 + 4, U32At(b, 24 + 4)); }}),
    testsupport::CaseName{});

TEST(ResourceLibraryBuild, RefusesWhatTheFormatCannotHold)
{
    // An empty result is how the builder reports refusal. Keys that differ only in case count as
    // the same, in line with the lookup. A library with no entries is still a valid, non-empty
    // file, as the last check shows.
    EXPECT_TRUE(res::BuildResourceLibrary({{u"XML", u"A", {}}, {u"xml", u"a", {}}}).empty());
    EXPECT_TRUE(res::BuildResourceLibrary({{u"XML", u"", {}}}).empty());
    EXPECT_TRUE(res::BuildResourceLibrary({{u"XML", std::u16string(257, u'n'), {}}}).empty());
    EXPECT_FALSE(res::BuildResourceLibrary({}).empty());
}

}  // namespace
