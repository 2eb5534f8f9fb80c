/*
 * Checks what assigning a memory file to a CAdvMemFile does: the target gets its own copy of the
 * bytes, drops its old ones and stands at position 0, while the source keeps its position. The
 * sources are a filled, an empty and a plain framework file and the target itself, and one case
 * refuses the allocation.
 */
#include <gtest/gtest.h>

#include <string>

#include "classlib/Exceptions.h"
#include "foundation/files/AdvancedMemFile.h"
#include "tests/foundation/TraceMessages.h"

namespace {

// A memory file whose allocation can be refused.
class FailingMemFile : public CAdvMemFile {
public:
    using CAdvMemFile::operator=;
    // Looked at in each Alloc call, so a test can fill the file first and have only a later
    // allocation refused.
    bool fail = false;

protected:
    BYTE* Alloc(SIZE_T bytes) override { return fail ? nullptr : CAdvMemFile::Alloc(bytes); }
};

std::string Contents(CMemFile& file)
{
    // Read starts at the current position, so without the rewind a file just written would yield
    // nothing.
    file.SeekToBegin();
    std::string bytes(static_cast<std::size_t>(file.GetLength()), '\0');
    file.Read(bytes.data(), static_cast<UINT>(bytes.size()));
    return bytes;
}

std::string Hundred()
{
    std::string bytes;
    for (int i = 0; i < 100; ++i) bytes.push_back(static_cast<char>('A' + i % 26));
    return bytes;
}

class AdvMemFileTest : public testsupport::TraceMessageTest {};

TEST_F(AdvMemFileTest, CopyIsIndependentOfItsSource)
{
    CAdvMemFile source;
    source.Write(Hundred().data(), 100);
    CAdvMemFile copy;
    // Shorter than the 100 bytes that follow, so the assignment has to replace these and grow.
    copy.Write("old", 3);
    copy = source;
    EXPECT_EQ(copy.GetLength(), 100u);
    EXPECT_EQ(copy.GetPosition(), 0u);
    EXPECT_EQ(source.GetPosition(), 100u);  // the source was not moved

    source.SeekToBegin();
    source.Write("changed", 7);
    // Overwriting and shrinking the source would both show in the copy if the two shared a buffer.
    source.SetLength(50);
    EXPECT_EQ(Contents(copy), Hundred());
    EXPECT_EQ(Contents(copy), Hundred());

    // The copy owns its bytes: they outlive the source.
    {
        CAdvMemFile shortLived;
        shortLived.Write("temporary", 9);
        copy = shortLived;
    }
    EXPECT_EQ(Contents(copy), "temporary");
}

TEST_F(AdvMemFileTest, EmptySourceEmptiesTheTarget)
{
    CAdvMemFile target;
    target.Write(Hundred().data(), 100);
    CAdvMemFile empty;
    target = empty;
    EXPECT_EQ(target.GetLength(), 0u);
    EXPECT_EQ(target.GetPosition(), 0u);

    // A plain memory file of the framework copies the same way, and assigning to itself keeps it.
    CMemFile plain;
    plain.Write("plain", 5);
    target = plain;
    const CAdvMemFile& itself = target;
    target = itself;
    EXPECT_EQ(Contents(target), "plain");
}

TEST_F(AdvMemFileTest, FailedAllocationThrowsAndLeavesTheTargetEmpty)
{
    CAdvMemFile source;
    source.Write(Hundred().data(), 100);
    FailingMemFile target;
    target.Write("old contents", 12);
    // Set only after the 12 bytes are in, so the refusal hits the assignment.
    target.fail = true;
    EXPECT_THROW(target = source, CMemoryException);
    EXPECT_EQ(target.GetLength(), 0u);
    EXPECT_EQ(TagOf("Allocation of 100 bytes failed."), "_ERR_");
}

}  // namespace
