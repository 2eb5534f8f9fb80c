// The print-to-format queue: safe unique names, files created exclusively, printing by the application
// registered for the type (started directly, with the printer's name as one argument), deletion
// afterwards, and an end that waits for nothing longer than it must.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "platform/File.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "printjobs/output/QVFilePrnt.h"
#include "tests/support/CaseName.h"
#include "tests/support/ShellVerbs.h"
#include "tests/support/TestStateDir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadLines;
using testsupport::SetClassDefault;

// Drives the print-to-format queue through the static calls of CQVFilePrinter, with real files and
// application commands registered by the test. A file is prepared, written, closed and queued;
// ProcessPrintQueue then starts a print, WaitForPrintDone waits for it and DeleteTempFiles removes
// the file. The command is either a recorder that writes down its arguments or a sleeper that
// keeps a print running. The queue is static and outlives each fixture, so TearDown calls Cleanup;
// otherwise jobs left by one test would be counted in the next.
class FilePrinting : public testsupport::StateDirTest {
protected:
    void SetUp() override
    {
        char16_t temp[MAX_PATH] = {};
        ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
        m_temp = fs::path(platform::Utf16ToUtf8(temp));
        m_record = fs::path(m_state.Path()) / "printed.txt";
        // The extension names a class, and the verbs' commands are registered below that class. A
        // test that blanks this value leaves the type without an application.
        SetClassDefault(u".ps", u"Orv.PS");
    }
    void TearDown() override { CQVFilePrinter::Cleanup(); }

    // The recorder, registered for the verb: it writes its arguments to the record file.
    void RegisterRecorder(const std::u16string& verb)
    {
        // Gives a line of the form "recorder" "record file" printto "%1" %2. The file's
        // placeholder is quoted here but the printer's is not, so keeping a printer name with
        // spaces in one argument is left to the code that fills in the command.
        SetClassDefault(u"Orv.PS\\shell\\" + verb + u"\\command", u"\"" + platform::Utf8ToUtf16(ARGV_RECORDER) + u"\" \"" +
                                                                  platform::Utf8ToUtf16(m_record.string()) +
                                                                  u"\" " + verb + u" \"%1\" %2");
    }

    // A printing application that takes a minute for each verb.
    static void RegisterSleeper()
    {
        // Both verbs sleep, so a print that falls back from printto to open would run just as
        // long.
        SetClassDefault(u"Orv.PS\\shell\\open\\command", u"/bin/sleep 60");
        SetClassDefault(u"Orv.PS\\shell\\printto\\command", u"/bin/sleep 60");
    }

    CString Queue(const std::string& content, const char16_t* printer = u"Office Laser")
    {
        CQVOutputFile file;
        EXPECT_EQ(CQVFilePrinter::PrepareFileprinting(file, CString(u"orvjob"), Dir(), CString(u"ps")), 0u);
        const CString path = file.GetFilePath();
        file.Write(content.data(), static_cast<UINT>(content.size()));
        // Closed before it is queued, so the application finds the whole content and no handle of
        // the test's is left on a file that the queue will delete.
        file.Close();
        CQVFilePrinter::AddToPrintQueue(std::make_unique<CQVFilePrntPS>(path, CString(printer), CString(u"A4")));
        return path;
    }

    // One timer step that prints, waited for, then one that deletes.
    void PrintAndDelete()
    {
        CQVFilePrinter::ProcessPrintQueue();
        // Deleting is a step of its own. Without this wait the file could still be in use, and the
        // record could be read before the recorder had written it.
        EXPECT_TRUE(CQVFilePrinter::WaitForPrintDone(60000));
        CQVFilePrinter::DeleteTempFiles();
    }

    CString Dir() const { return CString(platform::Utf8ToUtf16(m_temp.string())); }

    fs::path m_temp;
    fs::path m_record;
};

struct NameCase {
    const char* what;
    const char16_t* base;
    std::vector<std::string> existing;
    const char* expected;
    friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.what; }
};

class UniqueNames : public FilePrinting, public ::testing::WithParamInterface<NameCase> {};

TEST_P(UniqueNames, NameIsCleanAndFree)
{
    // These files are made outside the printer, so the search for a free name has to look at the
    // directory and not just at names it gave out itself.
    for (const auto& name : GetParam().existing) std::ofstream(m_temp / name) << "someone else's";
    const CString name = CQVFilePrinter::MakeUniqueFileName(CString(GetParam().base), Dir(), CString(u"ps"));
    EXPECT_EQ(fs::path(platform::Utf16ToUtf8(name.GetString())), m_temp / GetParam().expected);
}

