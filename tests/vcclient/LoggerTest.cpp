/*
 * Checks the logger from single appended values up to whole log files shared by two processes. The
 * first tests send records through a capture in memory and compare the text, covering the level
 * mask, prefixes, postfixes and value formatting. The file tests then open a stream, write through
 * it directly or through a logger, and read the file back as bytes or as text. The logger is one
 * global slot that Log reads, so a test either installs a capture first or drives its own logger
 * object through Begin, Append and End.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/Text.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"
#include "tests/vcclient/VcTestSupport.h"
#include "vcclient/LogStream.h"
#include "vcclient/Logger.h"

namespace {

using namespace Orvalis::Logging;
using vctest::Capture;
using vctest::CapturedLog;

const char16_t* const kLib = u"Lib";

TEST(Logger, ARecordReadsPrefixesTagFileLinePiecesAndPostfixes)
{
    // Built without a second argument, the capture keeps prefixes and postfixes; the tests that
    // pass false get the bare record instead.
    Capture capture(kLogError | kLogInformation);
    Log(kLogError, kLib, 42, "LoadLibrary failed with error ", 126u);
    ASSERT_EQ(capture.Records().size(), 1u);
    const std::string record = platform::N(capture.Records()[0]);
    // The pattern has to match the whole record. The closing period and line break are not in the
    // logged pieces, 126u ends as "126", so they can only come from the postfixes.
    const std::regex layout(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d:\d{3} \( *\d+\.\d\d\) PID\(0x[0-9A-F]+\) )"
                            R"(TID\(0x[0-9A-F]+\) \[ERROR\] Lib \(42\) LoadLibrary failed with error 126\.\r\n)");
    EXPECT_TRUE(std::regex_match(record, layout)) << record;
}

struct LevelCase {
    const char* what;
    // Bits of the levels that are let through.
    DWORD mask;
    // Level of the one record logged, which need not be a single bit.
    DWORD level;
    bool written;
    // Text expected right before the library name, with its trailing blank; empty when no tag may
    // appear.
    const char* tag;
    friend void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.what; }
};
class LoggerLevels : public ::testing::TestWithParam<LevelCase> {};

// A record is written when its level shares a bit with the mask, but the tag goes by the exact
// level. Level 3 under mask 1 is written because 3 & 1 is 1, yet it is neither 1 nor 2 and so
// carries no tag.
TEST_P(LoggerLevels, TheMaskDecidesAndOnlyErrorsAndWarningsAreTagged)
{
    Capture capture(GetParam().mask);
    Log(GetParam().level, kLib, 1, "text");
    ASSERT_EQ(capture.Records().size(), GetParam().written ? 1u : 0u);
    if (!GetParam().written) return;
    const std::string record = platform::N(capture.Records()[0]);
    // The leading ") " is the end of the thread id prefix. Joining it to the tag and the library
    // name shows that nothing else stands between them.
    EXPECT_NE(record.find(std::string(") ") + GetParam().tag + "Lib (1) text.\r\n"), std::string::npos) << record;
    if (GetParam().tag[0] == 0) {
        EXPECT_EQ(record.find("[ERROR]"), std::string::npos);
        EXPECT_EQ(record.find("[WARNING]"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Logging, LoggerLevels,
                         ::testing::Values(LevelCase{"error in error mask", 1, 1, true, "[ERROR] "},
                                           LevelCase{"warning outside error mask", 1, 2, false, ""},
                                           LevelCase{"level 3 in error mask untagged", 1, 3, true, ""},
                                           LevelCase{"information outside error mask", 1, 4, false, ""},
                                           LevelCase{"warning in mask", 3, 2, true, "[WARNING] "},
                                           LevelCase{"statistics", 8, 8, true, ""}),
                         testsupport::CaseName{});

// Each value type has its own text form: bool as a word, unsigned char as a number (200), floating
// point with six decimals, and a pointer as bare upper-case hexadecimal, so 0xABCD gives "ABCD".
TEST(Logger, AppendersFormatTheirKinds)
{
    Capture capture(0xF, false);
    // Typed null pointers pick the wide and the narrow string overload. Both must add nothing,
    // which is why the wide text follows the slash directly in the expected record.
    const char16_t* const noWide = nullptr;
    const char* const noNarrow = nullptr;
    Log(kLogInformation, u"F", 7, true, "/", false, "/", -5, "/", 4000u, "/", static_cast<unsigned short>(65535), "/",
        static_cast<short>(-2), "/", static_cast<unsigned char>(200), "/", 1.5, "/", 0.25f, "/", -7L, "/", 9UL, "/",
        18446744073709551615ULL, "/", noWide, noNarrow, u"w\u00FC", "/", "\xFC", "/", reinterpret_cast<const void*>(0xABCD));
    ASSERT_EQ(capture.Records().size(), 1u);
    EXPECT_EQ(capture.Records()[0], u"F (7) True/False/-5/4000/65535/-2/200/1.500000/0.250000/-7/9/"
                                    u"18446744073709551615/w\u00FC/\u00FC/ABCD");
}

TEST(Logger, WithoutALoggerNothingHappens)
{
    SetLogger(nullptr, true);
    Log(kLogError, kLib, 1, "nobody listens");
    EXPECT_EQ(GetLogger(), nullptr);
}

// Drives the logger by hand. End(true) leaves the postfixes off, so the first record is just "a".
// The second must be "b" with its postfixes and not "ab", which shows that Begin starts from an
// empty buffer. Level 0 shares no bit with the mask, so the third record never reaches the stream.
TEST(Logger, SkippedPostfixesAndTheRecordBufferIsReused)
{
    CapturedLog stream;
    CDefaultLogger logger(&stream, 0xF, false, true);
    logger.Begin(kLogInformation);
    logger.Append("a");
    logger.End(true);
    logger.Begin(kLogInformation);
    logger.Append("b");
    logger.End(false);
    logger.Begin(0);
    logger.Append("disabled");
    logger.End(false);
    ASSERT_EQ(stream.records.size(), 2u);
    EXPECT_EQ(stream.records[0], u"a");
    EXPECT_EQ(stream.records[1], u"b.\r\n");
}

// Applies the date prefix alone to a memory stream. The captured groups are day, month, year and
// the elapsed time in parentheses; the last must not be negative, even for a prefix object that
// has seen no earlier record.
TEST(LogPrefixDate, MeasuresTheTimeSinceThePreviousRecord)
{
    CLogPrefixDate prefix;
    CLogStreamMem first;
    prefix.Apply(first);
    const std::string text = platform::N(first.GetText());
    const std::regex layout(R"((\d\d)\.(\d\d)\.(\d{4}) \d\d:\d\d:\d\d:\d{3} \( *(\d+\.\d\d)\) )");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, layout)) << text;
    EXPECT_GE(std::stoi(m[1]), 1);
    EXPECT_LE(std::stoi(m[2]), 12);
    EXPECT_GE(std::stod(m[4]), 0.0);
}

class LogFile : public testsupport::StateDirTest {
protected:
    std::string FilePath(const std::string& name = "vc.log") const { return m_state.Path() + "/" + name; }
};

TEST_F(LogFile, AnEmptyFileGetsTheByteOrderMarkOnceAndRecordsAreAppended)
{
    const std::string path = FilePath();
    {
        CLogStreamFile stream;
        ASSERT_TRUE(stream.Open(platform::W(path).c_str(), u"Global\\RIRARUVIDI", false));
        EXPECT_TRUE(stream.Write(u"one", 3));
    }
    {
        // A second stream on the same file, this time without a mutex name. The file is no longer
        // empty, so no further byte-order mark may be written.
        CLogStreamFile stream;
        ASSERT_TRUE(stream.Open(platform::W(path).c_str(), nullptr, false));
        EXPECT_TRUE(stream.Write(u"\u20AC", 1));
    }
    // The length is passed because the text holds zero bytes: 2 for the mark, 6 for "one" and 2
    // for U+20AC, low byte first, make 10.
    EXPECT_EQ(vctest::ReadBytes(path), std::string("\xFF\xFE" "o\0n\0e\0\xAC\x20", 10));
}

// Without keep-open, Open succeeds although the directory is missing, because the file is only
// opened for a write. The first record is lost without harm to the stream, and the next one
// creates the file once the directory is there.
TEST_F(LogFile, RecordsInAMissingDirectoryAreDroppedAndLaterOnesTryAgain)
{
    const std::string dir = m_state.Path() + "/later";
    const std::string path = dir + "/vc.log";
    CLogStreamFile stream;
    ASSERT_TRUE(stream.Open(platform::W(path).c_str(), u"Global\\RIRARUVIDI", false));
    CDefaultLogger logger(&stream, 1, false, false);
    logger.Begin(kLogError);
    logger.Append("lost");
    logger.End(false);
    EXPECT_FALSE(std::filesystem::exists(path));
    std::filesystem::create_directory(dir);
    logger.Begin(kLogError);
    logger.Append("kept");
    logger.End(false);
    EXPECT_EQ(vctest::ReadLog(path), u"[ERROR] kept");
}

// With keep-open the file is created by Open itself, before any write. A path that cannot be
// created therefore fails at once here, unlike in the test above.
TEST_F(LogFile, KeepOpenHoldsTheFileUntilTheStreamGoes)
{
    const std::string path = FilePath();
    {
        CLogStreamFile stream;
        ASSERT_TRUE(stream.Open(platform::W(path).c_str(), nullptr, true));
        EXPECT_TRUE(std::filesystem::exists(path));
        EXPECT_TRUE(stream.Write(u"a", 1));
        EXPECT_TRUE(stream.Write(u"b", 1));
    }
    EXPECT_EQ(vctest::ReadLog(path), u"ab");
    CLogStreamFile missing;
    EXPECT_FALSE(missing.Open(platform::W(m_state.Path() + "/no/such/dir/x.log").c_str(), nullptr, true));
    EXPECT_EQ(std::u16string(missing.GetPath()), u"") << "a failed open lets go of the path";
}

TEST_F(LogFile, OpenNeedsAPath)
{
    CLogStreamFile stream;
    EXPECT_FALSE(stream.Open(u"", nullptr, false));
    EXPECT_FALSE(stream.Open(nullptr, nullptr, false));
    EXPECT_FALSE(stream.Write(u"x", 1)) << "no mutex, no record";
}

TEST_F(LogFile, TwoProcessesWriteWholeRecords)
{
    const std::string path = FilePath();
    constexpr int kThreads = 3;
    constexpr int kRecords = 100;
    const std::string writer = VCLOG_WRITER;
    const std::string args = " " + std::to_string(kThreads) + " " + std::to_string(kRecords);
    // The shell starts both writers in the background and waits for them, so they compete for the
    // file and it is complete when it is read below.
    const std::string command =
        "'" + writer + "' '" + path + "' A" + args + " & '" + writer + "' '" + path + "' B" + args + " & wait";
    ASSERT_EQ(std::system(command.c_str()), 0);

    const std::string bytes = vctest::ReadBytes(path);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE") << "one byte-order mark";
    const std::u16string text = vctest::ReadLog(path);
    // The groups are the process tag, the thread and the record number. A record cut short or
    // mixed with another would break the padding or the final period and fail the match.
    const std::regex record(R"(.* PID\(0x[0-9A-F]+\) TID\(0x[0-9A-F]+\) Writer \(\d+\) writer ([AB]) thread (\d) )"
                            R"(record (\d+) =+\.)");
    // Collects "thread/record" for each process tag. A set drops duplicates, so 3 * 100 = 300
    // entries for a tag mean that each of its records arrived, while the separate count of 600
    // rules out repeated ones.
    std::map<std::string, std::set<std::string>> seen;
    std::size_t count = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find(u"\r\n", start);
        ASSERT_NE(end, std::u16string::npos) << "the last record is whole";
        const std::string line = platform::N(text.substr(start, end - start));
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, record)) << line.substr(0, 200);
        seen[m[1]].insert(std::string(m[2]) + "/" + std::string(m[3]));
        ++count;
        // Steps over the two characters of the line break to the start of the next record.
        start = end + 2;
    }
    EXPECT_EQ(count, 2u * kThreads * kRecords);
    EXPECT_EQ(seen["A"].size(), static_cast<std::size_t>(kThreads * kRecords));
    EXPECT_EQ(seen["B"].size(), static_cast<std::size_t>(kThreads * kRecords));
}

}  // namespace
