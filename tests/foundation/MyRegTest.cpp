/*
 * Drives CMyRegistry through Initialize and then through its profile reads, writes and deletes,
 * and checks the outcome twice: by what the call returns and by reading the registry again by root
 * and path, without the wrapper. Initialize has to come first, because until it has opened a key
 * reads give the default or 0 and writes fail. The fixture gives each test a new wrapper, and the
 * table-driven suites build on that fixture. Denied access and failing writes are armed through
 * platform hooks, which teardown clears.
 */
#include "foundation/registry/MyReg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "platform/MessageBox.h"
#include "tests/foundation/ConfigTestSupport.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

using namespace conftest;

namespace {

class MyRegistryTest : public testsupport::StateDirTest {
protected:
    // The hooks are set through free functions and not on m_reg, so they would outlast the test
    // and make writes fail in the next one.
    void TearDown() override { platform::registry::ClearTestHooks(); }
    CMyRegistry m_reg;
};

TEST_F(MyRegistryTest, InitializeCreatesAndOpensTheClientKeyForWriting)
{
    EXPECT_EQ(m_reg.Initialize(QV_REGROOT_HKLM), ERROR_SUCCESS);
    EXPECT_TRUE(m_reg.IsOpen());
    EXPECT_EQ(m_reg.m_bWritable, 1u);
    EXPECT_EQ(m_reg.m_bErr, 0u);
    EXPECT_TRUE(m_reg.WriteProfileInt(u"Port", 4100));
    // Reading by root and path shows which key Initialize opened and that the number was stored as
    // a dword.
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, kClient, u"Port"), 4100u);
}

TEST_F(MyRegistryTest, ReadOnlyClientKeyIsOpenButNotWritable)
{
    CreateKey(HKEY_CURRENT_USER, kClient);
    // Only the writing rights are denied, so Initialize can still open the key for reading. That
    // counts as success: m_bWritable is 0 but m_bErr stays 0, and the later write is refused.
    platform::registry::DenyAccess(HKEY_CURRENT_USER, kClient, KEY_SET_VALUE | KEY_CREATE_SUB_KEY);
    EXPECT_EQ(m_reg.Initialize(QV_REGROOT_HKCU), ERROR_SUCCESS);
    EXPECT_TRUE(m_reg.IsOpen());
    EXPECT_EQ(m_reg.m_bWritable, 0u);
    EXPECT_EQ(m_reg.m_bErr, 0u);
    EXPECT_FALSE(m_reg.WriteProfileInt(u"Port", 4100));
}

TEST_F(MyRegistryTest, ClientKeyThatCannotBeOpenedMarksAnError)
{
    // Querying is denied along with writing, so opening read-only is no way out here, unlike in
    // the read-only test.
    platform::registry::DenyAccess(HKEY_CURRENT_USER, u"SOFTWARE", KEY_QUERY_VALUE | KEY_SET_VALUE);
    EXPECT_NE(m_reg.Initialize(QV_REGROOT_HKCU), ERROR_SUCCESS);
    EXPECT_FALSE(m_reg.IsOpen());
    EXPECT_EQ(m_reg.m_bErr, 1u);
    EXPECT_FALSE(m_reg.WriteProfileString(u"SelectedPrinter", u"x"));
    // A read without an open key answers with the caller's default, so code that goes on after a
    // failed Initialize runs on defaults.
    EXPECT_EQ(m_reg.GetProfileInt(u"Port", 9), 9u);
}

TEST_F(MyRegistryTest, UnknownRootSelectorIsAnError)
{
    // The result is 0, the same number as ERROR_SUCCESS, so this case shows only in m_bErr and
    // IsOpen, not in the return value.
    EXPECT_EQ(m_reg.Initialize(3), 0);
    EXPECT_EQ(m_reg.m_bErr, 1u);
    EXPECT_FALSE(m_reg.IsOpen());
    // Err is never cleared, even by a good Initialize later.
    m_reg.Initialize(QV_REGROOT_HKLM);
    EXPECT_TRUE(m_reg.IsOpen());
    // m_bErr therefore says that some Initialize failed, not that the key is closed now; IsOpen
    // answers that.
    EXPECT_EQ(m_reg.m_bErr, 1u);
}

