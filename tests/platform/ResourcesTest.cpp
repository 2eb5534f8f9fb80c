/*
 * Registers string tables for the executable and for a made-up module handle, then reads them back
 * through LoadStringW. The tables are state shared between tests, so the fixture fills the
 * executable's table before a test and removes both tables after it. The parameterized cases cover
 * copying, cutting and termination; the last test covers the form that returns a pointer and the
 * separation of modules.
 */
#include <gtest/gtest.h>

#include "platform/Resources.h"

namespace {

class ResourcesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::resources::RegisterStringTable(nullptr, {{42, u"Orvalis Client Windows"}, {7, u"abc"}});
    }
    void TearDown() override
    {
        platform::resources::UnregisterStringTable(nullptr);
        // Runs after tests that registered no table for this handle too, so unregistering must
        // tolerate an absent one.
        platform::resources::UnregisterStringTable(kLibrary);
    }
    // Just a number used as a key; no module is loaded at this address.
    HINSTANCE const kLibrary = reinterpret_cast<HINSTANCE>(static_cast<std::uintptr_t>(0x10000000));
};

struct LoadCase {
    const char* what;
    UINT id;
    // Must stay below 16, because the test also reads the element just past the room in a
    // 16-element buffer.
    int room;
    int result;
    std::u16string text;
    friend void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.what; }
};

class LoadString : public ResourcesTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadString, CopiesCutsAndTerminates)
{
    const auto& c = GetParam();
    char16_t buffer[16];
    // The filler makes a write beyond the room visible.
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(LoadStringW(nullptr, c.id, buffer, c.room), c.result);
    EXPECT_EQ(std::u16string(buffer), c.text);
    EXPECT_EQ(buffer[c.room], u'#');  // nothing written past the room given
}

// The room counts the NUL but the result does not: room 7 for a 22-character string leaves 6
// characters, "Orvali". A missing id returns 0 and still leaves an empty string in the buffer.
INSTANTIATE_TEST_SUITE_P(Resources, LoadString,
                         ::testing::Values(LoadCase{"fits", 7, 8, 3, u"abc"},
                                           LoadCase{"exact room", 7, 4, 3, u"abc"},
                                           LoadCase{"cut", 42, 7, 6, u"Orvali"},
                                           LoadCase{"room for the NUL only", 7, 1, 0, u""},
                                           LoadCase{"missing", 8, 5, 0, u""}));

TEST_F(ResourcesTest, ReadOnlyPointerFormAndModules)
{
    const char16_t* text = nullptr;
    // With a room of 0 the call stores a pointer to the text where the buffer would be and returns
    // the length. The string is therefore built from pointer and length, without relying on a NUL.
    EXPECT_EQ(LoadStringW(GetModuleHandleW(nullptr), 42, reinterpret_cast<LPWSTR>(&text), 0), 22);
    EXPECT_EQ(std::u16string(text, 22), u"Orvalis Client Windows");

    char16_t buffer[16];
    EXPECT_EQ(LoadStringW(kLibrary, 7, buffer, 16), 0);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    platform::resources::RegisterStringTable(kLibrary, {{7, u"library"}});
    EXPECT_EQ(LoadStringW(kLibrary, 7, buffer, 16), 7);
    EXPECT_EQ(std::u16string(buffer), u"library");
    EXPECT_EQ(LoadStringW(nullptr, 7, buffer, 16), 3);  // the executable's table is its own

    // Replacing a table leaves pointers handed out before valid.
    platform::resources::RegisterStringTable(nullptr, {{42, u"other"}});
    EXPECT_EQ(std::u16string(text, 22), u"Orvalis Client Windows");
}

}  // namespace
