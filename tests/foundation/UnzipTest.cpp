/*
 * These tests build small zip archives in a fresh directory, extract them into a single output
 * file, and check the result code and the bytes left behind, where 1 is success and 0 is failure.
 * Entries are written one after another to the same output, so the last file's content is what
 * remains. Most calls go through a wrapper that also compares the number of open descriptors
 * before and after. Damaged archives are made by building a sound one and changing chosen bytes,
 * or by writing an end record by hand.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "foundation/files/Unzip.h"
#include "tests/support/TestStateDir.h"

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string name;
    std::string data;
    bool stored = false;  // no compression, so the bytes stand in the archive as they are
};

class UnzipTest : public testsupport::StateDirTest {
protected:
    std::string Path(const std::string& name) const { return m_state.Path() + "/" + name; }

    // Adds the entries in the order given, which the tests rely on when they expect the last one
    // to win. A name ending in a slash with empty data makes a directory entry. Returns the full
    // path of the archive.
    std::string MakeArchive(const std::string& name, const std::vector<Entry>& entries)
    {
        const std::string path = Path(name);
        zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
        EXPECT_NE(zip, nullptr);
        for (const auto& e : entries) {
            EXPECT_EQ(zipOpenNewFileInZip64(zip, e.name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr,
                                            e.stored ? 0 : Z_DEFLATED, e.stored ? 0 : Z_DEFAULT_COMPRESSION, 0),
                      ZIP_OK);
            if (!e.data.empty()) {
                EXPECT_EQ(zipWriteInFileInZip(zip, e.data.data(), static_cast<unsigned>(e.data.size())), ZIP_OK);
            }
            EXPECT_EQ(zipCloseFileInZip(zip), ZIP_OK);
        }
        EXPECT_EQ(zipClose(zip, nullptr), ZIP_OK);
        return path;
    }

    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void WriteFile(const std::string& path, const std::string& data)
    {
        // The temporary stream closes at the end of this statement, so the bytes can be read back
        // as soon as the function returns.
        std::ofstream(path, std::ios::binary) << data;
    }

    // Open descriptors of this process: each extraction must leave the count as it found it.
    static std::size_t OpenFiles()
    {
        std::size_t n = 0;
        // The iterator holds a descriptor of its own while it runs. It is counted before and after
        // alike, so it cancels out in the comparison.
        for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
        return n;
    }

    int Extract(const std::string& output, const std::string& archive)
    {
        const std::size_t before = OpenFiles();
        const int result = ExtractZipToFile(output.c_str(), archive.c_str());
        EXPECT_EQ(OpenFiles(), before) << "the archive or the output was left open";
        return result;
    }
};

TEST_F(UnzipTest, OneFileIsWrittenExactly)
{
    std::string data;
    // 7 and 251 share no factor, so the pattern repeats every 251 bytes. That does not line up
    // with a buffer whose size is a power of two, and a lost or repeated block would change the
    // result.
    for (int i = 0; i < 50000; ++i) data.push_back(static_cast<char>(i * 7 % 251));  // more than one copy buffer
    const std::string archive = MakeArchive("one.zip", {{"job.prn", data}});
    const std::string output = Path("out.prn");
    WriteFile(output, std::string(100000, 'x'));  // longer than the entry: emptied first
    EXPECT_EQ(Extract(output, archive), 1);
    EXPECT_EQ(Read(output), data);
}

TEST_F(UnzipTest, DirectoryEntryCreatesNothingAndTheFileFollows)
{
    const std::string archive = MakeArchive("dir.zip", {{"folder/", ""}, {"folder/job.prn", "payload"}});
    const std::string output = Path("out.prn");
    EXPECT_EQ(Extract(output, archive), 1);
    EXPECT_EQ(Read(output), "payload");
    EXPECT_FALSE(fs::exists(Path("folder")));
    // The entry's name is relative, so a directory made from it could also have appeared under the
    // current directory.
    EXPECT_FALSE(fs::exists(fs::current_path() / "folder"));
}

TEST_F(UnzipTest, EntryNamesNeverBecomePaths)
{
    fs::create_directory(Path("inner"));
    // The names try parent steps, an absolute path and backslashes. All three entries must land in
    // out.prn, each replacing the one before, which leaves "three".
    const std::string archive = MakeArchive("slip.zip", {{"../../escaped.txt", "one"}, {"/abs/escaped.txt", "two"},
                                                          {"..\\back\\escaped.txt", "three"}});
    const std::string output = Path("inner/out.prn");
    EXPECT_EQ(Extract(output, archive), 1);
    EXPECT_EQ(Read(output), "three");
    for (const auto& dir : fs::recursive_directory_iterator(m_state.Path())) {
        // Searches within the file name, because on Linux a backslash is an ordinary character and
        // the third name could otherwise turn up as one odd file.
        EXPECT_EQ(dir.path().filename().string().find("escaped"), std::string::npos) << dir.path();
    }
}

TEST_F(UnzipTest, TwoFilesLeaveTheSecondAndTheArchiveCanBeDeleted)
{
    const std::string archive = MakeArchive("two.zip", {{"a.prn", "first file, longer"}, {"b.prn", "second"}});
    const std::string output = Path("out.prn");
    EXPECT_EQ(Extract(output, archive), 1);
    EXPECT_EQ(Read(output), "second");
    EXPECT_TRUE(fs::remove(archive));
}

TEST_F(UnzipTest, NoEntriesSucceedsAndLeavesTheOutputAlone)
{
    const std::string output = Path("out.prn");
    WriteFile(output, "keep me");
    // With no entry to write, the output is never emptied, unlike in the tests that extract a
    // file.
    EXPECT_EQ(Extract(output, MakeArchive("empty.zip", {})), 1);
    EXPECT_EQ(Read(output), "keep me");

    // With an archive comment, written byte by byte.
    const std::string comment = "no files";
    // The end record is 22 bytes: the 4-byte signature, 16 zero bytes, and a two-byte comment
    // length with the low byte first, here 8 and 0. The comment follows it.
    std::string record("PK\x05\x06", 4);
    record += std::string(16, '\0');
    record += static_cast<char>(comment.size());
    record += '\0';
    WriteFile(Path("commented.zip"), record + comment);
    EXPECT_EQ(Extract(output, Path("commented.zip")), 1);
    // An end record that claims entries, or one cut short, is no empty archive.
    record[8] = 1;
    record[10] = 1;
    WriteFile(Path("claims.zip"), record + comment);
    EXPECT_EQ(Extract(output, Path("claims.zip")), 0);
    // Only 14 of the 22 bytes, so the signature alone must not be enough.
    WriteFile(Path("short.zip"), std::string("PK\x05\x06", 4) + std::string(10, '\0'));
    EXPECT_EQ(Extract(output, Path("short.zip")), 0);
    EXPECT_EQ(Read(output), "keep me");
}

TEST_F(UnzipTest, ChecksumMismatchFails)
{
    // Stored without compression, so the payload can be found in the archive and changed in place.
    const std::string archive = MakeArchive("bad.zip", {{"job.prn", "UNIQUE-PAYLOAD-BYTES", true}});
    std::string bytes = Read(archive);
    const std::size_t at = bytes.find("UNIQUE-PAYLOAD-BYTES");
    ASSERT_NE(at, std::string::npos);
    // Turns the Q of "UNIQUE" into q. The length stays the same, so only the checksum can give the
    // change away.
    bytes[at + 3] ^= 0x20;
    WriteFile(archive, bytes);
    EXPECT_EQ(Extract(Path("out.prn"), archive), 0);
}

TEST_F(UnzipTest, ADamagedFirstEntryStopsBeforeTheNext)
{
    const std::string archive =
        MakeArchive("bad2.zip", {{"a.prn", "FIRST-ENTRY-PAYLOAD", true}, {"b.prn", "second entry"}});
    std::string bytes = Read(archive);
    const std::size_t at = bytes.find("FIRST-ENTRY-PAYLOAD");
    ASSERT_NE(at, std::string::npos);
    bytes[at] ^= 0x01;
    WriteFile(archive, bytes);
    const std::string output = Path("out.prn");
    EXPECT_EQ(Extract(output, archive), 0);
    // The output may hold whatever the first entry left there; the test only rules out that the
    // second was written.
    EXPECT_NE(Read(output), "second entry");
}

TEST_F(UnzipTest, NotAnArchiveOrMissingFails)
{
    WriteFile(Path("plain.txt"), "this is no zip archive at all, just text");
    EXPECT_EQ(Extract(Path("out.prn"), Path("plain.txt")), 0);
    EXPECT_EQ(Extract(Path("out.prn"), Path("missing.zip")), 0);
    // Called directly, because the wrapper takes std::string, which cannot be made from a null
    // pointer.
    EXPECT_EQ(ExtractZipToFile(nullptr, Path("plain.txt").c_str()), 0);
}

TEST_F(UnzipTest, OutputThatCannotBeOpenedFails)
{
    const std::string flat = MakeArchive("flat.zip", {{"job.prn", "data"}});
    // A directory already stands at the output path, so it cannot be opened for writing.
    fs::create_directory(Path("adir"));
    EXPECT_EQ(Extract(Path("adir"), flat), 0);
    // Without a directory part in the entry's name, missing directories are not created.
    EXPECT_EQ(Extract(Path("missing/out.prn"), flat), 0);
    EXPECT_FALSE(fs::exists(Path("missing")));
}

TEST_F(UnzipTest, MissingDirectoriesOfTheOutputAreCreatedForAnEntryInAFolder)
{
    // The folder in the entry's name is what makes the missing directories appear, but they are
    // those of the output path: new/sub is created and docs is not.
    const std::string nested = MakeArchive("nested.zip", {{"docs/job.prn", "data"}});
    const std::string output = Path("new/sub/out.prn");
    EXPECT_EQ(Extract(output, nested), 1);
    EXPECT_EQ(Read(output), "data");
    EXPECT_FALSE(fs::exists(Path("new/sub/docs")));
}

}  // namespace

namespace {

// A bomb of highly compressible bytes stops at the bound, across entries too; at the bound it passes.
TEST_F(UnzipTest, UnpackedSizeIsBounded)
{
    const std::string zeros(200000, '\0');
    const std::string archive = MakeArchive("bomb.zip", {{"a.prn", zeros}, {"b.prn", zeros}});
    const std::string output = Path("out.prn");
    // The two entries unpack to 200000 + 200000 = 400000 bytes. A bound of 399999 is one short,
    // which shows that the sizes are added up; 150000 is already passed inside the first entry;
    // 400000 is met exactly and allowed.
    EXPECT_EQ(ExtractZipToFile(output.c_str(), archive.c_str(), 399999), 0);
    EXPECT_EQ(ExtractZipToFile(output.c_str(), archive.c_str(), 150000), 0);
    EXPECT_EQ(ExtractZipToFile(output.c_str(), archive.c_str(), 400000), 1);
    EXPECT_EQ(Read(output), zeros);
}

}  // namespace

namespace {

// Damage in the compressed bytes that makes an entry end early still fails, though the library
// checks an entry's checksum only when all its bytes came.
TEST_F(UnzipTest, EntryThatEndsEarlyIsAFailure)
{
    std::string data;
    // The i >> 9 term shifts the pattern every 512 bytes, so the data is not one short cycle and
    // compresses to a stream long enough to damage.
    for (int i = 0; i < 30000; ++i) data.push_back(static_cast<char>((i * 131 + 14 + (i >> 9)) & 0xFF));
    const std::string archive = MakeArchive("damaged.zip", {{"job.prn", data}});
    std::string bytes = Read(archive);
    // The middle of the archive lies in the compressed data, clear of the headers at the front and
    // the directory at the end. All eight bits of that byte are flipped.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0xFF);
    WriteFile(archive, bytes);
    EXPECT_EQ(Extract(Path("out.prn"), archive), 0);
}

}  // namespace