struct ProfileIntCase {
    const char* what;
    DWORD type;                // REG_NONE: no value
    std::u16string chars;      // the stored bytes as characters (REG_DWORD: the number's two halves)
    DWORD expected;            // default is 77
    // REG_SZ before and REG_DWORD after marks a case in which reading the number also rewrites the
    // stored value.
    DWORD typeAfter;           // REG_NONE: no value afterwards
    friend void PrintTo(const ProfileIntCase& c, std::ostream* os) { *os << c.what; }
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one the fixture already has.
class GetProfileIntForms : public MyRegistryTest, public ::testing::WithParamInterface<ProfileIntCase> {};

TEST_P(GetProfileIntForms, ReturnsTheNumberOrTheDefault)
{
    const ProfileIntCase& c = GetParam();
    ASSERT_EQ(m_reg.Initialize(QV_REGROOT_HKLM), ERROR_SUCCESS);
    // The exact characters are stored with the raw type, so a case can leave out the terminating
    // NUL or store a dword of the wrong size.
    if (c.type != REG_NONE) SetChars(HKEY_LOCAL_MACHINE, kClient, u"Value", c.type, c.chars);
    EXPECT_EQ(m_reg.GetProfileInt(u"Value", 77), c.expected);
    auto after = GetRaw(HKEY_LOCAL_MACHINE, kClient, u"Value");
    // An absent value is mapped to REG_NONE, so the missing case goes through the same comparison
    // as the others.
    EXPECT_EQ(after ? after->type : REG_NONE, c.typeAfter);
    if (c.type == REG_SZ && c.typeAfter == REG_DWORD) {
        EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, kClient, u"Value"), c.expected) << "converted in place";
    } else if (after) {
        // Each character is two bytes: the unterminated "42" must still be 4 bytes long and the
        // one-character dword 2.
        EXPECT_EQ(after->data.size(), c.chars.size() * 2) << "left as it was";
        EXPECT_EQ(std::memcmp(after->data.data(), c.chars.data(), after->data.size()), 0);
    }
}

// Explicit lengths keep the NULs that a string built from a bare literal would lose. "  -5" is
// read as signed and stored as 0xFFFFFFFB, which is 2^32 - 5. With the NUL, 19 digits make 20
// characters and are converted; 20 digits make 21, so the default 77 comes back and the text
// stays. "abc" counts as text holding 0, so it is converted and does not give the default.
INSTANTIATE_TEST_SUITE_P(
    MyReg, GetProfileIntForms,
    ::testing::Values(ProfileIntCase{"dword", REG_DWORD, std::u16string(u"\x0007\0", 2), 7, REG_DWORD},
                      ProfileIntCase{"missing", REG_NONE, u"", 77, REG_NONE},
                      ProfileIntCase{"digits as text become a dword", REG_SZ, std::u16string(u"42\0", 3), 42, REG_DWORD},
                      ProfileIntCase{"letters become 0", REG_SZ, std::u16string(u"abc\0", 4), 0, REG_DWORD},
                      ProfileIntCase{"blanks and sign", REG_SZ, std::u16string(u"  -5\0", 5), 0xFFFFFFFBu, REG_DWORD},
                      ProfileIntCase{"19 characters still fit", REG_SZ, std::u16string(u"0000000000000000123\0", 20), 123, REG_DWORD},
                      ProfileIntCase{"20 characters are too long", REG_SZ, std::u16string(u"00000000000000000123\0", 21), 77, REG_SZ},
                      ProfileIntCase{"unterminated text", REG_SZ, u"42", 77, REG_SZ},
                      ProfileIntCase{"binary", REG_BINARY, u"\x0001\0", 77, REG_BINARY},
                      ProfileIntCase{"short dword", REG_DWORD, u"\x0001", 77, REG_DWORD}),
    testsupport::CaseName());

TEST_F(MyRegistryTest, FailedConversionKeepsTheValue)
{
    ASSERT_EQ(m_reg.Initialize(QV_REGROOT_HKLM), ERROR_SUCCESS);
    SetString(HKEY_LOCAL_MACHINE, kClient, u"Port", u"42");
    // Armed after the text is planted, so that planting cannot be the write that fails. Reading
    // "42" needs a write to convert it, and when that write fails the caller gets the default 77,
    // not 42.
    platform::registry::FailNthWrite(1);
    EXPECT_EQ(m_reg.GetProfileInt(u"Port", 77), 77u);
    EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, kClient, u"Port"), u"42") << "the text stays when its number cannot be written";

    // Whichever of the registry's writes fails, the value is never lost on the way to its new form.
    platform::registry::ClearTestHooks();
    SetString(HKEY_LOCAL_MACHINE, kClient, u"Port", u"42");
    // Now the first write works and a second would fail. The number must still be returned and
    // stored, so the conversion may not depend on a later write.
    platform::registry::FailNthWrite(2);
    DWORD value = m_reg.GetProfileInt(u"Port", 77);
    auto raw = GetRaw(HKEY_LOCAL_MACHINE, kClient, u"Port");
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(value, 42u);
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, kClient, u"Port"), 42u);
}

