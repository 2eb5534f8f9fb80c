/*
 * These tests check a list of open registry keys that is searched in the order the keys were
 * added. A read goes from key to key until one gives an answer that settles it, and the list
 * remembers the index of that key. The fixture opens a policy key as index 0 and a client key as
 * index 1, and the tests store different values in the two so that the result shows which one
 * answered. Enumeration, writing, an empty list and use after closing are covered as well.
 */
#include "foundation/registry/RegKeyEx.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/foundation/ConfigTestSupport.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

using namespace conftest;

namespace {

// Two keys in priority order, as the configuration opens them: the policy key, then the client key.
class RegKeyExPolicyTest : public testsupport::StateDirTest {
protected:
    // The order of the two Open calls sets the priority. The client key is always opened for
    // writing too, while firstAccess lets a test decide what the policy key permits.
    void OpenBoth(REGSAM firstAccess = KEY_READ)
    {
        CreateKey(HKEY_LOCAL_MACHINE, kPolicy);
        CreateKey(HKEY_LOCAL_MACHINE, kClient);
        ASSERT_EQ(m_keys.Open(HKEY_LOCAL_MACHINE, kPolicy, firstAccess), ERROR_SUCCESS);
        ASSERT_EQ(m_keys.Open(HKEY_LOCAL_MACHINE, kClient, KEY_READ | KEY_SET_VALUE), ERROR_SUCCESS);
    }
    CRegKeyExPolicy m_keys;
};

struct DwordCase {
    const char* what;
    // What the first key holds (REG_NONE: nothing); the second key always holds REG_DWORD 7.
    DWORD firstType;
    // Used for the types other than REG_DWORD; a REG_DWORD row stores 5000 instead and ignores
    // this.
    std::u16string firstChars;
    LSTATUS expectedResult;
    DWORD expectedValue;  // meaningful only for success
    // 0 is the policy key and 1 the client key.
    int expectedIndex;
    // Makes a failing case print its description instead of a dump of the struct's bytes.
    friend void PrintTo(const DwordCase& c, std::ostream* os) { *os << c.what; }
};

class QueryDwordWalk : public RegKeyExPolicyTest, public ::testing::WithParamInterface<DwordCase> {};

TEST_P(QueryDwordWalk, StopsOnlyAtAShortAnswerOrADword)
{
    const DwordCase& c = GetParam();
    OpenBoth();
    if (c.firstType == REG_DWORD) SetDword(HKEY_LOCAL_MACHINE, kPolicy, u"Port", 5000);
    else if (c.firstType != REG_NONE) SetChars(HKEY_LOCAL_MACHINE, kPolicy, u"Port", c.firstType, c.firstChars);
    SetDword(HKEY_LOCAL_MACHINE, kClient, u"Port", 7);

    // A filler that differs from both stored numbers, 5000 and 7, so a call that reports success
    // without writing the value is noticed.
    DWORD value = 0xAAAAAAAA;
    EXPECT_EQ(m_keys.QueryDWORD(u"Port", value), c.expectedResult);
    if (c.expectedResult == ERROR_SUCCESS) {
        EXPECT_EQ(value, c.expectedValue);
    }
    EXPECT_EQ(m_keys.GetAnsweringKeyIndex(), c.expectedIndex);
}

// Size decides before type does. The four units of u"abcd" take 8 bytes, more than the 4 a DWORD
// holds, so that row moves on to the client key's 7. The explicit string lengths matter, because
// they put the closing NUL into the stored bytes and so into the size.
INSTANTIATE_TEST_SUITE_P(
    RegKeyEx, QueryDwordWalk,
    ::testing::Values(DwordCase{"policy DWORD wins", REG_DWORD, u"", ERROR_SUCCESS, 5000, 0},
                      DwordCase{"only the client key", REG_NONE, u"", ERROR_SUCCESS, 7, 1},
                      // "42" with its NUL is 6 bytes: too long for a DWORD, so the next key answers.
                      DwordCase{"two-digit text is skipped", REG_SZ, std::u16string(u"42\0", 3), ERROR_SUCCESS, 7, 1},
                      // "4" with its NUL fits into 4 bytes: an answer of the wrong type ends the walk.
                      DwordCase{"one-digit text stops", REG_SZ, std::u16string(u"4\0", 2), ERROR_BAD_FORMAT, 0, 0},
                      DwordCase{"long binary is skipped", REG_BINARY, u"abcd", ERROR_SUCCESS, 7, 1}),
    testsupport::CaseName());

TEST_F(RegKeyExPolicyTest, MissingEverywhereGivesTheLastKeysAnswer)
{
    OpenBoth();
    DWORD value = 0;
    EXPECT_EQ(m_keys.QueryDWORD(u"Nothing", value), ERROR_FILE_NOT_FOUND);
    // A missing value does not end the walk, so the last key asked is the one on record.
    EXPECT_EQ(m_keys.GetAnsweringKeyIndex(), 1);
    CString text;
    EXPECT_EQ(m_keys.QueryString(u"Nothing", text), ERROR_FILE_NOT_FOUND);
    DWORD type = 0;
    EXPECT_FALSE(m_keys.QueryValueType(u"Nothing", type));
}

struct StringCase {
    const char* what;
    DWORD type;
    std::u16string chars;  // stored as given
    LSTATUS expectedResult;
    std::u16string expectedText;
    friend void PrintTo(const StringCase& c, std::ostream* os) { *os << c.what; }
};

class QueryStringForms : public RegKeyExPolicyTest, public ::testing::WithParamInterface<StringCase> {};

TEST_P(QueryStringForms, ReadsTheFirstKeysText)
{
    const StringCase& c = GetParam();
    OpenBoth();
    SetChars(HKEY_LOCAL_MACHINE, kPolicy, u"Text", c.type, c.chars);
    // The second key holds a different text under the same name, so a walk that went on too far
    // would return it.
    SetString(HKEY_LOCAL_MACHINE, kClient, u"Text", u"from the client key");

    // Starts out filled, because the failing rows expect an empty string: old content must not
    // survive an error.
    CString text(u"left over");
    EXPECT_EQ(m_keys.QueryString(u"Text", text), c.expectedResult);
    EXPECT_EQ(text.Str(), c.expectedText);
    // Checked separately because of embedded NULs: the multi-string row must count all 5 units,
    // not just the 1 before its first NUL.
    EXPECT_EQ(text.GetLength(), static_cast<int>(c.expectedText.size()));
    EXPECT_EQ(m_keys.GetAnsweringKeyIndex(), 0) << "a value present in the first key ends the walk";
}

// Only the multi-string keeps everything that was stored; the other texts end at their first NUL,
// so "ab", NUL, "cd", NUL gives "ab". The two failing rows still report key 0: unlike an oversized
// value in QueryDWORD, a value of the wrong form here ends the walk instead of passing it on.
INSTANTIATE_TEST_SUITE_P(
    RegKeyEx, QueryStringForms,
    ::testing::Values(StringCase{"plain", REG_SZ, std::u16string(u"PCL5\0", 5), ERROR_SUCCESS, u"PCL5"},
                      StringCase{"runs to the first NUL", REG_SZ, std::u16string(u"ab\0cd\0", 6), ERROR_SUCCESS, u"ab"},
                      StringCase{"expand not expanded", REG_EXPAND_SZ, std::u16string(u"%TEMP%\\x\0", 9), ERROR_SUCCESS,
                                 u"%TEMP%\\x"},
                      StringCase{"multi keeps its NULs", REG_MULTI_SZ, std::u16string(u"A\0B\0\0", 5), ERROR_SUCCESS,
                                 std::u16string(u"A\0B\0\0", 5)},
                      StringCase{"empty value", REG_SZ, u"", ERROR_BAD_FORMAT, u""},
                      StringCase{"a DWORD is no text", REG_DWORD, std::u16string(u"\x0005\0", 2), ERROR_BAD_FORMAT, u""}),
    testsupport::CaseName());

// With no key open, reads and enumeration answer ERROR_INVALID_FUNCTION while writes answer
// ERROR_INVALID_HANDLE, so callers can tell both from a missing value.
TEST_F(RegKeyExPolicyTest, EmptyListAnswersWithoutAKey)
{
    DWORD value = 0;
    CString text;
    BYTE buffer[4];
    DWORD size = sizeof buffer;
    DWORD type = 0;
    DWORD index = 0;
    EXPECT_TRUE(m_keys.IsEmpty());
    EXPECT_EQ(m_keys.QueryDWORD(u"Port", value), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(m_keys.QueryString(u"Port", text), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(m_keys.QueryValue(u"Port", buffer, size), ERROR_INVALID_FUNCTION);
    EXPECT_FALSE(m_keys.QueryValueType(u"Port", type));
    EXPECT_EQ(m_keys.SetValue(u"Port", buffer, 4, REG_DWORD), ERROR_INVALID_HANDLE);
    EXPECT_EQ(m_keys.SetString(u"Port", u"x"), ERROR_INVALID_HANDLE);
    EXPECT_EQ(m_keys.EnumValue(index, text, type), ERROR_INVALID_FUNCTION);
    // No key was asked, so the index stays put; with a key open it advances even at the end of the
    // values.
    EXPECT_EQ(index, 0u);
    // -1 stands for no key having answered.
    EXPECT_EQ(m_keys.GetAnsweringKeyIndex(), -1);
}

TEST_F(RegKeyExPolicyTest, OpenOfAMissingKeyLeavesTheListAsItWas)
{
    EXPECT_EQ(m_keys.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nowhere", KEY_READ), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(m_keys.IsEmpty());
}

TEST_F(RegKeyExPolicyTest, EnumerationStaysOnTheKeyThatAnsweredFirst)
{
    OpenBoth();
    // The policy key has no values: its "no more items" is the answer, the client key's values are
    // not merged in.
    SetDword(HKEY_LOCAL_MACHINE, kClient, u"Port", 1);
    DWORD index = 0;
    CString name;
    DWORD type = 0;
    EXPECT_EQ(m_keys.EnumValue(index, name, type), ERROR_NO_MORE_ITEMS);
    // The index moved from 0 to 1 although no value was returned.
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(m_keys.GetAnsweringKeyIndex(), 0);
    EXPECT_EQ(m_keys.EnumValue(index, name, type), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(index, 2u) << "the index advances whatever the answer";
}

TEST_F(RegKeyExPolicyTest, EnumValueWalksOneKeysValuesWithTheirTypes)
{
    OpenBoth();
    SetDword(HKEY_LOCAL_MACHINE, kPolicy, u"Port", 1);
    SetString(HKEY_LOCAL_MACHINE, kPolicy, u"ConnServer", u"host");
    std::vector<std::pair<std::u16string, DWORD>> seen;
    // The loop never increments this itself, since EnumValue advances it on each call.
    DWORD index = 0;
    for (;;) {
        CString name;
        DWORD type = 0;
        LSTATUS result = m_keys.EnumValue(index, name, type);
        if (result == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(result, ERROR_SUCCESS);
        seen.emplace_back(name.Str(), type);
        // Bounds the loop in case the end is never reported.
        ASSERT_LT(seen.size(), 10u);
    }
    ASSERT_EQ(seen.size(), 2u);
    // Sorted first, so the test does not depend on the order in which the registry lists values.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen[0], std::make_pair(std::u16string(u"ConnServer"), REG_SZ));
    EXPECT_EQ(seen[1], std::make_pair(std::u16string(u"Port"), REG_DWORD));
}

TEST_F(RegKeyExPolicyTest, EnumKeyListsSubKeys)
{
    // Creating the sub-key brings its parent into being too, which is the key opened next.
    CreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvalis\\Client\\Printers\\One");
    ASSERT_EQ(m_keys.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvalis\\Client\\Printers", KEY_READ), ERROR_SUCCESS);
    DWORD index = 0;
    CString name;
    EXPECT_EQ(m_keys.EnumKey(index, name), ERROR_SUCCESS);
    EXPECT_EQ(name.Str(), u"One");
    // The first call moved the index to 1, past the only sub-key.
    EXPECT_EQ(m_keys.EnumKey(index, name), ERROR_NO_MORE_ITEMS);
}

TEST_F(RegKeyExPolicyTest, ContinuingAfterCloseAllFailsCleanly)
{
    OpenBoth();
    DWORD index = 0;
    CString name;
    DWORD type = 0;
    // Ties the enumeration to a key. CloseAll has to undo that, or the next call would go to a
    // closed key.
    m_keys.EnumValue(index, name, type);
    EXPECT_EQ(m_keys.CloseAll(), ERROR_SUCCESS);
    EXPECT_EQ(m_keys.EnumValue(index, name, type), ERROR_INVALID_FUNCTION);
}

TEST_F(RegKeyExPolicyTest, WritesGoToTheFirstKeyThatAccepts)
{
    OpenBoth(KEY_READ);  // the policy key is open for reading only
    // The policy key refuses the write for lack of access, and the list then tries the client key.
    EXPECT_EQ(m_keys.SetString(u"SelectedPrinter", u"Office"), ERROR_SUCCESS);
    EXPECT_EQ(m_keys.GetAnsweringKeyIndex(), 1);
    EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, kClient, u"SelectedPrinter"), u"Office");
    EXPECT_FALSE(GetRaw(HKEY_LOCAL_MACHINE, kPolicy, u"SelectedPrinter").has_value());
}

TEST_F(RegKeyExPolicyTest, QueryValueReadsRawBytesOfTheFirstHolder)
{
    OpenBoth();
    SetDword(HKEY_LOCAL_MACHINE, kClient, u"Port", 4000);
    DWORD value = 0;
    // Passed in as the room in the buffer and returned as the number of bytes stored, here 4 both
    // times.
    DWORD size = sizeof value;
    EXPECT_EQ(m_keys.QueryValue(u"Port", reinterpret_cast<LPBYTE>(&value), size), ERROR_SUCCESS);
    EXPECT_EQ(value, 4000u);
    EXPECT_EQ(size, 4u);
    DWORD type = 0;
    EXPECT_TRUE(m_keys.QueryValueType(u"Port", type));
    EXPECT_EQ(type, REG_DWORD);
    // The policy key is open but lacks the value, so the answer comes from index 1.
    EXPECT_EQ(m_keys.GetAnsweringKeyIndex(), 1);
}

}  // namespace