// Each forbidden character becomes one underscore, so nine of them give nine underscores, while
// dots stay. With its slashes replaced, "../../etc/passwd" is a single file name inside the
// directory. In the stored pdf row "x.ps" itself is free, but "x.ps.pdf" exists, so the number
// moves on to "x_1.ps".
INSTANTIATE_TEST_SUITE_P(
    FilePrinter, UniqueNames,
    ::testing::Values(NameCase{"plain", u"orvjob", {}, "orvjob.ps"},
                      NameCase{"characters files may not hold", u"a/b:c?.doc", {}, "a_b_c_.doc.ps"},
                      NameCase{"all of them", u"\\/:*?\"<>|", {}, "_________.ps"},
                      NameCase{"taken", u"orvjob", {"orvjob.ps"}, "orvjob_1.ps"},
                      NameCase{"taken twice", u"orvjob", {"orvjob.ps", "orvjob_1.ps"}, "orvjob_2.ps"},
                      NameCase{"stored pdf holds the name", u"x", {"x.ps.pdf"}, "x_1.ps"},
                      NameCase{"dots only", u"..", {}, "...ps"},
                      NameCase{"a path out of the directory", u"../../etc/passwd", {}, ".._.._etc_passwd.ps"},
                      NameCase{"a Windows path", u"C:\\Users\\..\\x", {}, "C__Users_.._x.ps"},
                      NameCase{"control characters", u"a\tb\nc\x1F", {}, "a_b_c_.ps"}),
    testsupport::CaseName());

// Takes a string rather than one char16_t because a character outside the basic plane needs two
// UTF-16 units.
std::u16string Repeat(std::u16string_view text, int times)
{
    std::u16string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// A document name too long for the path: the name is cut between characters so that the file, and
// the ".pdf" and ".txt" names made from its path, can be created and handed to an application.
struct LongNameCase {
    const char* what;
    std::u16string base;
    int taken;  // files of that name already there
    const char* suffix;
    friend void PrintTo(const LongNameCase& c, std::ostream* os) { *os << c.what; }
};

class LongNames : public FilePrinting, public ::testing::WithParamInterface<LongNameCase> {
protected:
    // Counts bytes, not characters, because the file name limit is in bytes: U+6253 is one UTF-16
    // unit but three bytes in UTF-8.
    static std::size_t Utf8Bytes(const fs::path& name) { return name.filename().string().size(); }
};

TEST_P(LongNames, AreCutToFitThePath)
{
    const LongNameCase& c = GetParam();
    // One more file than are to be taken. The earlier ones occupy the name, and the last, which is
    // the one checked, gets the suffix: with taken at 1 that is "_1".
    std::vector<CQVOutputFile> files(static_cast<std::size_t>(c.taken) + 1);
    for (CQVOutputFile& file : files) {
        ASSERT_EQ(CQVFilePrinter::PrepareFileprinting(file, CString(c.base), Dir(), CString(u"ps")), 0u);
    }
    const std::u16string path = files.back().GetFilePath().GetString();
    const fs::path file(platform::Utf16ToUtf8(path));
    EXPECT_TRUE(fs::exists(file));
    // Asks whether both are the same directory, so a different spelling of the path does not fail
    // the test.
    EXPECT_TRUE(fs::equivalent(file.parent_path(), m_temp));
    // MAX_PATH is 260 including the closing NUL, which leaves 259 UTF-16 units; the 4 are for
    // ".pdf".
    EXPECT_LE(path.size() + 4, 259u) << "room for \".pdf\" within the path limit";
    // This limit can bite first: 200 characters of three bytes are 600 bytes, although they are
    // only 200 units of the path.
    EXPECT_LE(Utf8Bytes(file) + 4, 255u) << "room for \".pdf\" within the file name limit";
    const std::string name = file.filename().string();
    const std::string ending = std::string(c.suffix) + ".ps";
    // Must hold before the subtractions below, which are unsigned and would wrap for a shorter
    // name.
    ASSERT_GT(name.size(), ending.size());
    EXPECT_EQ(name.substr(name.size() - ending.size()), ending);
    const std::u16string stem = platform::Utf8ToUtf16(name.substr(0, name.size() - ending.size()));
    // A cut inside a character would not convert back to the same units and would break this
    // prefix. In the surrogate row an "a" comes before the pairs, so only odd stem lengths fall
    // between characters.
    EXPECT_EQ(c.base.compare(0, stem.size(), stem), 0) << "the start of the document's name";
    // Without a lower bound, a cut down to a few characters would pass the other checks.
    EXPECT_GT(stem.size(), 40u) << "cut no further than needed";
    // TRUE refuses to overwrite, so success shows that the longer name was free and that the file
    // system accepts it.
    EXPECT_TRUE(CopyFileW(path.c_str(), (path + u".pdf").c_str(), TRUE)) << "the stored PDF's name";
}

INSTANTIATE_TEST_SUITE_P(
    FilePrinter, LongNames,
    ::testing::Values(LongNameCase{"past the path limit", std::u16string(300, u'a'), 0, ""},
                      LongNameCase{"taken", std::u16string(300, u'a'), 1, "_1"},
                      LongNameCase{"characters of three bytes", std::u16string(200, u'\u6253'), 0, ""},
                      LongNameCase{"surrogate pairs are never split", u"a" + Repeat(u"\U0001F5A8", 150), 0,
                                   ""}),
    testsupport::CaseName());

TEST_F(FilePrinting, ExistingFileIsNeverOpened)
{
    std::ofstream(m_temp / "orvjob.ps") << "someone else's";
    CQVOutputFile file;
    ASSERT_EQ(CQVFilePrinter::PrepareFileprinting(file, CString(u"orvjob"), Dir(), CString(u"ps")), 0u);
    EXPECT_EQ(fs::path(platform::Utf16ToUtf8(file.GetFilePath().GetString())).filename(), "orvjob_1.ps");
    file.Close();
    // The name alone would not prove it: the old file could have been opened and emptied before
    // the search went on to "_1".
    std::ifstream in(m_temp / "orvjob.ps");
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "someone else's");
}