struct RetryCase {
    const char* what;
    // Positions of the writes that fail, counted from 1 after the old value is planted.
    std::vector<unsigned> failingWrites;
    BOOL expectedResult;
    DWORD expectedValue;
    friend void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.what; }
};

class WriteProfileIntRetry : public MyRegistryTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(WriteProfileIntRetry, RetriesOnceAndNeverLosesTheOldValue)
{
    ASSERT_EQ(m_reg.Initialize(QV_REGROOT_HKLM), ERROR_SUCCESS);
    SetDword(HKEY_LOCAL_MACHINE, kClient, u"Port", 4000);
    // The calls add up: {1, 2} makes both the first and the second write fail.
    for (unsigned nth : GetParam().failingWrites) platform::registry::FailNthWrite(nth);
    EXPECT_EQ(m_reg.WriteProfileInt(u"Port", 4100), GetParam().expectedResult);
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, kClient, u"Port"), GetParam().expectedValue);
}

// With {1, 3} the second write succeeds and no third is made, so the outcome is the same as for
// {1}. With {1, 2} a third write would work, so FALSE and the old 4000 show that there is just one
// retry.
INSTANTIATE_TEST_SUITE_P(MyReg, WriteProfileIntRetry,
                         ::testing::Values(RetryCase{"first write works", {}, TRUE, 4100},
                                           RetryCase{"second try works", {1}, TRUE, 4100},
                                           RetryCase{"first and third fail", {1, 3}, TRUE, 4100},
                                           RetryCase{"both tries fail", {1, 2}, FALSE, 4000}),
                         testsupport::CaseName());

TEST_F(MyRegistryTest, WriteProfileStringWritesOrDeletes)
{
    ASSERT_EQ(m_reg.Initialize(QV_REGROOT_HKLM), ERROR_SUCCESS);
    EXPECT_TRUE(m_reg.WriteProfileString(u"SelectedPrinter", u"Office"));
    auto raw = GetRaw(HKEY_LOCAL_MACHINE, kClient, u"SelectedPrinter");
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->type, REG_SZ);
    // "Office" has 6 characters, 7 with the NUL, so 14 bytes are stored.
    EXPECT_EQ(raw->data.size(), 14u) << "(length + 1) * 2 bytes";
    EXPECT_TRUE(m_reg.ValueExists(u"SelectedPrinter"));

    // A null text deletes the value and does not store an empty one. Deleting a value that is not
    // there reports FALSE.
    EXPECT_TRUE(m_reg.WriteProfileString(u"SelectedPrinter", nullptr));
    EXPECT_FALSE(m_reg.ValueExists(u"SelectedPrinter"));
    EXPECT_FALSE(m_reg.WriteProfileString(u"SelectedPrinter", nullptr)) << "nothing left to delete";
    EXPECT_FALSE(m_reg.DeleteValue(u"SelectedPrinter"));
}

struct ProfileStringCase {
    const char* what;
    DWORD type;  // REG_NONE: no value
    std::u16string chars;
    int bufferChars;
    // Counts the terminating NUL, and exceeds bufferChars when the stored text does not fit.
    int expectedResult;
    std::u16string expectedText;  // what the buffer holds up to its first NUL
    friend void PrintTo(const ProfileStringCase& c, std::ostream* os) { *os << c.what; }
};

class GetProfileStringForms : public MyRegistryTest, public ::testing::WithParamInterface<ProfileStringCase> {};

