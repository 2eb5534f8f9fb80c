/*
 * Checks the string class and two collection classes through small, separate examples. The string
 * tests cover buffer access, searching, formatting, tokens and string tables; the collection tests
 * walk lists and maps by position and remove entries on the way. Only the string-table test
 * touches shared state, the resource handle and the registered tables, and it puts both back at
 * its end.
 */
#include <gtest/gtest.h>

#include "classlib/Collections.h"
#include "classlib/ResourceHandle.h"
#include "classlib/String.h"
#include "platform/Resources.h"

TEST(CStringTest, BufferRoundTripAndEditing)
{
    CString s;
    char16_t* buf = s.GetBuffer(10);
    buf[0] = u'a';
    buf[1] = u'b';
    // ReleaseBuffer without a length measures up to this terminator, so the string becomes 2 long
    // and not 10.
    buf[2] = 0;
    s.ReleaseBuffer();
    EXPECT_EQ(s.GetLength(), 2);
    s += u"cd";
    EXPECT_EQ(s, CString(u"abcd"));
    EXPECT_EQ(s.Mid(1, 2), CString(u"bc"));
    // A count beyond the end is cut to the length, here from 10 to 4.
    EXPECT_EQ(s.Left(10), CString(u"abcd"));
    EXPECT_EQ(s.Right(1), CString(u"d"));
    EXPECT_EQ(s.Find(u'c'), 2);
    EXPECT_EQ(s.ReverseFind(u'x'), -1);
    CString t(u"  x y  ");
    EXPECT_EQ(t.Trim(), CString(u"x y"));
    EXPECT_EQ(CString(u"ABC").CompareNoCase(u"abc"), 0);
    CString f;
    f.Format("%s=%d", CString(u"k"), 5);
    EXPECT_EQ(f, CString(u"k=5"));
}

// Strings come from the framework's resource module once start-up has chosen a language library.
TEST(CStringTest, LoadStringReadsTheResourceModule)
{
    // Serves only as a key that differs from null; nothing is read through it.
    const auto language = reinterpret_cast<HINSTANCE>(0x5150);
    platform::resources::RegisterStringTable(nullptr, {{64001, u"own"}});
    platform::resources::RegisterStringTable(language, {{64001, u"translated"}});
    CString text;
    EXPECT_TRUE(text.LoadString(64001));
    EXPECT_EQ(text, CString(u"own"));
    AfxSetResourceHandle(language);
    EXPECT_TRUE(text.LoadString(64001));
    EXPECT_EQ(text, CString(u"translated"));
    // The handle goes back to null before its table is removed, so that later loads do not look in
    // a table that is gone.
    AfxSetResourceHandle(nullptr);
    platform::resources::UnregisterStringTable(language);
    platform::resources::UnregisterStringTable(nullptr);
}

TEST(CStringTest, TokenizeWalksTokensAndEnds)
{
    CString s(u"a,,b;c");
    int pos = 0;
    std::vector<std::u16string> tokens;
    // The end is told by pos becoming -1, not by an empty token. The two commas after "a" act as
    // one separator, so no empty token appears between "a" and "b".
    for (CString tok = s.Tokenize(u",;", pos); pos != -1; tok = s.Tokenize(u",;", pos)) tokens.push_back(tok.Str());
    EXPECT_EQ(tokens, (std::vector<std::u16string>{u"a", u"b", u"c"}));
}

TEST(Collections, ListKeepsOrderAndRemovesAtPosition)
{
    CList<int> list;
    list.AddTail(2);
    list.AddTail(3);
    list.AddHead(1);
    POSITION two = list.Find(2);
    ASSERT_NE(two, nullptr);
    list.RemoveAt(two);
    std::vector<int> seen;
    // GetNext returns the element at p and moves p on, to null after the last one, so the loop
    // header has no step of its own.
    for (POSITION p = list.GetHeadPosition(); p != nullptr;) seen.push_back(list.GetNext(p));
    EXPECT_EQ(seen, (std::vector<int>{1, 3}));
    EXPECT_EQ(list.RemoveHead(), 1);
    EXPECT_EQ(list.GetCount(), 1);
    list.RemoveAll();
    EXPECT_THROW(list.GetHead(), std::out_of_range);
}

TEST(Collections, MapWalksInAscendingKeyOrderAndSurvivesRemoval)
{
    CMap<int, int, CString, const CString&> map;
    map.SetAt(30, CString(u"c"));
    map.SetAt(10, CString(u"a"));
    map.SetAt(20, CString(u"b"));
    std::vector<int> keys;
    for (POSITION p = map.GetStartPosition(); p != nullptr;) {
        int k;
        CString v;
        map.GetNextAssoc(p, k, v);
        keys.push_back(k);
        // GetNextAssoc has already moved p to the entry for 20, so removing 10 does not disturb
        // the walk.
        if (k == 10) map.RemoveKey(10);  // the walk goes on from the next key
    }
    EXPECT_EQ(keys, (std::vector<int>{10, 20, 30}));
    CString v;
    EXPECT_FALSE(map.Lookup(10, v));
    EXPECT_TRUE(map.Lookup(20, v));
    EXPECT_EQ(v, CString(u"b"));
}
