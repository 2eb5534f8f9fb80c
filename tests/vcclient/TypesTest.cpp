/*
 * Checks the ownership, storage and locking rules of the client's basic types. Pointer, handle and
 * list tests count deletions or closes, so they see when a resource is released as well as whether
 * it is. Buffer tests look at size, capacity, contents and storage address together, because reuse
 * and zero filling cannot be told from the text alone. Lock tests use a second thread where
 * ownership matters, since the thread that holds a lock can take it again.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/Sync.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"
#include "vcclient/Buffer.h"
#include "vcclient/Synchronization.h"
#include "vcclient/Types.h"

namespace {

using namespace Orvalis::System::Types;
using Orvalis::System::Synchronization::CCriticalSection;
using Orvalis::System::Synchronization::CMutex;

// Counts its deletions, so a test sees exactly when the last holder let go.
struct Tracked {
    explicit Tracked(int& deletions) : m_deletions(deletions) {}
    virtual ~Tracked() { ++m_deletions; }
    // Refers to a counter in the test, so the count can still be read after the object is gone;
    // the counter must outlive the object.
    int& m_deletions;
};

TEST(ClassPtr, TheLastOfTwoChainedHoldersDeletesTheObject)
{
    int deletions = 0;
    // Allocated on the heap so that the original holder can be destroyed before its copy, the
    // reverse of the usual scope order.
    auto* first = new CClassPtr<Tracked>(new Tracked(deletions));
    {
        CClassPtr<Tracked> second(*first);
        EXPECT_EQ(second.Get(), first->Get());
        delete first;
        EXPECT_EQ(deletions, 0) << "the second holder still holds it";
        EXPECT_FALSE(second.IsShared());
    }
    EXPECT_EQ(deletions, 1);
}

TEST(ClassPtr, ResetOfAMiddleHolderKeepsTheChainWhole)
{
    int deletions = 0;
    CClassPtr<Tracked> a(new Tracked(deletions));
    CClassPtr<Tracked> b(a);
    CClassPtr<Tracked> c(b);
    // The chain is a, b, c. Taking out b must link a and c to each other; otherwise a.Reset()
    // would take itself for the last holder and delete the object that c still uses.
    b.Reset();
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(b.Previous(), nullptr);
    EXPECT_EQ(b.Next(), nullptr);
    EXPECT_EQ(deletions, 0);
    a.Reset();
    EXPECT_EQ(deletions, 0) << "c is still chained";
    EXPECT_FALSE(c.IsShared());
    // c is the last holder, so taking a new object deletes the old one and the count becomes 1.
    // The new object is deleted when c leaves the scope, after the check.
    c.Reset(new Tracked(deletions));
    EXPECT_EQ(deletions, 1);
}

TEST(ClassPtr, JoinBeforePutsTheHolderInFrontAndSharesTheValue)
{
    int deletions = 0;
    CClassPtr<Tracked> stream(new Tracked(deletions));
    CClassPtr<Tracked> first;
    CClassPtr<Tracked> second;
    first.JoinBefore(stream);
    // A holder is inserted directly in front of the given one, so the order becomes first, second,
    // stream. The object then survives until the last of the three is reset, whichever place it
    // had.
    second.JoinBefore(stream);
    EXPECT_EQ(stream.Previous(), &second);
    EXPECT_EQ(second.Previous(), &first);
    EXPECT_EQ(first.Get(), stream.Get());
    stream.Reset();
    first.Reset();
    EXPECT_EQ(deletions, 0);
    second.Reset();
    EXPECT_EQ(deletions, 1);
}

TEST(ClassPtr, AssigningWithinTheSameChainChangesNothing)
{
    int deletions = 0;
    CClassPtr<Tracked> a(new Tracked(deletions));
    CClassPtr<Tracked> b(a);
    b = a;
    // Unlinking a and joining it behind b would turn the order into b, a. That a.Next() is still b
    // shows that the links were left alone.
    a = b;
    EXPECT_EQ(deletions, 0);
    EXPECT_EQ(a.Next(), &b);
}

// Global because the close function is a template argument with a fixed signature and has no other
// place to keep its count.
int g_closed = 0;
BOOL CountingClose(HANDLE)
{
    ++g_closed;
    return TRUE;
}

struct HandleCase {
    const char* what;
    // An integer, so that the table can hold null, -1 and an ordinary value; the test casts it to
    // a HANDLE.
    std::intptr_t value;
    int closes;
    friend void PrintTo(const HandleCase& c, std::ostream* os) { *os << c.what; }
};
class WinHandleRelease : public ::testing::TestWithParam<HandleCase> {};

TEST_P(WinHandleRelease, ClosesOnlyARealHandle)
{
    // The cases share the counter, so each run starts it at zero. The handle lives in an inner
    // block to make its destructor run before the check.
    g_closed = 0;
    {
        CWinHandle<HANDLE, CountingClose> handle(reinterpret_cast<HANDLE>(GetParam().value));
    }
    EXPECT_EQ(g_closed, GetParam().closes);
}

// Both null and all bits set count as no handle and must not reach the close function. 0x1234 can
// be a made-up value because CountingClose never uses it.
INSTANTIATE_TEST_SUITE_P(Types, WinHandleRelease,
                         ::testing::Values(HandleCase{"null", 0, 0}, HandleCase{"all bits set", -1, 0},
                                           HandleCase{"a handle", 0x1234, 1}),
                         testsupport::CaseName{});

TEST(WinHandle, EmptyValueIsAllBitsSet)
{
    CWinHandle<HANDLE, CountingClose> handle;
    EXPECT_EQ(handle.Get(), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(handle.IsValid());
}

TEST(PointerList, OwnsItsObjectsAndSkipsNull)
{
    int deletions = 0;
    auto* kept = new Tracked(deletions);
    {
        CPointerList<Tracked> list;
        list.Add(nullptr);
        EXPECT_TRUE(list.IsEmpty());
        list.Add(new Tracked(deletions));
        list.Add(kept);
        list.Add(new Tracked(deletions));
        EXPECT_TRUE(list.Contains(kept));
        // Remove deletes the object as well as its node. From here on, kept is just an address to
        // look for and must not be dereferenced.
        EXPECT_TRUE(list.Remove(kept));
        EXPECT_EQ(deletions, 1) << "a removed object is deleted";
        EXPECT_FALSE(list.Contains(kept));
        EXPECT_FALSE(list.Remove(kept));
        int count = 0;
        for (auto* node = list.Head(); node != nullptr; node = node->Next()) ++count;
        EXPECT_EQ(count, 2);
    }
    // One deletion came from Remove and two from the list's destructor; the null was never stored.
    EXPECT_EQ(deletions, 3);
}

TEST(PointerList, RemovingTheTailKeepsAppendingRight)
{
    int deletions = 0;
    CPointerList<Tracked> list;
    auto* a = new Tracked(deletions);
    auto* b = new Tracked(deletions);
    list.Add(a);
    list.Add(b);
    // The list has to move its tail back to a. If it still pointed to the removed node, c would be
    // attached there and a walk from Head would not find it.
    list.Remove(b);
    auto* c = new Tracked(deletions);
    list.Add(c);
    ASSERT_NE(list.Head(), nullptr);
    EXPECT_EQ(list.Head()->Object(), a);
    ASSERT_NE(list.Head()->Next(), nullptr);
    EXPECT_EQ(list.Head()->Next()->Object(), c);
}

TEST(ByteBuffer, AllocateOfZeroChangesNothing)
{
    CByteBuffer buffer;
    ASSERT_TRUE(buffer.Allocate(8));
    buffer.GetData()[0] = 7;
    // A refused size leaves the buffer as it was: still 8 bytes, with the 7 in place. Resize
    // differs, as it accepts zero.
    EXPECT_FALSE(buffer.Allocate(0));
    EXPECT_EQ(buffer.GetSize(), 8u);
    EXPECT_EQ(buffer.GetData()[0], 7);
}

TEST(ByteBuffer, AllocateWithinTheCapacityReusesAndZeroFills)
{
    CByteBuffer buffer;
    ASSERT_TRUE(buffer.Allocate(16));
    unsigned char* const storage = buffer.GetData();
    std::fill(storage, storage + 16, 0xAA);
    ASSERT_TRUE(buffer.Allocate(4));
    EXPECT_EQ(buffer.GetData(), storage);
    EXPECT_EQ(buffer.GetSize(), 4u);
    EXPECT_EQ(buffer.GetCapacity(), 16u);
    // All 16 bytes of the old capacity are cleared, not just the 4 now in use, so nothing of the
    // earlier contents stays behind the new size.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(storage[i], 0) << i;
}

TEST(ByteBuffer, ResizeKeepingGrowsWithTheContentsAndShrinksZeroFilling)
{
    CByteBuffer buffer;
    ASSERT_TRUE(buffer.Allocate(3));
    buffer.GetData()[0] = 1;
    buffer.GetData()[1] = 2;
    buffer.GetData()[2] = 3;
    // With true the contents are kept. Growing from 3 to 10 copies 1, 2, 3 and clears the rest;
    // shrinking to 1 keeps the first byte, clears those behind it and leaves the capacity at 10.
    ASSERT_TRUE(buffer.Resize(10, true));
    EXPECT_EQ(buffer.GetCapacity(), 10u);
    EXPECT_EQ(buffer.GetData()[2], 3);
    EXPECT_EQ(buffer.GetData()[3], 0);
    ASSERT_TRUE(buffer.Resize(1, true));
    EXPECT_EQ(buffer.GetData()[0], 1);
    EXPECT_EQ(buffer.GetData()[1], 0);
    EXPECT_EQ(buffer.GetCapacity(), 10u);
    // Size zero is accepted here and the storage stays, so its first byte can still be read and is
    // now 0.
    ASSERT_TRUE(buffer.Resize(0, true));
    EXPECT_EQ(buffer.GetSize(), 0u);
    EXPECT_EQ(buffer.GetData()[0], 0);
}

TEST(WideBuffer, WithoutStorageIsEmptyAndComparesBelowEveryText)
{
    CWideBuffer text;
    EXPECT_EQ(std::u16string(text.GetString()), u"");
    EXPECT_EQ(text.GetLength(), 0u);
    // A buffer without storage ranks below even the empty text, although GetString gives the same
    // characters for both. A null argument ranks lower still, hence the 1.
    EXPECT_EQ(text.Compare(u"", false), -1);
    EXPECT_EQ(text.Compare(u"a", true), -1);
    EXPECT_EQ(text.Compare(nullptr, false), 1);
}

TEST(WideBuffer, AssignAndCopyDoNotShareStorage)
{
    CWideBuffer a(u"printer");
    CWideBuffer b(a);
    EXPECT_NE(a.GetData(), b.GetData());
    b.MakeUpper();
    EXPECT_EQ(std::u16string(a.GetString()), u"printer");
    EXPECT_EQ(std::u16string(b.GetString()), u"PRINTER");
    // The cast gives the null a text type, which selects the overload for pointers. The failed
    // call must keep the old text.
    EXPECT_FALSE(a.Assign(static_cast<const char16_t*>(nullptr)));
    EXPECT_EQ(std::u16string(a.GetString()), u"printer");
    // The source is the destination here, so the text must not be released or cleared before it
    // has been copied.
    a.Assign(a);
    EXPECT_EQ(std::u16string(a.GetString()), u"printer") << "assigning its own text";
}

TEST(WideBuffer, AppendGrowsWithSlackAndCutsToTheCount)
{
    CWideBuffer text(u"ab");
    ASSERT_TRUE(text.Append(u"cdef", 2));
    EXPECT_EQ(std::u16string(text.GetString()), u"abcd");
    // The size counts characters: 2 present, 2 appended, 1 terminator and 1024 spare, 1029 in all.
    // The next piece needs 4 + 3 + 1 = 8, so the storage does not move.
    EXPECT_EQ(text.GetSize(), 2u + 2u + 1u + 1024u);
    const char16_t* const storage = text.GetData();
    ASSERT_TRUE(text.Append(u"xyz"));
    EXPECT_EQ(text.GetData(), storage) << "the slack takes the next piece";
    EXPECT_EQ(std::u16string(text.GetString()), u"abcdxyz");
    EXPECT_FALSE(text.Append(u""));
    EXPECT_FALSE(text.Append(nullptr));
    // The source ends at the very terminator that the append overwrites, so its length has to be
    // settled before copying. The 7 characters become 14 and still fit.
    ASSERT_TRUE(text.Append(text.GetString()));
    EXPECT_EQ(std::u16string(text.GetString()), u"abcdxyzabcdxyz");
}

TEST(WideBuffer, AppendToAnEmptyBuffer)
{
    CWideBuffer text;
    ASSERT_TRUE(text.Append(u"Sent "));
    EXPECT_EQ(std::u16string(text.GetString()), u"Sent ");
}

struct EndsCase {
    const char* what;
    const char16_t* text;
    const char16_t* tail;
    bool ignoreCase;
    bool expected;
    friend void PrintTo(const EndsCase& c, std::ostream* os) { *os << c.what; }
};
class WideEndsWith : public ::testing::TestWithParam<EndsCase> {};

TEST_P(WideEndsWith, ComparesTheLastCharacters)
{
    const CWideBuffer text(GetParam().text);
    EXPECT_EQ(text.EndsWith(GetParam().tail, GetParam().ignoreCase), GetParam().expected);
}

// A tail longer than the text (6 characters against 5) must fail before any comparison, which
// would otherwise start in front of the text. Empty and null tails match nothing, unlike the usual
// rule that every text ends with the empty one.
INSTANTIATE_TEST_SUITE_P(
    Types, WideEndsWith,
    ::testing::Values(EndsCase{"same case", u"C:\\x\\DuDiza.dll", u"\\DuDiza.dll", false, true},
                      EndsCase{"other case sensitive", u"C:\\x\\dudiza.DLL", u"\\DuDiza.dll", false, false},
                      EndsCase{"other case ignored", u"C:\\x\\dudiza.DLL", u"\\DuDiza.dll", true, true},
                      EndsCase{"longer than the text", u"a.dll", u"xa.dll", true, false},
                      EndsCase{"empty tail", u"a.dll", u"", true, false},
                      EndsCase{"null tail", u"a.dll", nullptr, true, false}),
    testsupport::CaseName{});

struct TrimCase {
    const char* what;
    const char16_t* text;
    const char16_t* expected;
    friend void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.what; }
};
class WideTrim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(WideTrim, RemovesBlanksAndTabsAtBothEnds)
{
    CWideBuffer text(GetParam().text);
    text.Trim();
    EXPECT_EQ(std::u16string(text.GetString()), GetParam().expected);
    // The reported length is checked apart from the characters, so that it follows the cut at both
    // ends: u" a b\t" goes from 5 to 3.
    EXPECT_EQ(text.GetLength(), std::u16string(GetParam().expected).size());
}

// Just blanks and tabs are trimmed. Line feed and carriage return stay, even at the ends.
INSTANTIATE_TEST_SUITE_P(Types, WideTrim,
                         ::testing::Values(TrimCase{"only blanks and tabs", u" \t \t", u""},
                                           TrimCase{"inner blank stays", u" a b\t", u"a b"},
                                           TrimCase{"nothing to trim", u"ab", u"ab"},
                                           TrimCase{"other white space stays", u"\na\r", u"\na\r"}),
                         testsupport::CaseName{});

TEST(WideBuffer, TokenizeWalksTheSeparatedPieces)
{
    const CWideBuffer text(u"a;;bc;");
    DWORD position = 0;
    CWideBuffer token;
    std::vector<std::u16string> tokens;
    while (text.Tokenize(u";", position, token)) tokens.emplace_back(token.GetString());
    // Two separators in a row give an empty piece, but the one at the end adds none: "a;;bc;"
    // yields a, an empty text and bc.
    EXPECT_EQ(tokens, (std::vector<std::u16string>{u"a", u"", u"bc"}));
    // Back to the start, so that the failure below is due to the empty separator and not to a text
    // already used up.
    position = 0;
    EXPECT_FALSE(text.Tokenize(u"", position, token));
}

TEST(WideBuffer, TruncateAtTheFirstOccurrence)
{
    CWideBuffer text(u"name.dll.bak");
    text.TruncateAt(u".");
    EXPECT_EQ(std::u16string(text.GetString()), u"name");
    text.TruncateAt(u"missing");
    EXPECT_EQ(std::u16string(text.GetString()), u"name");
    // Appending after a cut shows that the length was shortened too; with the old length the 2
    // would land behind the terminator and stay unseen.
    ASSERT_TRUE(text.Append(u"2"));
    EXPECT_EQ(std::u16string(text.GetString()), u"name2");
}

TEST(WideBuffer, FormatMeasuresThenPrints)
{
    CWideBuffer text;
    // The format is narrow, but %s takes a char16_t text. The failed calls below leave this result
    // in place.
    ASSERT_TRUE(text.Format("%u/%i/%X/%s", 4000u, -5, 0xABCDu, u"x"));
    EXPECT_EQ(std::u16string(text.GetString()), u"4000/-5/ABCD/x");
    EXPECT_FALSE(text.Format(""));
    EXPECT_FALSE(text.Format(nullptr));
    EXPECT_EQ(std::u16string(text.GetString()), u"4000/-5/ABCD/x");
}

TEST(WideBuffer, MultiByteRoundTripInTheBuffersCodePage)
{
    CWideBuffer text("Gr\xFC\xDF" "e", 1252);
    EXPECT_EQ(std::u16string(text.GetString()), u"Gr\u00FC\u00DFe");
    CByteBuffer bytes;
    // The two accented letters take 2 bytes each in UTF-8, so the text is 7 bytes long. The size
    // also counts the terminator, which is why the last byte is 0.
    ASSERT_TRUE(text.ToMultiByte(bytes, CP_UTF8));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.GetData())), "Gr\xC3\xBC\xC3\x9F" "e");
    EXPECT_EQ(bytes.GetData()[bytes.GetSize() - 1], 0);
    CWideBuffer empty;
    EXPECT_FALSE(empty.ToMultiByte(bytes, CP_UTF8));
    EXPECT_FALSE(empty.FromMultiByte("", text));
}

TEST(WideBuffer, ACopyConvertsWithTheSameCodePage)
{
    const CWideBuffer original("x", 1251);
    CWideBuffer copy(original);
    // No code page is passed, so the result depends on the copy having taken over 1251 from the
    // original.
    ASSERT_TRUE(copy.AssignMultiByte("\x80"));
    EXPECT_EQ(std::u16string(copy.GetString()), u"\u0402") << "0x80 is Cyrillic DJE in code page 1251, not the euro";
}

TEST(WideBuffer, MakeLowerWithoutStorageDoesNothing)
{
    CWideBuffer text;
    text.MakeLower();
    EXPECT_FALSE(text.HasStorage());
}

TEST(CriticalSection, IsRecursiveLikeTheWindowsOne)
{
    CCriticalSection section;
    EXPECT_TRUE(section.Lock(INFINITE));
    // The same thread enters a second time without blocking, and every successful entry needs its
    // own Unlock.
    EXPECT_TRUE(section.TryLock());
    section.Unlock();
    section.Unlock();
}

class NamedMutex : public testsupport::StateDirTest {};

TEST_F(NamedMutex, LockIsExclusiveBetweenHoldersOfOneName)
{
    CMutex mine;
    CMutex theirs;
    ASSERT_TRUE(mine.Create(u"Global\\QvClientStartSync"));
    ASSERT_TRUE(theirs.Create(u"Global\\QvClientStartSync"));
    ASSERT_TRUE(mine.Lock(INFINITE));
    bool taken = true;
    // The attempt needs another thread: a Windows mutex belongs to a thread, so this one would get
    // it again even through the second object. taken starts as true so that false must come from
    // TryLock.
    std::thread other([&] { taken = theirs.TryLock(); });
    other.join();
    EXPECT_FALSE(taken);
    mine.Unlock();
    std::thread again([&] {
        taken = theirs.Lock(INFINITE);
        // The thread that took the mutex has to release it, so the unlock happens in here and not
        // after the join.
        if (taken) theirs.Unlock();
    });
    again.join();
    EXPECT_TRUE(taken);
}

TEST_F(NamedMutex, AnAbandonedMutexCountsAsTakenSoItIsReleasedAgain)
{
    CMutex first;
    ASSERT_TRUE(first.Create(u"Global\\QvClientStartSync"));
    // first keeps its handle open, so the mutex outlives the thread and is left abandoned.
    std::thread holder([&] { ASSERT_TRUE(first.Lock(INFINITE)); });  // ends without releasing
    holder.join();
    CMutex second;
    ASSERT_TRUE(second.Create(u"Global\\QvClientStartSync"));
    // Windows hands an abandoned mutex to the next waiter with a result of its own. Lock must
    // report that as success; a caller told false would not unlock, and the mutex would stay held.
    ASSERT_TRUE(second.Lock(INFINITE));
    second.Unlock();
    bool taken = false;
    std::thread other([&] {
        taken = first.TryLock();
        if (taken) first.Unlock();
    });
    other.join();
    EXPECT_TRUE(taken) << "the abandoned lock was released by the one that took it over";
}

TEST(Mutex, WithoutAHandleNothingLocks)
{
    CMutex none;
    // Create was never called, so both ways of locking must report failure instead of letting the
    // caller believe it holds something.
    EXPECT_FALSE(none.Lock(0));
    EXPECT_FALSE(none.TryLock());
    none.Unlock();
}

}  // namespace