TEST_P(GetProfileStringForms, ReadsTheTextOrCopiesTheDefault)
{
    const ProfileStringCase& c = GetParam();
    ASSERT_EQ(m_reg.Initialize(QV_REGROOT_HKLM), ERROR_SUCCESS);
    if (c.type != REG_NONE) SetChars(HKEY_LOCAL_MACHINE, kClient, u"Name", c.type, c.chars);
    std::array<char16_t, 32> buffer;
    // The filler shows what the call wrote: a NUL found later is its own, and a '#' past the limit
    // was left alone.
    buffer.fill(u'#');
    EXPECT_EQ(m_reg.GetProfileString(u"Name", u"dflt", buffer.data(), c.bufferChars), c.expectedResult);
    const char16_t* end = std::find(buffer.data(), buffer.data() + c.bufferChars, u'\0');
    ASSERT_LT(end, buffer.data() + c.bufferChars) << "the buffer is terminated within its size";
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(buffer.data()), end), c.expectedText);
    // Reads one element past the size passed in, so bufferChars must stay below the array's 32.
    EXPECT_EQ(buffer[static_cast<std::size_t>(c.bufferChars)], u'#') << "nothing written beyond the buffer";
}

// A default that does not fit is cut: "dflt" in 3 characters becomes "df" and a NUL, result 3.
// Stored text is not cut: "abcdefgh" in 4 gives the needed 9 and an empty buffer. The multi-string
// counts all 5 of its characters, though the text up to the first NUL is just "A".
INSTANTIATE_TEST_SUITE_P(
    MyReg, GetProfileStringForms,
    ::testing::Values(
        ProfileStringCase{"text", REG_SZ, std::u16string(u"abc\0", 4), 10, 4, u"abc"},
        ProfileStringCase{"missing: the default", REG_NONE, u"", 10, 5, u"dflt"},
        ProfileStringCase{"default cut to the buffer", REG_NONE, u"", 3, 3, u"df"},
        ProfileStringCase{"too small: the needed size", REG_SZ, std::u16string(u"abcdefgh\0", 9), 4, 9, u""},
        ProfileStringCase{"multi-string", REG_MULTI_SZ, std::u16string(u"A\0B\0\0", 5), 10, 5, u"A"},
        ProfileStringCase{"unterminated text: the default", REG_SZ, u"abc", 10, 5, u"dflt"},
        ProfileStringCase{"dword: the default", REG_DWORD, std::u16string(u"\x0001\0", 2), 10, 5, u"dflt"}),
    testsupport::CaseName());

TEST_F(MyRegistryTest, ProfileStringWithoutBufferGivesTheSize)
{
    ASSERT_EQ(m_reg.Initialize(QV_REGROOT_HKLM), ERROR_SUCCESS);
    SetString(HKEY_LOCAL_MACHINE, kClient, u"Name", u"abcdef");
    // 6 characters and the NUL make 7, the size of the stored text and not the 5 of the default,
    // so a caller can ask first and then allocate.
    EXPECT_EQ(m_reg.GetProfileString(u"Name", u"dflt", nullptr, 0), 7);
}

TEST_F(MyRegistryTest, ProfileStringWithoutNameReportsThroughTheBox)
{
    // Has to exist before the call, because it collects the message boxes the test looks at.
    RecordingMainWindow window;
    ASSERT_EQ(m_reg.Initialize(QV_REGROOT_HKLM), ERROR_SUCCESS);
    // Starts with a character other than NUL, so the NUL checked below must come from the call.
    // The default is not copied in this case.
    std::array<char16_t, 8> buffer{u'x'};
    EXPECT_EQ(m_reg.GetProfileString(nullptr, u"dflt", buffer.data(), 8), 0);
    EXPECT_EQ(buffer[0], u'\0');
    ASSERT_EQ(window.boxes.size(), 1u);
    EXPECT_EQ(window.boxes[0].text, u"Error: Enum not handled in GetProfileString!");
    EXPECT_TRUE(window.boxes[0].nullCaption);
    EXPECT_EQ(window.boxes[0].type, MB_OK);
}

TEST_F(MyRegistryTest, NothingWorksBeforeInitialize)
{
    // The value does exist, so the failures below come from the unopened wrapper and not from a
    // missing value.
    SetDword(HKEY_LOCAL_MACHINE, kClient, u"Port", 4000);
    EXPECT_FALSE(m_reg.IsOpen());
    EXPECT_FALSE(m_reg.ValueExists(u"Port"));
    EXPECT_EQ(m_reg.GetProfileInt(u"Port", 1), 1u);
    EXPECT_FALSE(m_reg.WriteProfileInt(u"Port", 2));
    // Even the default is not measured before Initialize: "d" would need 2, but the result is 0.
    EXPECT_EQ(m_reg.GetProfileString(u"Port", u"d", nullptr, 0), 0);
}

}  // namespace
