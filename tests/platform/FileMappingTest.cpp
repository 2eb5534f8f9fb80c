// Named sections: shared between holders, alive while a handle or a view exists, gone (and zeroed when
// made again) once the last holder let go, and private to the user.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/Error.h"
#include "platform/FileMapping.h"
#include "platform/Sync.h"
#include "tests/support/TestStateDir.h"

namespace {

// The backslash becomes %5C in the backing file's name, which AFileNoOneHoldsIsNoSection spells
// out, so the two must change together.
constexpr const char16_t* kName = u"Global\\orv-test-section";
// Not a whole number of 4096-byte pages (4096 + 288), so a view size rounded up to pages would not
// match it.
constexpr DWORD kSize = 4384;

class FileMappingTest : public testsupport::StateDirTest {};

TEST_F(FileMappingTest, TwoHoldersShareOneSectionThatKeepsItsSize)
{
    HANDLE first = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, kName);
    ASSERT_NE(first, nullptr);
    // Creating and joining a section both return a handle; only the last error tells them apart,
    // so it must be read before another call can change it.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    HANDLE second = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, kName);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    HANDLE opened = OpenFileMappingW(FILE_MAP_READ, FALSE, kName);
    ASSERT_NE(opened, nullptr);

    // A length of zero maps the whole section.
    auto* writer = static_cast<BYTE*>(MapViewOfFile(first, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    auto* reader = static_cast<const BYTE*>(MapViewOfFile(opened, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(platform::sections::ViewSize(reader), kSize) << "the second creation did not shrink it";
    for (DWORD i = 0; i < kSize; ++i) EXPECT_EQ(reader[i], 0) << "a new section is zeroed";
    // Index 4383 is the last byte, so this also shows that both views reach the full size although
    // the second creation asked for 64.
    writer[kSize - 1] = 0x5A;
    EXPECT_EQ(reader[kSize - 1], 0x5A);

    EXPECT_EQ(MapViewOfFile(opened, FILE_MAP_WRITE, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "a handle opened for reading gives no writable view";
    // One byte past the end, 4385, is refused rather than cut down to the section's size.
    EXPECT_EQ(MapViewOfFile(first, FILE_MAP_READ, 0, 0, kSize + 1), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    EXPECT_TRUE(UnmapViewOfFile(writer));
    EXPECT_TRUE(UnmapViewOfFile(reader));
    // The first unmap ended this view, so its address no longer names one.
    EXPECT_FALSE(UnmapViewOfFile(reader));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    CloseHandle(first);
    CloseHandle(second);
    CloseHandle(opened);
}

TEST_F(FileMappingTest, TheSectionEndsWithItsLastHandleOrView)
{
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, kName), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, kName);
    ASSERT_NE(section, nullptr);
    auto* view = static_cast<BYTE*>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    view[0] = 7;
    // From here the view is the only thing holding the section.
    CloseHandle(section);

    HANDLE again = OpenFileMappingW(FILE_MAP_READ, FALSE, kName);
    ASSERT_NE(again, nullptr) << "the view keeps the section";
    // Must be closed before the unmap, or this handle would keep the section alive and the open
    // after it would succeed.
    CloseHandle(again);
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, kName), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    HANDLE fresh = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, kName);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    auto* freshView = static_cast<const BYTE*>(MapViewOfFile(fresh, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(freshView, nullptr);
    // The earlier section held 7 at this offset; zero shows that nothing was carried over.
    EXPECT_EQ(freshView[0], 0);
    UnmapViewOfFile(freshView);
    CloseHandle(fresh);
}

// What a holder that died leaves behind is no section: it cannot be opened, and a creation starts over.
TEST_F(FileMappingTest, AFileNoOneHoldsIsNoSection)
{
    // No section has been created in this test yet, so the directory is made by hand before a file
    // can be planted in it.
    std::filesystem::create_directories(m_state.Path() + "/sections");
    const std::string stale = m_state.Path() + "/sections/section-Global%5Corv-test-section";
    {
        // The inner scope closes the stream, so the bytes are on file before the section calls
        // look at it.
        std::ofstream out(stale, std::ios::binary);
        out << std::string(kSize, 'x');
    }
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, kName), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    {
        // Planted again so that the creation meets a full leftover file, whatever the failed open
        // did with the first one.
        std::ofstream out(stale, std::ios::binary);
        out << std::string(kSize, 'x');
    }
    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, kName);
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    auto* view = static_cast<const BYTE*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    // Zero instead of 'x' shows the leftover contents were discarded.
    EXPECT_EQ(view[0], 0);
    const auto permissions = std::filesystem::status(stale).permissions();
    // Masking with both classes leaves zero only if group and others have no read, write or
    // execute bit at all.
    EXPECT_EQ(permissions & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
    UnmapViewOfFile(view);
    CloseHandle(section);
}

TEST_F(FileMappingTest, OnlyNamedPagingFileSectionsAreOffered)
{
    // A null name asks for an unnamed section, which is refused as unsupported.
    EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    // With no file behind the section there is nothing to take a size from, so zero is an invalid
    // parameter even with a name.
    EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, kName), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
