/*
 * Checks how a file and a verb become a running program through the shell's calls. The fixture
 * ties ".ps" to a class in the registry, and each test registers a command for a verb before it
 * uses it. Most commands run a recorder program that writes the arguments it got to record.txt and
 * exits with 7, so a test can compare the recorded lines with what it asked for. Where nothing may
 * start, the tests look at the last error and at hInstApp instead. A process handle that comes
 * back is the caller's to wait on and close.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/File.h"
#include "platform/Registry.h"
#include "platform/Shell.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "tests/support/CaseName.h"
#include "tests/support/ShellVerbs.h"
#include "tests/support/TestStateDir.h"

namespace fs = std::filesystem;
using platform::Utf8ToUtf16;

namespace {

using testsupport::ReadLines;
using testsupport::SetClassDefault;

// ".ps" files belong to "Orv.PostScript", whose verbs run the recorder program.
class ShellVerbs : public testsupport::StateDirTest {
protected:
    void SetUp() override
    {
        m_dir = fs::path(m_state.Path());
        m_record = m_dir / "record.txt";
        SetClassDefault(u".ps", u"Orv.PostScript");
        m_recorder = Utf8ToUtf16(ARGV_RECORDER);
    }

    // Writes the file to print and returns its path.
    std::u16string MakeFile(const std::string& name)
    {
        std::ofstream(m_dir / name) << "%!PS\n";
        return Utf8ToUtf16((m_dir / name).string());
    }

    // Builds a command such as "<recorder>" "<record.txt>" "%1". The quotes keep paths with blanks
    // whole. The record's path is for the recorder itself and doesn't show up among the recorded
    // arguments.
    void RegisterVerb(const std::u16string& verb, const std::u16string& arguments)
    {
        SetClassDefault(u"Orv.PostScript\\shell\\" + verb + u"\\command",
                   u"\"" + m_recorder + u"\" \"" + Utf8ToUtf16(m_record.string()) + u"\" " + arguments);
    }

    // The "printto" verb of the file, asking for the process handle.
    static SHELLEXECUTEINFOW PrintTo(const std::u16string& file)
    {
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = SEE_MASK_NOCLOSEPROCESS;
        info.lpVerb = u"printto";
        // The structure only borrows the string, so the caller's `file` must outlive every use of
        // the result; a temporary would leave the pointer dangling.
        info.lpFile = file.c_str();
        return info;
    }

    // Runs the verb and waits for the program; its exit code, or -1 when it did not start.
    long Run(const std::u16string& file, const char16_t* verb, const char16_t* parameters)
    {
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
        info.lpVerb = verb;
        info.lpFile = file.c_str();
        info.lpParameters = parameters;
        info.nShow = SW_HIDE;
        if (!ShellExecuteExW(&info)) return -1;
        // Values up to 32 in hInstApp are error codes; a larger one means success.
        EXPECT_GT(reinterpret_cast<UINT_PTR>(info.hInstApp), 32u);
        // The wait is bounded so that a hung program fails the test instead of blocking it. These
        // checks are not fatal, so the handle below is closed in any case.
        EXPECT_EQ(WaitForSingleObject(info.hProcess, 30000), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
        CloseHandle(info.hProcess);
        return static_cast<long>(code);
    }

    fs::path m_dir;
    fs::path m_record;
    std::u16string m_recorder;
};

struct ArgumentCase {
    const char* what;
    const char* fileName;
    // Command-line text as the caller gives it; quotes group words and a backslash keeps a quote
    // literal.
    const char16_t* parameters;
    std::vector<std::string> expected;  // after the file, which comes last
    friend void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.what; }
};

class VerbArguments : public ShellVerbs, public ::testing::WithParamInterface<ArgumentCase> {};

// Each name stays one argument, whatever it holds; no shell ever reads it.
TEST_P(VerbArguments, NamesStayWholeArguments)
{
    // "%2" is the first parameter, "%*" all of the parameters and "%1" the file. With the
    // parameters "P; touch injected" two, the printer is the first one whole, and --rest is
    // followed by both as separate arguments.
    RegisterVerb(u"printto", u"--printer \"%2\" --rest %* \"%1\"");
    const std::u16string file = MakeFile(GetParam().fileName);
    ASSERT_EQ(Run(file, u"printto", GetParam().parameters), 7);
    std::vector<std::string> expected = GetParam().expected;
    // The file comes last because the command ends with "%1"; the "fds=0" line after it is the
    // recorder's own.
    expected.push_back(platform::Utf16ToUtf8(file));
    expected.push_back("fds=0");
    EXPECT_EQ(ReadLines(m_record), expected);
    EXPECT_FALSE(fs::exists(m_dir / "injected"));
}

INSTANTIATE_TEST_SUITE_P(
    Shell, VerbArguments,
    ::testing::Values(ArgumentCase{"plain", "job.ps", u"\"Office Laser\"", {"--printer", "Office Laser", "--rest", "Office Laser"}},
                      ArgumentCase{"blanks and quotes in the file name", "my \"big\" job.ps", u"\"P\"", {"--printer", "P", "--rest", "P"}},
                      ArgumentCase{"shell syntax in the file name", "a;$(touch injected)`touch injected`.ps",
                                   u"\"x\"", {"--printer", "x", "--rest", "x"}},
                      ArgumentCase{"shell syntax in the printer", "job.ps", u"\"P; touch injected\" two",
                                   {"--printer", "P; touch injected", "--rest", "P; touch injected", "two"}},
                      ArgumentCase{"escaped quote in a parameter", "job.ps", u"\"say \\\"hi\\\"\"", {"--printer", "say \"hi\"", "--rest", "say \"hi\""}}),
    testsupport::CaseName());

TEST_F(ShellVerbs, ProgramInheritsNoHandleOfTheService)
{
    RegisterVerb(u"open", u"\"%1\"");
    const std::u16string file = MakeFile("open.ps");
    // This handle stays open until Run() has returned, so it is there to be inherited while the
    // program starts.
    HANDLE kept = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(kept, INVALID_HANDLE_VALUE);
    // No verb is given, so the class's default is used, here "open", the only one registered.
    ASSERT_EQ(Run(file, nullptr, nullptr), 7);
    CloseHandle(kept);
    EXPECT_EQ(ReadLines(m_record).back(), "fds=0");
}

TEST_F(ShellVerbs, FindExecutableNamesTheOpenCommandsProgram)
{
    RegisterVerb(u"open", u"\"%1\"");
    const std::u16string file = MakeFile("find.ps");
    char16_t result[MAX_PATH] = {};
    EXPECT_GT(reinterpret_cast<UINT_PTR>(FindExecutableW(file.c_str(), nullptr, result)), 32u);
    // The result is the bare program path, without the command's quotes and arguments.
    EXPECT_EQ(std::u16string(result), m_recorder);

    // This file exists, but the test gives its extension no class. The next one has a known
    // extension but doesn't exist, and that must be reported as a missing file.
    const std::u16string other = MakeFile("find.pdf");
    EXPECT_EQ(reinterpret_cast<UINT_PTR>(FindExecutableW(other.c_str(), nullptr, result)), SE_ERR_NOASSOC);
    const std::u16string missing = Utf8ToUtf16((m_dir / "missing.ps").string());
    EXPECT_EQ(reinterpret_cast<UINT_PTR>(FindExecutableW(missing.c_str(), nullptr, result)), SE_ERR_FNF);
}

TEST_F(ShellVerbs, VerbTheTypeLacksStartsNothing)
{
    RegisterVerb(u"open", u"\"%1\"");
    const std::u16string file = MakeFile("noprint.ps");
    // Only "open" is registered, and it must not stand in for the missing "printto".
    SHELLEXECUTEINFOW info = PrintTo(file);
    EXPECT_FALSE(ShellExecuteExW(&info));
    EXPECT_EQ(GetLastError(), ERROR_NO_ASSOCIATION);
    EXPECT_EQ(reinterpret_cast<UINT_PTR>(info.hInstApp), SE_ERR_NOASSOC);
    EXPECT_EQ(info.hProcess, nullptr);
    EXPECT_FALSE(fs::exists(m_record));
}

TEST_F(ShellVerbs, ProgramThatOverrunsItsTimeIsEnded)
{
    // Registered directly rather than through RegisterVerb(), which would put the recorder in
    // front.
    SetClassDefault(u"Orv.PostScript\\shell\\printto\\command", u"/bin/sleep 60");
    const std::u16string file = MakeFile("slow.ps");
    SHELLEXECUTEINFOW info = PrintTo(file);
    ASSERT_TRUE(ShellExecuteExW(&info)) << GetLastError();
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 50), WAIT_TIMEOUT);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // An exit status on Linux keeps only eight bits, which would turn 1460 into 180. The full
    // value must therefore come back through the process handle.
    ASSERT_TRUE(TerminateProcess(info.hProcess, 1460));
    // Termination need not be complete when the call returns, so the exit code is read only after
    // this wait.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 30000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 1460u);
    CloseHandle(info.hProcess);
}

TEST_F(ShellVerbs, MissingProgramIsReported)
{
    // The class and the verb are both there and only the program is missing, so the error must
    // differ from that of a missing association.
    SetClassDefault(u"Orv.PostScript\\shell\\printto\\command", u"/nonexistent/printer-app \"%1\"");
    const std::u16string file = MakeFile("gone.ps");
    SHELLEXECUTEINFOW info = PrintTo(file);
    EXPECT_FALSE(ShellExecuteExW(&info));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(reinterpret_cast<UINT_PTR>(info.hInstApp), SE_ERR_FNF);
}

}  // namespace
