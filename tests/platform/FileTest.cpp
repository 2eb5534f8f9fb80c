/*
 * Runs the file calls of the platform layer against real files below the fixture's state directory
 * and checks three results: the return value, the last error and what is left on disk. Contents
 * are prepared and read back through C++ streams rather than through the handles under test, so a
 * mistake in the handle code cannot hide itself. Paths are built as narrow strings, passed to the
 * calls through W and brought back for comparison through N. The last error is compared before the
 * next platform call, because that call may overwrite it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "tests/support/TestStateDir.h"

using platform::N;
using platform::W;
namespace fs = std::filesystem;

namespace {

class FileTest : public testsupport::StateDirTest {
protected:
    std::string PathOf(const std::string& name) const { return m_state.Path() + "/" + name; }
    // Replaces the whole file, since an output stream opened without app truncates. The stream is
    // a temporary that is destroyed at the end of the statement, so the bytes are flushed and the
    // file is closed before the caller opens it with CreateFileW.
    static void Put(const std::string& path, const std::string& bytes)
    {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // A file that cannot be opened reads as an empty string, just like an empty one. Callers that
    // must tell the two apart ask fs::exists first, as the disposition test does.
    static std::string Get(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

struct DispositionCase {
    const char* what;
    bool exists;
    DWORD disposition;
    bool opens;
    // Compared after successful opens too: ERROR_ALREADY_EXISTS then tells the caller that
    // CREATE_ALWAYS or OPEN_ALWAYS met an existing file, and ERROR_SUCCESS that it did not.
    DWORD lastError;
    std::string contentAfter;  // of the file once the handle is closed ("-" when it does not exist)
    // Google Test finds this by argument-dependent lookup and prints the label for a failing case
    // instead of the raw bytes of the structure.
    friend void PrintTo(const DispositionCase& c, std::ostream* os) { *os << c.what; }
};

class Disposition : public FileTest, public ::testing::WithParamInterface<DispositionCase> {};

TEST_P(Disposition, OpensCreatesOrTruncatesAsAsked)
{
    const auto& c = GetParam();
    const std::string path = PathOf("f.bin");
    if (c.exists) Put(path, "old");
    // A value no case expects. It proves that a successful open sets the last error itself; with a
    // leftover zero the ERROR_SUCCESS rows would pass even if the call never touched it.
    SetLastError(12345);
    HANDLE h = CreateFileW(W(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // Saved at once, before the assertions and CloseHandle get a chance to change it.
    const DWORD error = GetLastError();
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    EXPECT_EQ(error, c.lastError);
    if (h != INVALID_HANDLE_VALUE) {
        EXPECT_TRUE(CloseHandle(h));
    }
    // "-" means no file and "" means an empty file. Without the distinction, OPEN_EXISTING on a
    // missing path could wrongly create an empty file and still pass.
    EXPECT_EQ(fs::exists(path) ? Get(path) : std::string("-"), c.contentAfter);
}

// Each of the five dispositions appears once with the file missing and once with it present. "old"
// in the last column shows that the bytes were kept, "" that the file was created or truncated.
INSTANTIATE_TEST_SUITE_P(
    File, Disposition,
    ::testing::Values(
        DispositionCase{"create new on missing", false, CREATE_NEW, true, ERROR_SUCCESS, ""},
        DispositionCase{"create new on existing", true, CREATE_NEW, false, ERROR_FILE_EXISTS, "old"},
        DispositionCase{"create always on existing", true, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
        DispositionCase{"create always on missing", false, CREATE_ALWAYS, true, ERROR_SUCCESS, ""},
        DispositionCase{"open existing on missing", false, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, "-"},
        DispositionCase{"open existing keeps bytes", true, OPEN_EXISTING, true, ERROR_SUCCESS, "old"},
        DispositionCase{"open always on existing", true, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "old"},
        DispositionCase{"open always on missing", false, OPEN_ALWAYS, true, ERROR_SUCCESS, ""},
        DispositionCase{"truncate existing", true, TRUNCATE_EXISTING, true, ERROR_SUCCESS, ""},
        DispositionCase{"truncate missing", false, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, "-"}),
    [](const auto& info) {
        // Google Test accepts only letters, digits and underscores in a case name, and the names
        // must be unique within the suite. "create new on missing" becomes create_new_on_missing.
        std::string name = info.param.what;
        for (auto& ch : name) {
            // The cast matters because isalnum is undefined for negative values, which a plain
            // char can hold.
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

// Follows one handle through its position and size: each step starts from the position the step
// before left, so the order of the calls cannot be changed without new expected numbers.
TEST_F(FileTest, WriteSeekReadAndCut)
{
    const std::u16string path = W(PathOf("data.bin"));
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(GetFileSize(h, nullptr), 10u);
    // Four back from the end of ten bytes is offset 6, which leaves "6789" for the next read.
    EXPECT_EQ(SetFilePointer(h, -4, nullptr, FILE_END), 6u);
    char buf[16] = {};
    // Asks for 16 bytes with four left. A short read is a success, and n tells how much of the
    // buffer is valid; the string is therefore built from n and not from a terminator.
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "6789");
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // end of file: success with nothing read
    EXPECT_EQ(n, 0u);

    LARGE_INTEGER to{};
    to.QuadPart = 3;
    LARGE_INTEGER now{};
    ASSERT_TRUE(SetFilePointerEx(h, to, &now, FILE_BEGIN));
    EXPECT_EQ(now.QuadPart, 3);
    // Cuts at the current position, which the seek above set to 3, so the ten bytes shrink to
    // "012".
    ASSERT_TRUE(SetEndOfFile(h));
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 3);
    // INVALID_SET_FILE_POINTER could also be the low half of a large valid offset, so the last
    // error is what identifies the failure. The target here would be offset -1.
    EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(Get(N(path)), "012");
    // The variable still holds the old value after CloseHandle. No other handle is opened in
    // between, so the value cannot have been given out again and has to be refused.
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// What another writer added meanwhile stays: an append-only handle writes at the end the file has at
// the time of each write, whatever its own position.
TEST_F(FileTest, AppendOnlyHandleWritesAtTheCurrentEnd)
{
    const std::string path = PathOf("log.bin");
    Put(path, "ab");
    // FILE_APPEND_DATA without GENERIC_WRITE is what makes the handle append-only; with general
    // write access the writes would follow the handle's position.
    HANDLE h = CreateFileW(W(path).c_str(), GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "cd", 2, &n, nullptr));
    // The stream does not open the file through CreateFileW, so the share mode of h does not keep
    // it out. The file grows from "abcd" to six bytes behind the handle's back.
    std::ofstream(path, std::ios::binary | std::ios::app) << "EF";  // another writer
    // The seek to 0 succeeds and is reported as such, yet the next write must still land at offset
    // 6 and not overwrite "ab".
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
    ASSERT_TRUE(WriteFile(h, "gh", 2, &n, nullptr));
    ULONGLONG size = 0;
    // Checks that the path still leads to the file behind the handle and fetches its size: "ab",
    // "cd", "EF" and "gh" make 8 bytes.
    EXPECT_TRUE(platform::IsFileAtPath(h, W(path).c_str(), &size));
    EXPECT_EQ(size, 8u);
    CloseHandle(h);
    EXPECT_EQ(Get(path), "abcdEFgh");
}

TEST_F(FileTest, AccessIsCheckedPerHandle)
{
    const std::string path = PathOf("ro.bin");
    Put(path, "abc");
    HANDLE h = CreateFileW(W(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Starts at a value that is neither 0 nor 1, so the check below shows that a refused write
    // resets the count.
    DWORD n = 7;
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(n, 0u);
    CloseHandle(h);
    EXPECT_EQ(Get(path), "abc");
}

// Truncation comes from the disposition and not from the access asked for: a handle that may only
// read still finds the three old bytes gone and the size 0.
TEST_F(FileTest, CreateAlwaysEmptiesTheFileAlsoForAReader)
{
    const std::string path = PathOf("reader.bin");
    Put(path, "old");
    HANDLE h = CreateFileW(W(path).c_str(), GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(GetFileSize(h, nullptr), 0u);
    CloseHandle(h);
}

// Sharing is checked in both directions: what a new handle wants must be allowed by the handles
// already open, and what those are using must be allowed by the new one. A refused call must leave
// the file as it was.
TEST_F(FileTest, SharingViolationLeavesTheHeldFileAlone)
{
    const std::string path = PathOf("held.txt");
    Put(path, "keep me");
    // The holder lets others read, not write, and not delete.
    HANDLE holder = CreateFileW(W(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);

    // The newcomer shares reading and writing, so its own terms fit the holder. It fails because
    // the holder does not share writing. The check has to come before any truncation, or
    // CREATE_ALWAYS would destroy the content and only then report the error.
    HANDLE writer = CreateFileW(W(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                CREATE_ALWAYS, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(Get(path), "keep me");  // the refused CREATE_ALWAYS truncated nothing

    // A reader that itself shares writing fits beside a read-write holder that shares reading.
    HANDLE reader = CreateFileW(W(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    // A reader that refuses to share writing does not, since the holder writes.
    HANDLE strict = CreateFileW(W(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(strict, INVALID_HANDLE_VALUE);

    // Deleting and renaming both need every open handle to share deletion, and neither the holder
    // nor the reader passed FILE_SHARE_DELETE.
    EXPECT_FALSE(DeleteFileW(W(path).c_str()));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(MoveFileExW(W(path).c_str(), W(PathOf("moved.txt")).c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);

    // Both handles have to go before the deletion can succeed, because the reader does not share
    // deletion either.
    CloseHandle(reader);
    CloseHandle(holder);
    EXPECT_TRUE(DeleteFileW(W(path).c_str()));
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(FileTest, DeleteOnCloseGoesWithTheLastHandle)
{
    const std::string path = PathOf("scratch.tmp");
    HANDLE h = CreateFileW(W(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE copy = nullptr;
    // The duplicate refers to the same open file, so closing h alone must not trigger the
    // deletion. The file disappears when the last of the two handles is closed.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
    CloseHandle(h);
    EXPECT_TRUE(fs::exists(path));
    CloseHandle(copy);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(FileTest, MissingPathsAndDirectories)
{
    // A missing directory on the way gives ERROR_PATH_NOT_FOUND, while a missing last component
    // gives ERROR_FILE_NOT_FOUND, as at the end of this test.
    HANDLE h = CreateFileW(W(PathOf("no/such/file")).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    const std::u16string dir = W(PathOf("sub"));
    ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryW(dir.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(GetFileAttributesW(dir.c_str()), FILE_ATTRIBUTE_DIRECTORY);
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened as a file, so the answer is
    // access denied and not "not found".
    h = CreateFileW(dir.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileW(dir.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // The file makes the directory non-empty for the first RemoveDirectoryW and then serves as a
    // path that is no directory for the second. It has to be deleted before the last
    // RemoveDirectoryW can succeed.
    Put(PathOf("sub/inner"), "x");
    EXPECT_EQ(GetFileAttributesW(W(PathOf("sub/inner")).c_str()), FILE_ATTRIBUTE_NORMAL);
    EXPECT_FALSE(RemoveDirectoryW(dir.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    EXPECT_FALSE(RemoveDirectoryW(W(PathOf("sub/inner")).c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    EXPECT_TRUE(DeleteFileW(W(PathOf("sub/inner")).c_str()));
    EXPECT_TRUE(RemoveDirectoryW(dir.c_str()));
    EXPECT_EQ(GetFileAttributesW(dir.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Moving and copying onto an existing target report different codes: ERROR_ALREADY_EXISTS for the
// move, ERROR_FILE_EXISTS for the copy. In both cases the target must keep its content.
TEST_F(FileTest, MoveAndCopyRespectExistingTargets)
{
    const std::string a = PathOf("a"), b = PathOf("b"), c = PathOf("c");
    Put(a, "A");
    Put(b, "B");
    EXPECT_FALSE(MoveFileExW(W(a).c_str(), W(b).c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(Get(b), "B");
    // TRUE means fail if the target exists; FALSE further down allows overwriting.
    EXPECT_FALSE(CopyFileW(W(a).c_str(), W(b).c_str(), TRUE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_EQ(Get(b), "B");

    EXPECT_TRUE(CopyFileW(W(a).c_str(), W(c).c_str(), TRUE));
    EXPECT_EQ(Get(c), "A");
    EXPECT_TRUE(CopyFileW(W(b).c_str(), W(c).c_str(), FALSE));
    EXPECT_EQ(Get(c), "B");
    // At this point a holds "A" and both b and c hold "B". The move puts "A" into b and removes a,
    // which the next move then uses as its missing source.
    EXPECT_TRUE(MoveFileExW(W(a).c_str(), W(b).c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(Get(b), "A");
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(MoveFileExW(W(a).c_str(), W(c).c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileTest, TempPathIsPrivateAndNegotiatesItsSize)
{
    // A size of zero asks for the length needed, terminator included. For a path of L characters
    // the calls return L+1 here, L+1 again for a buffer one short, and L once the buffer fits.
    const DWORD needed = GetTempPathW(0, nullptr);
    ASSERT_GT(needed, 1u);
    std::u16string buffer(needed, u'\0');
    EXPECT_EQ(GetTempPathW(needed - 1, buffer.data()), needed);  // one short: the size is asked for again
    EXPECT_EQ(GetTempPathW(needed, buffer.data()), needed - 1);
    // Drops the terminator, which would otherwise become part of the string and spoil the
    // comparison.
    buffer.resize(needed - 1);
    EXPECT_EQ(N(buffer), m_state.Path() + "/tmp/");
    // Owner access and nothing for group or others, that is mode 0700.
    EXPECT_EQ(fs::status(N(buffer)).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(FileTest, TempFileNamesAreCreatedExclusively)
{
    char16_t dir[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, dir), 0u);
    std::set<std::u16string> names;
    for (int i = 0; i < 20; ++i) {
        char16_t name[MAX_PATH];
        // Number 0 asks for a fresh name and creates the file, which reserves the name: the
        // following rounds must pick others. No more than the first three characters of the prefix
        // are used, so "orvjob" gives "orv".
        const UINT number = GetTempFileNameW(dir, u"orvjob", 0, name);
        ASSERT_NE(number, 0u);
        const std::string path = N(name);
        EXPECT_TRUE(fs::exists(path));
        // The last slash plus four covers the directory, the slash itself and the three prefix
        // characters.
        EXPECT_EQ(path.substr(0, path.find_last_of('/') + 4), N(dir) + "orv");
        EXPECT_EQ(path.substr(path.size() - 4), ".TMP");
        names.insert(name);
    }
    // The set drops duplicates, so 20 entries mean that no name was handed out twice.
    EXPECT_EQ(names.size(), 20u);

    char16_t name[MAX_PATH];
    // The number appears in the name as upper-case hexadecimal and is returned unchanged.
    EXPECT_EQ(GetTempFileNameW(dir, u"ab", 0x1A2B, name), 0x1A2Bu);
    EXPECT_EQ(N(name), N(dir) + "ab1A2B.TMP");
    EXPECT_FALSE(fs::exists(N(name)));  // a given number only builds the name
}

TEST_F(FileTest, FindListsMatchesWithoutRegardToCase)
{
    ASSERT_TRUE(CreateDirectoryW(W(PathOf("jobs")).c_str(), nullptr));
    // Four bytes in each file give the size check in the loop a known value. "three.txt" must be
    // left out, and "one.TMP" must match although the pattern is in lower case.
    for (const char* n : {"one.TMP", "two.tmp", "three.txt", "[x].tmp"}) Put(PathOf(std::string("jobs/") + n), "1234");
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(W(PathOf("jobs/*.tmp")).c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    std::set<std::string> found;
    // FindFirstFileW already delivers the first match in data, hence the loop that tests at its
    // end. The matches go into a set because the order of a directory listing is not fixed.
    do {
        found.insert(N(data.cFileName));
        EXPECT_EQ(data.nFileSizeLow, 4u);
        EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    } while (FindNextFileW(find, &data));
    // Tells a completed listing from a broken one, and is read before FindClose can change it.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(find));
    EXPECT_EQ(found, (std::set<std::string>{"one.TMP", "two.tmp", "[x].tmp"}));

    find = FindFirstFileW(W(PathOf("jobs/[x].tmp")).c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);  // a bracket is an ordinary character
    EXPECT_EQ(N(data.cFileName), "[x].tmp");
    FindClose(find);

    // An existing directory without a match and a missing directory both return no handle; the
    // last error is what separates them.
    EXPECT_EQ(FindFirstFileW(W(PathOf("jobs/*.doc")).c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(FindFirstFileW(W(PathOf("nojobs/*")).c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

}  // namespace
