/*
 * Exercises CMemFile, which keeps a file's contents in memory, either in a buffer it allocates or
 * in one the caller attaches. ProbeMemFile hooks the allocation calls to count them or make them
 * fail and exposes the inner buffer, so the tests can follow growth in steps, failed growth and
 * ownership across Attach, Detach and Close. ReadAll compares whole contents and leaves the
 * position at the end, which later steps in a test have to allow for.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/Exceptions.h"
#include "classlib/MemFile.h"

namespace {

// A memory file whose allocator can be told to fail, and that shows its inner sizes.
class ProbeMemFile : public CMemFile {
public:
    using CMemFile::CMemFile;
    // Closing here runs while this class's overrides are still in effect; from the base
    // destructor, virtual calls would no longer reach them.
    ~ProbeMemFile() override { Close(); }
    bool failAlloc = false;
    int allocations = 0;
    SIZE_T BufferSize() const { return m_nBufferSize; }
    BYTE* Buffer() const { return m_lpBuffer; }

protected:
    BYTE* Alloc(SIZE_T bytes) override
    {
        // Refused requests are counted too, so a count of 0 means that no allocation was even
        // attempted.
        ++allocations;
        return failAlloc ? nullptr : CMemFile::Alloc(bytes);
    }
    BYTE* Realloc(BYTE* memory, SIZE_T bytes) override
    {
        ++allocations;
        // Returning null without touching the old block leaves it valid, as a failed realloc does.
        return failAlloc ? nullptr : CMemFile::Realloc(memory, bytes);
    }
};

std::string ReadAll(CMemFile& file)
{
    file.SeekToBegin();
    std::string text(static_cast<std::size_t>(file.GetLength()), '\0');
    EXPECT_EQ(file.Read(text.data(), static_cast<UINT>(text.size())), text.size());
    return text;
}

TEST(MemFile, GrowsInStepsAndReadsBack)
{
    ProbeMemFile file(16);
    file.Write("0123456789", 10);
    // Capacity grows in multiples of 16: 10 bytes need one step, 20 bytes need two, hence 32
    // below.
    EXPECT_EQ(file.BufferSize(), 16u);
    file.Write("abcdefghij", 10);
    EXPECT_EQ(file.BufferSize(), 32u);
    EXPECT_EQ(file.GetLength(), 20u);
    EXPECT_EQ(ReadAll(file), "0123456789abcdefghij");
    char c = 0;
    EXPECT_EQ(file.Read(&c, 1), 0u);

    // Offset 20 - 4 = 16 is the "g", so "XY" replaces "gh" and the length stays 20.
    file.Seek(-4, CFile::end);
    file.Write("XY", 2);
    EXPECT_EQ(ReadAll(file), "0123456789abcdefXYij");
    EXPECT_THROW(file.Seek(-1, CFile::begin), CFileException);
}

TEST(MemFile, GapsAfterASeekOrSetLengthReadAsZeros)
{
    CMemFile file(8);
    file.Write("ab", 2);
    file.SetLength(1);
    EXPECT_EQ(file.GetPosition(), 1u);
    file.SetLength(4);  // the "b" must not come back
    // The explicit count is needed because the literal contains zeros, at which a plain C string
    // would end.
    EXPECT_EQ(ReadAll(file), std::string("a\0\0\0", 4));
    // Seeking past the end leaves the length at 4; only the write at offset 10 extends it to 11,
    // with offsets 4 to 9 zero-filled.
    file.Seek(10, CFile::begin);
    EXPECT_EQ(file.GetLength(), 4u);
    file.Write("z", 1);
    EXPECT_EQ(ReadAll(file), std::string("a\0\0\0\0\0\0\0\0\0z", 11));
}

TEST(MemFile, FailedAllocationThrowsAndKeepsTheData)
{
    ProbeMemFile file(4);
    file.Write("abc", 3);
    file.failAlloc = true;
    // 3 + 4 = 7 bytes exceed the capacity of 4, so this write has to ask for memory and is
    // refused.
    EXPECT_THROW(file.Write("defg", 4), CMemoryException);
    EXPECT_EQ(file.GetLength(), 3u);
    file.failAlloc = false;
    EXPECT_EQ(ReadAll(file), "abc");
}

TEST(MemFile, AttachedFixedBufferIsNeverGrownOrFreed)
{
    std::vector<BYTE> mine = {'x', 'y', 'z', 'w'};
    ProbeMemFile file(mine.data(), 4);
    EXPECT_EQ(file.GetLength(), 4u);
    file.Write("AB", 2);
    EXPECT_EQ(mine[0], 'A');
    // The position is 2, so three more bytes would end at 5, beyond the fixed 4.
    EXPECT_THROW(file.Write("CDE", 3), CMemoryException);
    EXPECT_EQ(file.Detach(), mine.data());
    EXPECT_EQ(file.GetLength(), 0u);
    EXPECT_EQ(file.allocations, 0);
}

TEST(MemFile, AttachedGrowableBufferIsCopiedNotReallocated)
{
    BYTE mine[4] = {};
    ProbeMemFile file;
    // With a growth step of 8 the attached memory counts as empty space, so the length is 0;
    // without a step, as in the test above, it counts as 4 bytes of content.
    file.Attach(mine, 4, 8);
    EXPECT_EQ(file.GetLength(), 0u);
    file.Write("1234", 4);
    file.Write("56", 2);  // the caller's array cannot be reallocated
    EXPECT_NE(file.Buffer(), mine);
    EXPECT_EQ(std::memcmp(mine, "1234", 4), 0);
    EXPECT_EQ(ReadAll(file), "123456");
}

TEST(MemFile, DetachHandsOverAMallocBufferAndCloseResetsEverything)
{
    CMemFile file(32);
    file.Write("data", 4);
    BYTE* buffer = file.Detach();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(std::memcmp(buffer, "data", 4), 0);
    // Detach passed ownership to the caller, who must release the block with free, not delete.
    std::free(buffer);
    EXPECT_EQ(file.GetLength(), 0u);

    ProbeMemFile other(32);
    other.Write("more", 4);
    other.Close();
    EXPECT_EQ(other.GetLength(), 0u);
    EXPECT_EQ(other.Buffer(), nullptr);
    // The growth step went with the close: the file cannot grow any more.
    EXPECT_THROW(other.Write("x", 1), CMemoryException);
}

TEST(MemFile, DirectBufferAccess)
{
    CMemFile file(16);
    EXPECT_EQ(file.GetBufferPtr(CMemFile::bufferCheck), static_cast<UINT>(CMemFile::bufferDirect));
    void* start = nullptr;
    void* max = nullptr;
    // Direct writing takes three steps in order: ask for room for 5 bytes, fill it through start,
    // then commit the number written.
    EXPECT_EQ(file.GetBufferPtr(CMemFile::bufferWrite, 5, &start, &max), 5u);
    std::memcpy(start, "hello", 5);
    file.GetBufferPtr(CMemFile::bufferCommit, 5);
    EXPECT_EQ(file.GetLength(), 5u);

    file.SeekToBegin();
    // A request for 100 is cut to the 5 bytes available; max points one past the last of them, and
    // the position advances as in a normal read.
    EXPECT_EQ(file.GetBufferPtr(CMemFile::bufferRead, 100, &start, &max), 5u);
    EXPECT_EQ(std::string(static_cast<char*>(start), static_cast<char*>(max)), "hello");
    EXPECT_EQ(file.GetPosition(), 5u);
    file.Seek(50, CFile::begin);  // past the end: nothing to hand out
    // With position 50 and length 5, the remaining count must come out as 0 and not wrap below
    // zero, even for the largest possible request.
    EXPECT_EQ(file.GetBufferPtr(CMemFile::bufferRead, static_cast<UINT>(-1), &start, &max), 0u);
}

TEST(MemFile, CannotBeOpenedByName)
{
    CMemFile file;
    CFileException error;
    EXPECT_FALSE(file.Open(u"/tmp/x", CFile::modeRead, &error));
    EXPECT_EQ(error.m_cause, CFileException::genericException);
}

}  // namespace