TEST_F(FilePrinting, WriteWithoutAFileFails)
{
    CQVOutputFile file;
    const BYTE data[3] = {1, 2, 3};
    // The object was never prepared, so there is no file behind it. Failure is -1 as a DWORD, the
    // largest value, which a comparison with zero would not catch.
    EXPECT_EQ(CQVFilePrinter::WritePrintStreamToFile(file, data, 3, 2), static_cast<DWORD>(-1));
}

TEST_F(FilePrinting, QueuedFileIsPrintedOnItsPrinterThenDeleted)
{
    RegisterRecorder(u"printto");
    RegisterRecorder(u"open");
    // Spaces, quotes and a semicolon would split the name or start a second command if it were
    // pasted into a shell line.
    const CString path = Queue("%!PS job", u"Office \"Laser\"; rm -rf x");
    EXPECT_EQ(CQVFilePrinter::GetQueuedCount(), 1);
    PrintAndDelete();
    // Both verbs are registered, so the first entry also shows that printto is preferred to open.
    // The printer's name comes back unchanged as a single entry.
    EXPECT_EQ(ReadLines(m_record), (std::vector<std::string>{"printto", platform::Utf16ToUtf8(path.GetString()),
                                                         "Office \"Laser\"; rm -rf x", "fds=0"}));
    EXPECT_FALSE(fs::exists(platform::Utf16ToUtf8(path.GetString())));
    EXPECT_EQ(CQVFilePrinter::GetQueuedCount(), 0);
    EXPECT_EQ(CQVFilePrinter::GetDeleteCount(), 0);
}

TEST_F(FilePrinting, OpenIsTheFallbackOfPrintTo)
{
    RegisterRecorder(u"open");
    Queue("%!PS job");
    PrintAndDelete();
    // Stops the test before the index below would read from an empty list.
    ASSERT_FALSE(ReadLines(m_record).empty());
    EXPECT_EQ(ReadLines(m_record)[0], "open");
}

TEST_F(FilePrinting, FileWithoutApplicationIsDeletedUnprinted)
{
    // With no class for the type, neither verb can be found. The wait in PrintAndDelete must still
    // succeed with nothing running, and the file must still go, or jobs that cannot be printed
    // would pile up.
    SetClassDefault(u".ps", u"");
    const CString path = Queue("%!PS job");
    PrintAndDelete();
    EXPECT_FALSE(fs::exists(m_record));
    EXPECT_FALSE(fs::exists(platform::Utf16ToUtf8(path.GetString())));
}

TEST_F(FilePrinting, OnePrintAtATime)
{
    RegisterSleeper();
    Queue("first");
    Queue("second");
    CQVFilePrinter::ProcessPrintQueue();
    EXPECT_TRUE(CQVFilePrinter::IsPrinting());
    // The first call took one of the two jobs. This one finds a print running and must leave the
    // other in the queue, so the count stays at 1.
    CQVFilePrinter::ProcessPrintQueue();
    EXPECT_EQ(CQVFilePrinter::GetQueuedCount(), 1) << "the second waits for the first";
}

TEST_F(FilePrinting, PrintThatOverrunsItsTimeIsEnded)
{
    RegisterSleeper();
    const CString path = Queue("x");
    CQVFilePrntPS printable(path, CString(u"P"), CString());
    // Called on an object of its own, without the queue. The sleeper would run for a minute; the
    // limit of 100 ends it long before, and the result is still true.
    EXPECT_TRUE(printable.TryPrintTo(u"printto", 100, 0));
}

TEST_F(FilePrinting, CleanupEndsARunningPrintAndDeletesEverything)
{
    RegisterSleeper();
    const CString printing = Queue("first");
    const CString waiting = Queue("second");
    CQVFilePrinter::ProcessPrintQueue();
    ASSERT_TRUE(CQVFilePrinter::IsPrinting());
    // Has to deal with two states at once: a started print, which would sleep on for a minute, and
    // a job that was never started. Both files must be gone when it returns.
    CQVFilePrinter::Cleanup();
    EXPECT_FALSE(CQVFilePrinter::IsPrinting());
    EXPECT_FALSE(fs::exists(platform::Utf16ToUtf8(printing.GetString())));
    EXPECT_FALSE(fs::exists(platform::Utf16ToUtf8(waiting.GetString())));
    EXPECT_EQ(CQVFilePrinter::GetQueuedCount(), 0);
    EXPECT_EQ(CQVFilePrinter::GetDeleteCount(), 0);
}

}  // namespace
