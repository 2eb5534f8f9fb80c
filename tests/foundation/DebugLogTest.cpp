/*
 * Exercises CDebugLog through what it leaves behind. A test sets the trace level and file in the
 * registry, traces lines, then reads the file back and compares bytes, lines or the text after the
 * prefix. Tests that store values themselves must call ReloadForTest before the new settings
 * count. LogEvent is checked against a recording event log instead, and the last two tests start a
 * separate writer program to see how processes share the file.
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
#include <thread>
#include <vector>

#include "foundation/log/DebugLog.h"
#include "platform/EventLog.h"
#include "platform/Resources.h"
#include "platform/Sync.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "tests/foundation/TraceFile.h"
#include "tests/support/CaseName.h"

using platform::N;
using platform::W;

namespace {

class DebugLogTest : public testsupport::TraceFileTest {};

TEST_F(DebugLogTest, ByteOrderMarkOnlyOnAnEmptyFile)
{
    EnableTrace(0xF);
    EXPECT_TRUE(CDebugLog::Trace(4, nullptr, "first"));
    EXPECT_TRUE(CDebugLog::Trace(4, nullptr, "second"));
    const std::string bytes = FileBytes();
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    // The search starts behind the first mark, so a second one written with a later line would be
    // found.
    EXPECT_EQ(bytes.find("\xFF\xFE", 2), std::string::npos);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(AfterPrefix(lines[0]), "first");
    EXPECT_EQ(AfterPrefix(lines[1]), "second");

    // A file that already holds something, even without a mark, gets none.
    std::ofstream(TracePath(), std::ios::binary | std::ios::trunc) << std::string("x\0", 2);
    EXPECT_TRUE(CDebugLog::Trace(4, nullptr, "third"));
    const std::string after = FileBytes();
    ASSERT_GE(after.size(), 4u);
    // The length is given because the literal holds a zero byte. The two bytes form one UTF-16
    // character, which keeps the line after them aligned.
    EXPECT_EQ(after.substr(0, 2), std::string("x\0", 2));
    // In little-endian UTF-16 a digit is its ASCII byte followed by zero, which tells the start of
    // the date from a byte order mark.
    EXPECT_TRUE(after[2] >= '0' && after[2] <= '9' && after[3] == 0);  // the prefix follows at once

    // Emptied while held: the next line starts it anew with its mark.
    std::ofstream(TracePath(), std::ios::binary | std::ios::trunc);
    EXPECT_TRUE(CDebugLog::Trace(4, nullptr, "fourth"));
    const auto emptied = Lines();
    ASSERT_EQ(emptied.size(), 1u);
    EXPECT_EQ(AfterPrefix(emptied[0]), "fourth");
}

// What an administrator does to the file between two lines: the next line goes to the path, into a
// new file with its mark when the old one is gone, never into the file that was moved away.
struct MoveCase {
    const char* what;
    bool keepsMovedFile;  // the old file lives on under another name
    bool newFileFirst;    // someone else made a new file at the path first
};

class FileMovedAway : public DebugLogTest, public ::testing::WithParamInterface<MoveCase> {};

// The first line makes the logger open the file, and only then is the file renamed or removed. A
// logger that went on writing through its old handle would lose the second line or put it in the
// moved file.
TEST_P(FileMovedAway, TheNextLineGoesToTheFileAtThePath)
{
    const MoveCase& c = GetParam();
    EnableTrace(0xF);
    ASSERT_TRUE(CDebugLog::Trace(4, nullptr, "before"));
    const std::string moved = TracePath() + ".old";
    if (c.keepsMovedFile) {
        std::filesystem::rename(TracePath(), moved);
    } else {
        std::filesystem::remove(TracePath());
    }
    // The temporary stream closes at the end of the statement and leaves an empty file at the
    // path.
    if (c.newFileFirst) std::ofstream(TracePath(), std::ios::binary);
    ASSERT_TRUE(CDebugLog::Trace(4, nullptr, "after"));
    const auto lines = Lines();
    // A single line shows that "before" stayed with the old file.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(AfterPrefix(lines[0]), "after");
    if (c.keepsMovedFile) {
        std::ifstream in(moved, std::ios::binary);
        const std::string old((std::istreambuf_iterator<char>(in)), {});
        // Looks for "after" as the file stores it, five characters in ten bytes; the length is
        // needed because of the zeros.
        EXPECT_EQ(old.find(std::string("a\0f\0t\0e\0r\0", 10)), std::string::npos) << "a line went to the moved file";
    }
}

INSTANTIATE_TEST_SUITE_P(DebugLog, FileMovedAway,
                         ::testing::Values(MoveCase{"deleted", false, false}, MoveCase{"renamed", true, false},
                                           MoveCase{"renamed_and_replaced", true, true},
                                           MoveCase{"deleted_and_replaced", false, true}),
                         testsupport::CaseName());

TEST_F(DebugLogTest, PrefixCarriesTimeProcessAndThread)
{
    EnableTrace(0xF);
    SYSTEMTIME before{};
    GetLocalTime(&before);
    CDebugLog::Trace(8, nullptr, "shape");
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    // Both ids are padded to four digits but never cut, hence \d{4,}: 57 is written as 0057 and
    // 12345 as it is.
    const std::regex shape(R"(^(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}):(\d{3}) (\d{4,}) (\d{4,}) _TRC_ shape$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, shape)) << lines[0];
    // Only month and day are compared, since the finer fields can move on between the two clock
    // readings.
    EXPECT_EQ(std::stoi(m[1]), before.wMonth);
    EXPECT_EQ(std::stoi(m[2]), before.wDay);
    EXPECT_EQ(m[7].str(), platform::Sprintf("%04d", GetCurrentProcessId()));
    EXPECT_EQ(m[8].str(), platform::Sprintf("%04d", GetCurrentThreadId()));
}

struct LevelCase {
    DWORD mask;
    DWORD level;
    const char* tag;  // null: nothing is written
    friend void PrintTo(const LevelCase& c, std::ostream* os) { *os << "mask " << c.mask << " level " << c.level; }
};

class Levels : public DebugLogTest, public ::testing::WithParamInterface<LevelCase> {};

// A line is written when level and mask share a bit, while the tag follows the exact level. With
// mask 2, level 3 passes through bit 2 but equals none of the four named levels, so its tag is
// _N/A_. Level 0 shares no bit with a mask and is never written.
TEST_P(Levels, MaskDecidesTheLevelTheTag)
{
    const auto& c = GetParam();
    EnableTrace(c.mask);
    EXPECT_EQ(CDebugLog::IsLevelEnabled(c.level), c.tag != nullptr);
    // Trace succeeds even when the level is off; a line not wanted is no failure.
    EXPECT_TRUE(CDebugLog::Trace(c.level, nullptr, "msg %d", 1));
    if (c.tag == nullptr) {
        EXPECT_EQ(FileBytes(), "");
        return;
    }
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(TagOf(lines[0]), c.tag);
    EXPECT_EQ(AfterPrefix(lines[0]), "msg 1");
}

INSTANTIATE_TEST_SUITE_P(DebugLog, Levels,
                         ::testing::Values(LevelCase{0xF, 1, "_ERR_"}, LevelCase{0xF, 2, "_WRN_"},
                                           LevelCase{0xF, 4, "_INF_"}, LevelCase{0xF, 8, "_TRC_"},
                                           LevelCase{1, 4, nullptr}, LevelCase{4, 1, nullptr},
                                           LevelCase{2, 3, "_N/A_"}, LevelCase{0x30, 0x10, "_N/A_"},
                                           LevelCase{0xF, 0, nullptr}));

struct ConfigCase {
    const char* what;
    bool level;          // store DebugLevel 0xF as REG_DWORD
    DWORD fileType;      // REG_NONE: no DebugFile
    int fileBytes;       // -1: the path with its NUL; otherwise that many bytes of it
    friend void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.what; }
};

class Configuration : public DebugLogTest, public ::testing::WithParamInterface<ConfigCase> {};

// Each case spoils one of the two values and leaves the other usable, so it is that one value that
// keeps tracing off.
TEST_P(Configuration, TracingNeedsBothValuesOfTheRightTypes)
{
    const auto& c = GetParam();
    if (c.level) {
        const DWORD mask = 0xF;
        SetClientValue(u"DebugLevel", REG_DWORD, &mask, sizeof mask);
    } else {
        // The text 15 equals the mask 0xF, so just the type is wrong; the 6 bytes are two digits
        // and the terminator.
        SetClientValue(u"DebugLevel", REG_SZ, u"15", 6);
    }
    const std::u16string path = W(TracePath());
    if (c.fileType != REG_NONE) {
        // A negative count stores the whole path with its terminator; zero stores a value that
        // exists but holds no data.
        const DWORD size = c.fileBytes < 0 ? static_cast<DWORD>((path.size() + 1) * 2) : static_cast<DWORD>(c.fileBytes);
        SetClientValue(u"DebugFile", c.fileType, path.c_str(), size);
    }
    CDebugLog::ReloadForTest();
    EXPECT_FALSE(CDebugLog::IsLevelEnabled(1));
    CDebugLog::Trace(1, nullptr, "never");
    EXPECT_EQ(FileBytes(), "");
}

INSTANTIATE_TEST_SUITE_P(DebugLog, Configuration,
                         ::testing::Values(ConfigCase{"file_missing", true, REG_NONE, -1},
                                           ConfigCase{"file_empty", true, REG_SZ, 0},
                                           ConfigCase{"file_expand_sz", true, REG_EXPAND_SZ, -1},
                                           ConfigCase{"level_not_a_dword", false, REG_SZ, -1}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(DebugLogTest, PathStoredWithoutTerminatorOrWithAnOddByteStillEnds)
{
    const DWORD mask = 0xF;
    SetClientValue(u"DebugLevel", REG_DWORD, &mask, sizeof mask);
    const std::u16string path = W(TracePath());
    // The size leaves out the terminator, so the reader has to end the text itself.
    SetClientValue(u"DebugFile", REG_SZ, path.data(), static_cast<DWORD>(path.size() * 2));
    CDebugLog::ReloadForTest();
    CDebugLog::Trace(1, nullptr, "unterminated");
    ASSERT_EQ(Lines().size(), 1u);

    // The odd last byte is the low half of one more character, and the zero tail ends the text.
    std::string bytes(reinterpret_cast<const char*>(path.data()), path.size() * 2);
    bytes.push_back('x');
    SetClientValue(u"DebugFile", REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
    CDebugLog::ReloadForTest();
    CDebugLog::Trace(1, nullptr, "odd");
    // The byte x with a zero behind it reads as one more character, so the line goes to a file
    // named like the first with x appended.
    std::ifstream odd(TracePath() + "x", std::ios::binary);
    EXPECT_TRUE(odd.good());
}

struct LocationCase {
    const char16_t* location;
    const char* written;
    friend void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.written; }
};

class Location : public DebugLogTest, public ::testing::WithParamInterface<LocationCase> {};

TEST_P(Location, IsShortenedBeforeTheMessage)
{
    EnableTrace(0xF);
    CDebugLog::Trace(4, GetParam().location, "m");
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(AfterPrefix(lines[0]), std::string(GetParam().written) + "m");
}

INSTANTIATE_TEST_SUITE_P(
    DebugLog, Location,
    ::testing::Values(LocationCase{u"..\\QvRegKey.cpp:12 [CQvRegKey::Open] ", "QvRegKey.cpp:12 [CQvRegKey::Open] "},
                      LocationCase{u"..\\sub\\a.cpp:1 [F] ", "sub\\a.cpp:1 [F] "},
                      LocationCase{u"C:\\src\\print\\Proto.cpp:7 [CProto::Run] ", "Proto.cpp:7 [CProto::Run] "},
                      LocationCase{u"Plain.cpp:3 [G] ", "Plain.cpp:3 [G] "},
                      LocationCase{u"", ""},
                      LocationCase{nullptr, ""}));

// Counts the calls to Evaluated, and so shows whether a trace macro evaluated its arguments. The
// test sets it to zero before use.
int g_evaluations = 0;
int Evaluated()
{
    return ++g_evaluations;
}

TEST_F(DebugLogTest, MacroBuildsTheLocationAndSkipsArgumentsOfLinesThatAreOff)
{
    EnableTrace(QV_TRACE_ERROR | QV_TRACE_INFO);
    g_evaluations = 0;
    // The detail level is not in the mask, so the argument must not be evaluated. A plain function
    // call would have evaluated it before it could look at the level.
    QV_TRACE(QV_TRACE_DETAIL, "Test::Off", "%d", Evaluated());
    EXPECT_EQ(g_evaluations, 0);
    // Holds the number of the line right below, so the macro call has to stay directly under it.
    const int line = __LINE__ + 1;
    QV_TRACE(QV_TRACE_INFO, "Test::On", "value %d of %s", Evaluated(), u"wide");
    EXPECT_EQ(g_evaluations, 1);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(AfterPrefix(lines[0]), "DebugLogTest.cpp:" + std::to_string(line) + " [Test::On] value 1 of wide");
}

TEST_F(DebugLogTest, ResultsAndTheCallersLastError)
{
    // Tracing has not been enabled yet, and the call still reports success; the null format
    // further down is what makes it fail.
    EXPECT_TRUE(CDebugLog::Trace(1, nullptr, "tracing is off"));
    EnableTrace(0xF);
    EXPECT_FALSE(CDebugLog::Trace(1, nullptr, nullptr));
    SetLastError(ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(CDebugLog::Trace(1, nullptr, "kept"));
    // Trace keeps the caller's last error, so it can stand between a failed call and the code that
    // reads its error.
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    // A file that cannot be opened drops the line, and the call still succeeds.
    std::filesystem::create_directory(TracePath() + ".d");
    // A directory stands where the file should be, so opening it for writing fails.
    const std::u16string dir = W(TracePath() + ".d");
    SetClientValue(u"DebugFile", REG_SZ, dir.c_str(), static_cast<DWORD>((dir.size() + 1) * 2));
    CDebugLog::ReloadForTest();
    SetLastError(1234);
    EXPECT_TRUE(CDebugLog::Trace(1, nullptr, "dropped"));
    // The failed open sets an error of its own inside Trace, which must not reach the caller.
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST_F(DebugLogTest, LongMessagesAreCutAndTheBufferOnlyGrows)
{
    EnableTrace(0xF);
    EXPECT_EQ(CDebugLog::MessageBufferSizeForTest(), 1024u);
    CDebugLog::Trace(4, nullptr, "%s", std::string(511, 'a'));  // 511 characters and the NUL fill 1024 bytes
    EXPECT_EQ(CDebugLog::MessageBufferSizeForTest(), 1024u);
    CDebugLog::Trace(4, nullptr, "%s", std::string(512, 'b'));
    // 512 characters and the terminator take 1026 bytes, two more than the buffer held.
    EXPECT_EQ(CDebugLog::MessageBufferSizeForTest(), 2048u);
    CDebugLog::Trace(4, nullptr, "%s", std::string(30000, 'c'));
    // The buffer stops at 51200 bytes, room for 25600 characters. With the terminator counted,
    // 25599 of the 30000 remain, as the third line below shows.
    EXPECT_EQ(CDebugLog::MessageBufferSizeForTest(), 51200u);
    CDebugLog::Trace(4, nullptr, "short");
    EXPECT_EQ(CDebugLog::MessageBufferSizeForTest(), 51200u);
    // A cut never splits a surrogate pair: the pair would end at character 25600.
    CDebugLog::Trace(4, nullptr, "%s%s", std::string(25598, 'd'), u"\U0001F600");

    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(AfterPrefix(lines[0]), std::string(511, 'a'));
    EXPECT_EQ(AfterPrefix(lines[1]), std::string(512, 'b'));
    EXPECT_EQ(AfterPrefix(lines[2]), std::string(25599, 'c'));
    EXPECT_EQ(AfterPrefix(lines[3]), "short");
    EXPECT_EQ(AfterPrefix(lines[4]), std::string(25598, 'd'));
}

struct DumpCase {
    const char* what;
    std::vector<BYTE> bytes;
    std::string text;
    friend void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.what; }
};

class HexDump : public DebugLogTest, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(HexDump, ExactLayout)
{
    EnableTrace(0xF);
    const auto& c = GetParam();
    CDebugLog::TraceHexDump(8, nullptr, static_cast<int>(c.bytes.size()), c.bytes.data());
    const std::string text = FileText();
    // The dump ends each row with its own line break and the trace adds another at the end, so the
    // whole text is compared instead of single lines.
    EXPECT_EQ(AfterPrefix(text), c.text + "\r\n");
}

// Bytes that count up from 0x41, the letter A, so that the text column can be read: 16 bytes run
// from A to P, and the 17th is Q.
std::vector<BYTE> Count(int n)
{
    std::vector<BYTE> v;
    for (int i = 0; i < n; ++i) v.push_back(static_cast<BYTE>(0x41 + i));
    return v;
}

// A row holds sixteen bytes of three columns each, then the same bytes as text. A short row is
// filled up so that the colon stays in its column: one byte leaves 15 * 3 = 45 spaces, six bytes
// leave 10 * 3 = 30. Bytes outside 0x20 to 0x7E show as dots, so 7e appears as ~ and 7f as a dot.
INSTANTIATE_TEST_SUITE_P(
    DebugLog, HexDump,
    ::testing::Values(
        DumpCase{"none", {}, "    no data\r\n"},
        DumpCase{"sixteen", Count(16),
                 "16 bytes of data:\r\n"
                 "    41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50   :   ABCDEFGHIJKLMNOP\r\n"},
        DumpCase{"seventeen", Count(17),
                 "17 bytes of data:\r\n"
                 "    41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50   :   ABCDEFGHIJKLMNOP\r\n"
                 "    51 " + std::string(45, ' ') + "  :   Q\r\n"},
        DumpCase{"unprintable", {0x0A, 0x00, 0x7E, 0x7F, 0x20, 0xFF},
                 "6 bytes of data:\r\n"
                 "    0a 00 7e 7f 20 ff " + std::string(30, ' ') + "  :   ..~. .\r\n"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(DebugLogTest, HexDumpOfALevelThatIsOffWritesNothing)
{
    EnableTrace(1);
    const BYTE b[] = {1, 2};
    CDebugLog::TraceHexDump(8, nullptr, 2, b);
    EXPECT_EQ(FileBytes(), "");
}

// Records events for the length of one test. TearDown takes back the forced failure, the recording
// and the string table before the base fixture cleans up, so no test hands its settings to the
// next.
class LogEventTest : public DebugLogTest {
protected:
    void SetUp() override
    {
        DebugLogTest::SetUp();
        platform::eventlog::StartRecording();
    }
    void TearDown() override
    {
        platform::eventlog::FailRegistration(ERROR_SUCCESS);
        platform::eventlog::StopRecording();
        platform::resources::UnregisterStringTable(nullptr);
        DebugLogTest::TearDown();
    }
    std::u16string OnlyEventText()
    {
        const auto events = platform::eventlog::Recorded();
        EXPECT_EQ(events.size(), 1u);
        // ASSERT can't be used in a function that returns a value, so this check keeps the index
        // in range. The empty string it returns then fails the caller's comparison as well.
        if (events.size() != 1 || events[0].strings.size() != 1) return std::u16string();
        return events[0].strings[0];
    }
};

// The mask allows errors only, yet the information event is reported, and it is still reported
// once the trace settings are gone. The mask governs the trace file and not the event log.
TEST_F(LogEventTest, ReportsWhateverTheMaskUnderTheProgramsSource)
{
    EnableTrace(1);
    CDebugLog::LogEvent(EVENTLOG_INFORMATION_TYPE, "Service %s started on port %d.", u"Orv32svc", 4000);
    auto events = platform::eventlog::Recorded();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].source, u"Orvalis Client Windows");  // no string table: the built-in name
    EXPECT_EQ(events[0].type, EVENTLOG_INFORMATION_TYPE);
    EXPECT_EQ(events[0].category, 0);
    EXPECT_EQ(events[0].eventId, 0u);
    EXPECT_EQ(events[0].strings, std::vector<std::u16string>{u"Service Orv32svc started on port 4000."});
    EXPECT_TRUE(events[0].data.empty());
    EXPECT_EQ(FileBytes(), "");  // the event log is not the trace file

    // Tracing off altogether, and the source named by the string table.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvalis\\Client");
    CDebugLog::ReloadForTest();
    // Asks with every bit set, so a single level still on would show.
    ASSERT_FALSE(CDebugLog::IsLevelEnabled(0xFFFFFFFF));
    // Registered after the first event was reported, so the second one also shows that the source
    // name is not kept from an earlier call.
    platform::resources::RegisterStringTable(nullptr, {{42, u"Source From Table"}});
    // Starts the record afresh, as the count of one event below needs.
    platform::eventlog::StartRecording();
    CDebugLog::LogEvent(EVENTLOG_ERROR_TYPE, "failed");
    events = platform::eventlog::Recorded();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].source, u"Source From Table");
    EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
}

struct EventLengthCase {
    std::size_t length;
    std::size_t kept;  // characters of the message before " ..."; the whole length when not cut
    friend void PrintTo(const EventLengthCase& c, std::ostream* os) { *os << "length " << c.length; }
};

class EventLength : public LogEventTest, public ::testing::WithParamInterface<EventLengthCase> {};

// A case whose two numbers are equal expects the message unchanged; otherwise the kept characters
// are followed by a space and three dots.
TEST_P(EventLength, LongMessagesEndInEllipsis)
{
    const auto& c = GetParam();
    CDebugLog::LogEvent(EVENTLOG_ERROR_TYPE, "%s", std::string(c.length, 'e'));
    const std::u16string text = OnlyEventText();
    if (c.kept == c.length) {
        EXPECT_EQ(text, std::u16string(c.length, u'e'));
    } else {
        EXPECT_EQ(text, std::u16string(c.kept, u'e') + u" ...");
    }
}

// 25595 is the longest message left whole. One character more and it is cut to 25595 plus the four
// of the ending, 25599 in all, which is also the longest trace message above.
INSTANTIATE_TEST_SUITE_P(DebugLog, EventLength,
                         ::testing::Values(EventLengthCase{507, 507}, EventLengthCase{508, 508},
                                           EventLengthCase{25595, 25595}, EventLengthCase{25596, 25595},
                                           EventLengthCase{30000, 25595}));

TEST_F(LogEventTest, FailedRegistrationIsTracedAtLevelOne)
{
    EnableTrace(1);
    // Stays in force until TearDown resets it to ERROR_SUCCESS.
    platform::eventlog::FailRegistration(ERROR_ACCESS_DENIED);
    CDebugLog::LogEvent(EVENTLOG_ERROR_TYPE, "lost");
    EXPECT_TRUE(platform::eventlog::Recorded().empty());
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(TagOf(lines[0]), "_ERR_");
    // The line number is matched as digits only, so edits to DebugLog.cpp don't break the test.
    EXPECT_TRUE(std::regex_match(
        AfterPrefix(lines[0]),
        std::regex(R"(DebugLog\.cpp:\d+ \[CDebugLog::LogEvent\] RegisterEventSource failed for <Orvalis Client Windows>)")))
        << lines[0];
}

TEST_F(DebugLogTest, ThreadsOfTwoProcessesWriteWholeLines)
{
    EnableTrace(0xF);
    constexpr int kThreads = 4;
    constexpr int kLines = 150;
    const std::string writer = DEBUGLOG_WRITER;
    const std::string args = " " + std::to_string(kThreads) + " " + std::to_string(kLines);
    // The shell starts both writers in the background so that they overlap, and wait holds the
    // test until both have ended. Without operands wait returns zero, so a writer that failed
    // shows up in the line count below. The quotes allow for spaces in the program's path.
    const std::string command = "'" + writer + "' A" + args + " & '" + writer + "' B" + args + " & wait";
    ASSERT_EQ(std::system(command.c_str()), 0);

    const auto lines = Lines();
    // Two processes with 4 threads of 150 lines each make 1200 lines.
    ASSERT_EQ(lines.size(), 2u * kThreads * kLines);
    const std::regex message(R"(DebugLogWriter\.cpp:\d+ \[Writer::Run\] writer ([AB]) thread (\d) line (\d+) =+\.)");
    std::map<std::string, std::set<std::string>> seen;
    for (const auto& line : lines) {
        std::smatch m;
        const std::string rest = AfterPrefix(line);
        // The whole line has to match up to its closing period, so a line cut short or mixed with
        // another fails here.
        ASSERT_TRUE(std::regex_match(rest, m, message)) << line.substr(0, 200);
        EXPECT_EQ(m[0].length(), static_cast<long>(rest.size()));
        // The key joins process and thread, as in A3. The set keeps each line number once, so a
        // repeated line can't make up for a missing one.
        seen[m[1].str() + m[2].str()].insert(m[3].str());
    }
    ASSERT_EQ(seen.size(), 2u * kThreads);
    for (const auto& [writerThread, numbers] : seen) EXPECT_EQ(numbers.size(), std::size_t{kLines}) << writerThread;
}

TEST_F(DebugLogTest, MutexLeftByADeadWriterIsTakenOver)
{
    EnableTrace(0xF);
    const std::string command = std::string("'") + DEBUGLOG_WRITER + "' --abandon";
    // Returns when the writer has ended, so the call below meets the mutex after its owner is
    // gone.
    ASSERT_EQ(std::system(command.c_str()), 0);
    CDebugLog::Trace(1, nullptr, "after the dead writer");
    const auto lines = Lines();
    // One line means that the writer left none itself and that Trace neither gave up nor waited
    // forever.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(AfterPrefix(lines[0]), "after the dead writer");
}

}  // namespace
