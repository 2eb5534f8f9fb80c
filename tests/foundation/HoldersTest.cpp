/*
 * Checks ownership by counting releases: objects that count their own destruction for the pointer
 * holders, and closers that record their argument for CWinHandle. Copies of a holder share one
 * resource, and the tests let go of them in varied orders to see that the release comes once, with
 * the last. CErrorHandler is checked for keeping its code apart from the thread's. The typed
 * Buffer tests fill storage with a non-zero pattern, allocate again, then compare pointer, size,
 * capacity and contents.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "foundation/common/ArrayPtr.h"
#include "foundation/common/Buffer.h"
#include "foundation/common/ClassPtr.h"
#include "foundation/common/ErrorHandler.h"
#include "foundation/common/WinHandle.h"
#include "platform/Error.h"

using Orvalis::System::Types::CArrayPtr;
using Orvalis::System::Types::CBuffer;
using Orvalis::System::Types::CClassPtr;

namespace {

// Counts its own destructions, so a test sees exactly when and how often a holder deletes.
struct Tracked {
    explicit Tracked(int& deaths) : deaths(deaths) {}
    virtual ~Tracked() { ++deaths; }
    // A reference to the test's own counter, which must therefore outlive the object.
    int& deaths;
};

// One deletion through a Tracked pointer should add one to both counters, as the base destructor
// runs after this one.
struct DerivedTracked : Tracked {
    DerivedTracked(int& deaths, int& derivedDeaths) : Tracked(deaths), derivedDeaths(derivedDeaths) {}
    ~DerivedTracked() override { ++derivedDeaths; }
    int& derivedDeaths;
};

TEST(ClassPtr, ChainOfThreeDeletesOnceWhenTheLastGoes)
{
    int deaths = 0;
    // The holders live on the heap so that the test, not scope, picks the order in which they go.
    auto* first = new CClassPtr<Tracked>(new Tracked(deaths));
    auto* second = new CClassPtr<Tracked>(*first);
    auto* third = new CClassPtr<Tracked>(*second);
    EXPECT_EQ(first->Get(), third->Get());

    delete second;  // from the middle of the chain
    EXPECT_EQ(deaths, 0);
    delete first;
    EXPECT_EQ(deaths, 0);
    EXPECT_EQ(&(*third)->deaths, &deaths);  // still reachable through the last holder
    delete third;
    EXPECT_EQ(deaths, 1);
}

TEST(ClassPtr, ChainOrderOfDestructionDoesNotMatter)
{
    // Each order of letting go of three chained holders must free the object exactly once, at the last.
    const int orders[][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const auto& order : orders) {
        int deaths = 0;
        std::vector<CClassPtr<Tracked>> holders;
        // Without the reserve, growing the vector would relocate holders already in the chain, and
        // the test would no longer exercise the chain it built.
        holders.reserve(3);
        holders.emplace_back(new Tracked(deaths));
        holders.emplace_back(holders[0]);
        holders.emplace_back(holders[1]);
        // For {1, 0, 2} the middle holder lets go first, then the first, and only clearing the
        // last may raise deaths to 1.
        holders[order[0]] = nullptr;
        holders[order[1]] = nullptr;
        EXPECT_EQ(deaths, 0);
        holders[order[2]] = nullptr;
        EXPECT_EQ(deaths, 1);
    }
}

TEST(ClassPtr, DeletesThroughTheVirtualDestructor)
{
    int deaths = 0;
    int derivedDeaths = 0;
    { CClassPtr<Tracked> holder(new DerivedTracked(deaths, derivedDeaths)); }
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(derivedDeaths, 1);
}

// The assignment deletes A at once because a was its only holder. B then has two holders and must
// survive until both are cleared.
TEST(ClassPtr, AssignmentReleasesTheLastHolderAndSharesTheSource)
{
    int deathsA = 0;
    int deathsB = 0;
    CClassPtr<Tracked> a(new Tracked(deathsA));
    CClassPtr<Tracked> b(new Tracked(deathsB));
    a = b;
    EXPECT_EQ(deathsA, 1);
    EXPECT_EQ(a.Get(), b.Get());
    b = nullptr;
    EXPECT_EQ(deathsB, 0);  // a still holds it
    a = nullptr;
    EXPECT_EQ(deathsB, 1);
}

// A has two holders here, so moving a over to B must not delete it. Moving a2 as well takes away
// the last one, and deathsA becomes 1.
TEST(ClassPtr, AssignmentOfAMemberOfAChainKeepsTheOthers)
{
    int deathsA = 0;
    int deathsB = 0;
    CClassPtr<Tracked> a(new Tracked(deathsA));
    CClassPtr<Tracked> a2(a);
    CClassPtr<Tracked> b(new Tracked(deathsB));
    a = b;
    EXPECT_EQ(deathsA, 0);
    a2 = b;
    EXPECT_EQ(deathsA, 1);
    a2 = a;  // already in the same chain
    EXPECT_EQ(deathsB, 0);
}

TEST(ClassPtr, SelfAssignmentChangesNothing)
{
    int deaths = 0;
    CClassPtr<Tracked> alone(new Tracked(deaths));
    Tracked* const object = alone.Get();
    auto& same = alone;
    alone = same;
    EXPECT_EQ(deaths, 0);
    EXPECT_EQ(alone.Get(), object);

    // Handing a holder the object it already owns must not free it either.
    alone = object;
    EXPECT_EQ(deaths, 0);
    // If assigning the raw pointer took copy out of the chain as a separate owner, clearing alone
    // would already free the object. The count staying at 0 until copy is cleared shows that the
    // two still share it.
    CClassPtr<Tracked> copy(alone);
    copy = object;
    EXPECT_EQ(deaths, 0);
    alone = nullptr;
    EXPECT_EQ(deaths, 0);
    copy = nullptr;
    EXPECT_EQ(deaths, 1);
}

// Assigning a different raw pointer takes a out of its chain without carrying shared along: shared
// keeps the first object and its release leaves the second untouched.
TEST(ClassPtr, RawAssignmentOwnsTheNewObjectAlone)
{
    int deathsA = 0;
    int deathsB = 0;
    CClassPtr<Tracked> a(new Tracked(deathsA));
    CClassPtr<Tracked> shared(a);
    a = new Tracked(deathsB);
    EXPECT_EQ(deathsA, 0);  // shared still holds the first object
    shared = nullptr;
    EXPECT_EQ(deathsA, 1);
    EXPECT_EQ(deathsB, 0);
}

TEST(ArrayPtr, LastHolderDeletesTheArrayOnce)
{
    // A local class cannot use an automatic variable of the enclosing function, so the counter is
    // static. It keeps its value between runs in one process, hence the reset.
    static int deaths;
    deaths = 0;
    struct Element {
        ~Element() { ++deaths; }
    };
    {
        CArrayPtr<Element> outer;
        {
            CArrayPtr<Element> array(new Element[4]);
            outer = array;
        }
        EXPECT_EQ(deaths, 0);
    }
    // Four element destructors for one array of four: fewer would mean the array form of delete
    // was not used, more that both holders deleted it.
    EXPECT_EQ(deaths, 4);
}

// A closer that records what it was asked to close.
std::vector<std::intptr_t> g_closed;
// The closer is a template argument and carries no state of its own, so it records into a global.
BOOL RecordClose(void* handle)
{
    g_closed.push_back(reinterpret_cast<std::intptr_t>(handle));
    return TRUE;
}
int RecordCloseInt(int handle)
{
    g_closed.push_back(handle);
    return 0;
}
using CRecordedHandle = CWinHandle<void*, RecordClose>;

// g_closed outlives each test, so it is emptied first and the counts start from zero.
class WinHandle : public ::testing::Test {
protected:
    void SetUp() override { g_closed.clear(); }
};

// Windows calls report a failed open as either INVALID_HANDLE_VALUE or null, so both count as
// nothing to close, as do -1 and 0 for integer handles. Each holder has its own block so that its
// destructor has run before the check.
TEST_F(WinHandle, FailedOpenValuesAreNeverClosed)
{
    { CRecordedHandle invalid(INVALID_HANDLE_VALUE); }
    { CRecordedHandle null(nullptr); }
    { CRecordedHandle empty; }
    { CWinHandle<int, RecordCloseInt> invalid(-1); }
    { CWinHandle<int, RecordCloseInt> zero(0); }
    EXPECT_TRUE(g_closed.empty());
}

TEST_F(WinHandle, EmptyValueIsInvalidHandleValue)
{
    CRecordedHandle empty;
    EXPECT_EQ(empty.Get(), INVALID_HANDLE_VALUE);
    CWinHandle<int, RecordCloseInt> number;
    EXPECT_EQ(number.Get(), -1);
}

TEST_F(WinHandle, LastCopyClosesOnceAndReassignmentClosesTheOld)
{
    // Made-up values will do, since the closer only records them and no system call sees them.
    void* const first = reinterpret_cast<void*>(0x100);
    void* const second = reinterpret_cast<void*>(0x200);
    {
        CRecordedHandle a(first);
        CRecordedHandle b(a);
        {
            CRecordedHandle c(b);
        }
        EXPECT_TRUE(g_closed.empty());
        a = second;
        EXPECT_TRUE(g_closed.empty());  // b still holds the first
        // This drops the last holder of 0x100, which is closed here. a and b then both hold 0x200,
        // and leaving the block adds just one more entry.
        b = a;
        ASSERT_EQ(g_closed.size(), 1u);
        EXPECT_EQ(g_closed[0], 0x100);
        EXPECT_EQ(static_cast<void*>(b), second);
    }
    ASSERT_EQ(g_closed.size(), 2u);
    EXPECT_EQ(g_closed[1], 0x200);
}

// The two codes must not leak either way: the handler starts at 0 although the thread's code is
// set, and setting the handler's leaves the thread's alone.
TEST(ErrorHandler, KeepsItsOwnCodeApartFromTheThreads)
{
    ::SetLastError(ERROR_ACCESS_DENIED);
    CErrorHandler handler;
    EXPECT_EQ(handler.GetLastError(), 0u);
    handler.SetLastError(ERROR_MORE_DATA);
    EXPECT_EQ(handler.GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(::GetLastError(), ERROR_ACCESS_DENIED);
}

// Runs for one-byte and two-byte elements, so a mix-up of element and byte counts shows: 16
// char16_t elements take 32 bytes.
template <typename T>
class Buffer : public ::testing::Test {};
using BufferElements = ::testing::Types<unsigned char, char, char16_t>;
TYPED_TEST_SUITE(Buffer, BufferElements);

// The count is given apart from the buffer's size so that a test can look past the size, but it
// must not exceed the capacity.
template <typename T>
bool AllZero(const CBuffer<T>& buffer, DWORD count)
{
    for (DWORD i = 0; i < count; ++i) {
        if (buffer.GetData()[i] != T{}) return false;
    }
    return true;
}

// Fills up to the capacity, not the size, with letters from 'a' to 'z' repeating. None is zero, so
// anything left uncleared is visible; index 3 holds 'd'.
template <typename T>
void Scribble(CBuffer<T>& buffer)
{
    for (DWORD i = 0; i < buffer.GetCapacity(); ++i) buffer.GetData()[i] = static_cast<T>('a' + i % 26);
}

TYPED_TEST(Buffer, StartsEmpty)
{
    CBuffer<TypeParam> buffer;
    EXPECT_EQ(buffer.GetData(), nullptr);
    EXPECT_EQ(buffer.GetSize(), 0u);
    EXPECT_EQ(buffer.GetCapacity(), 0u);
}

TYPED_TEST(Buffer, AllocateZeroRefusesAndKeepsEverything)
{
    CBuffer<TypeParam> buffer;
    EXPECT_FALSE(buffer.Allocate(0));
    EXPECT_EQ(buffer.GetData(), nullptr);

    ASSERT_TRUE(buffer.Allocate(16));
    Scribble(buffer);
    TypeParam* const data = buffer.GetData();
    EXPECT_FALSE(buffer.Allocate(0));
    EXPECT_EQ(buffer.GetData(), data);
    EXPECT_EQ(buffer.GetSize(), 16u);
    EXPECT_EQ(buffer.GetCapacity(), 16u);
    EXPECT_EQ(data[3], static_cast<TypeParam>('d'));
}

// Asking for 100 out of 1024 keeps the block and its capacity, yet clears elements 100 to 1023
// too, so no old content lingers beyond the new size.
TYPED_TEST(Buffer, WithinCapacityZeroesAllOfItInPlace)
{
    CBuffer<TypeParam> buffer;
    ASSERT_TRUE(buffer.Allocate(1024));
    Scribble(buffer);
    TypeParam* const data = buffer.GetData();

    ASSERT_TRUE(buffer.Allocate(100));
    EXPECT_EQ(buffer.GetData(), data);
    EXPECT_EQ(buffer.GetSize(), 100u);
    EXPECT_EQ(buffer.GetCapacity(), 1024u);
    EXPECT_TRUE(AllZero(buffer, 1024));
}

TYPED_TEST(Buffer, BeyondCapacityAllocatesAnewZeroed)
{
    CBuffer<TypeParam> buffer;
    ASSERT_TRUE(buffer.Allocate(1024));
    Scribble(buffer);
    ASSERT_TRUE(buffer.Allocate(2000));
    EXPECT_EQ(buffer.GetSize(), 2000u);
    EXPECT_EQ(buffer.GetCapacity(), 2000u);
    EXPECT_TRUE(AllZero(buffer, 2000));
}

TYPED_TEST(Buffer, CopiesShareTheStorageAndSeeItsZeroing)
{
    CBuffer<TypeParam> original;
    ASSERT_TRUE(original.Allocate(64));
    Scribble(original);
    CBuffer<TypeParam> copy(original);
    EXPECT_EQ(copy.GetData(), original.GetData());
    EXPECT_EQ(copy.GetSize(), 64u);
    EXPECT_EQ(copy.GetCapacity(), 64u);

    // 8 fits in the capacity of 64, so the shared block is cleared in place. A smaller Allocate on
    // one copy thus wipes the contents that the others see.
    ASSERT_TRUE(original.Allocate(8));
    EXPECT_EQ(original.GetSize(), 8u);
    EXPECT_EQ(copy.GetSize(), 64u);  // each copy keeps its own size
    EXPECT_TRUE(AllZero(copy, 64));
}

TYPED_TEST(Buffer, GrowingOneCopyLeavesTheOthersTheirStorage)
{
    CBuffer<TypeParam> original;
    ASSERT_TRUE(original.Allocate(32));
    Scribble(original);
    CBuffer<TypeParam> copy;
    copy = original;
    TypeParam* const shared = original.GetData();

    // 64 exceeds the capacity of 32, so original moves to a new block and copy is left holding the
    // old one with its letters.
    ASSERT_TRUE(original.Allocate(64));
    EXPECT_NE(original.GetData(), shared);
    EXPECT_EQ(copy.GetData(), shared);
    EXPECT_EQ(copy.GetData()[1], static_cast<TypeParam>('b'));

    original.Free();
    EXPECT_EQ(original.GetData(), nullptr);
    EXPECT_EQ(original.GetSize(), 0u);
    EXPECT_EQ(original.GetCapacity(), 0u);
    EXPECT_EQ(copy.GetData()[1], static_cast<TypeParam>('b'));
}

}  // namespace
