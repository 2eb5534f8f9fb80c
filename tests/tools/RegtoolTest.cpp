// The registry tool as a program: its command line, its files, and the registry shared with this
// process, including change notification across processes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Registry.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "tests/support/CaseName.h"
#include "tests/support/MarkNames.h"
#include "tests/support/TestStateDir.h"
#include "tools/regtool/RegFile.h"

namespace {

// Inside single quotes the shell takes every character as it is, but a single quote cannot stand
// there: it is written by closing, adding an escaped quote and opening again, so it's becomes
// 'it'\''s'. Empty text gives '', which still counts as an argument; the default value's empty
// name needs that.
std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted.push_back(c);
        }
    }
    return quoted + "'";
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Outcome {
    // Stays -1 when no shell could be started, a value no exit status has.
    int status = -1;
    std::string out;
    std::string err;
};

class RegtoolTest : public testsupport::StateDirTest {
protected:
    // Runs regtool with the arguments (each quoted for the shell) in this test's state directory.
    Outcome Regtool(const std::vector<std::string>& args)
    {
        std::string command = Quote(ORV_REGTOOL);
        for (const std::string& a : args) command += " " + Quote(a);
        return Shell(command);
    }
    // A shell command line; its exit status is read back from a file, so no wait-status decoding.
    Outcome Shell(const std::string& command)
    {
        // The same three files are used by each call in a test, so two calls must not run at the
        // same time.
        const std::string base = m_state.Path() + "/run";
        // The brackets run the command in a subshell: the redirections cover all of it, and an
        // exit inside it ends just that, so echo still writes the status.
        const std::string line = "( " + command + " ) >" + Quote(base + ".out") + " 2>" + Quote(base + ".err") +
                                 "; echo $? >" + Quote(base + ".status");
        Outcome run;
        if (std::system(line.c_str()) == -1) return run;
        run.status = std::atoi(ReadFile(base + ".status").c_str());
        run.out = ReadFile(base + ".out");
        run.err = ReadFile(base + ".err");
        return run;
    }
    std::string File(const std::string& name) const { return m_state.Path() + "/" + name; }

    // Reads a value in this process, to compare with what the tool did. A missing key, a missing
    // value, another type or another size all give nullopt, so a wrong write cannot pass as a
    // number.
    static std::optional<DWORD> Dword(HKEY root, const char16_t* path, const char16_t* name)
    {
        HKEY key = nullptr;
        if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
        DWORD value = 0;
        DWORD size = sizeof value;
        DWORD type = REG_NONE;
        const LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS || type != REG_DWORD || size != 4) return std::nullopt;
        return value;
    }
    static bool Exists(HKEY root, const char16_t* path)
    {
        HKEY key = nullptr;
        if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
        RegCloseKey(key);
        return true;
    }
};

// ---------------------------------------------------------------------------------------------------
// The command line.

struct CommandCase {
    const char* what;
    std::vector<std::string> args;
    // 2 for a command line that is refused, 1 for a good one whose work fails.
    int status;
    std::string message;  // part of stderr
    friend void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.what; }
};

// RegtoolTest is already a GoogleTest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second ::testing::Test base.
class Commands : public RegtoolTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(Commands, BadCommandLinesAndFailuresAreReported)
{
    const CommandCase& c = GetParam();
    const Outcome run = Regtool(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
}

// 4294967296 is 2 to the 32nd, one more than a DWORD holds. 0a0 is three digits, a byte and a
// half. The key in the leading backslash case has two backslashes after the root once the C++
// escapes are read, so its first component is empty. Error 2 is the system's ERROR_FILE_NOT_FOUND,
// which a missing key gives.
INSTANTIATE_TEST_SUITE_P(
    Regtool, Commands,
    ::testing::Values(
        CommandCase{"no command", {}, 2, "no command"},
        CommandCase{"unknown command", {"frobnicate"}, 2, "unknown command"},
        CommandCase{"query without key", {"query"}, 2, "query takes"},
        CommandCase{"unknown root", {"query", "HKXX\\SOFTWARE"}, 2, "bad key"},
        CommandCase{"leading backslash", {"set", "HKLM\\\\A"}, 2, "bad key"},
        CommandCase{"set with too few", {"set", "HKLM\\SOFTWARE\\T", "v", "REG_SZ"}, 2, "set takes"},
        CommandCase{"unknown type", {"set", "HKLM\\SOFTWARE\\T", "v", "REG_TEXT", "x"}, 2, "unknown type"},
        CommandCase{"dword not a number", {"set", "HKLM\\SOFTWARE\\T", "v", "REG_DWORD", "12a"}, 2, "number"},
        CommandCase{"dword too large", {"set", "HKLM\\SOFTWARE\\T", "v", "REG_DWORD", "4294967296"}, 2, "number"},
        CommandCase{"binary half a byte", {"set", "HKLM\\SOFTWARE\\T", "v", "REG_BINARY", "0a0"}, 2, "whole bytes"},
        CommandCase{"delete a root", {"delete", "HKLM"}, 2, "root"},
        CommandCase{"export without file", {"export", "HKLM\\SOFTWARE"}, 2, "export takes"},
        CommandCase{"query a missing key", {"query", "HKLM\\SOFTWARE\\Missing"}, 1, "error 2"},
        CommandCase{"delete a missing key", {"delete", "HKLM\\SOFTWARE\\Missing"}, 1, "error 2"},
        CommandCase{"import a missing file", {"import", "/nonexistent/file.reg"}, 1, "cannot be read"},
        CommandCase{"export a missing key", {"export", "HKLM\\SOFTWARE\\Missing", "/tmp/never.reg"}, 1, "error 2"}),
    testsupport::CaseName());

TEST_F(RegtoolTest, WhereNamesTheStateDirectoryThatHoldsTheRegistry)
{
    const Outcome run = Regtool({"where"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, m_state.Path() + "\n");
    // The one it names is where the registry it writes lies.
    ASSERT_EQ(Regtool({"set", "HKLM\\SOFTWARE\\T"}).status, 0);
    EXPECT_TRUE(std::ifstream(m_state.Path() + "/registry.db").good());
}

TEST_F(RegtoolTest, SetQueryAndDeleteEveryType)
{
    const std::string key = "HKLM\\SOFTWARE\\Orvalis\\Client";
    struct Set {
        const char* name;
        const char* type;
        const char* data;
        // Part of the query's output. It can differ from data, as numbers are shown in
        // hexadecimal: 42 comes back as 0x2a.
        const char* shown;
    };
    // The multi-string holds a backslash and a zero digit, not a NUL; the tool splits the strings
    // there and prints them joined the same way. Binary digits may be separated by commas or
    // spaces and come back in capitals without them. The empty name is the default value, shown as
    // (Default).
    const Set sets[] = {
        {"Port", "REG_DWORD", "0x1004", "Port    REG_DWORD    0x1004"},
        {"Count", "REG_DWORD", "42", "Count    REG_DWORD    0x2a"},
        {"Big", "REG_QWORD", "0x1122334455667788", "Big    REG_QWORD    0x1122334455667788"},
        {"Drücker", "REG_SZ", "Büro 2", "Drücker    REG_SZ    Büro 2"},
        {"Path", "REG_EXPAND_SZ", "%TEMP%\\x", "Path    REG_EXPAND_SZ    %TEMP%\\x"},
        {"Classes", "REG_MULTI_SZ", "PCL5\\0PS", "Classes    REG_MULTI_SZ    PCL5\\0PS"},
        {"Blob", "REG_BINARY", "01,ab ff", "Blob    REG_BINARY    01ABFF"},
        {"", "REG_SZ", "default", "(Default)    REG_SZ    default"},
    };
    for (const Set& s : sets) {
        const Outcome set = Regtool({"set", key, s.name, s.type, s.data});
        ASSERT_EQ(set.status, 0) << s.name << ": " << set.err;
        const Outcome query = Regtool({"query", key, s.name});
        ASSERT_EQ(query.status, 0) << query.err;
        EXPECT_NE(query.out.find(s.shown), std::string::npos) << query.out;
    }
    EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvalis\\Client", u"Port"), 0x1004u) << "the same registry";

    ASSERT_EQ(Regtool({"set", key + "\\Sub"}).status, 0);
    const Outcome all = Regtool({"query", key});
    ASSERT_EQ(all.status, 0);
    EXPECT_NE(all.out.find("Count    REG_DWORD    0x2a"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvalis\\Client\\Sub\n"), std::string::npos) << all.out;

    EXPECT_EQ(Regtool({"delete", key, "Port"}).status, 0);
    EXPECT_FALSE(Dword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvalis\\Client", u"Port").has_value());
    const Outcome again = Regtool({"delete", key, "Port"});
    EXPECT_EQ(again.status, 1);
    // Another spelling of the root and the path reaches the same key, and the delete takes the
    // whole tree: Client and Sub are still below it.
    EXPECT_EQ(Regtool({"delete", "HKEY_LOCAL_MACHINE\\software\\orvalis"}).status, 0);
    EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvalis"));
}

// HKCU depends on the user it is opened for, so the tool and this process must come to the same
// one for the value to be seen.
TEST_F(RegtoolTest, CurrentUserIsTheSameHiveForTheToolAndThisProcess)
{
    ASSERT_EQ(Regtool({"set", "HKCU\\SOFTWARE\\Orvalis\\Client", "Port", "REG_DWORD", "7"}).status, 0);
    EXPECT_EQ(Dword(HKEY_CURRENT_USER, u"SOFTWARE\\Orvalis\\Client", u"Port"), 7u);
}

// ---------------------------------------------------------------------------------------------------
// Import and export.

const std::string kHeader = "Windows Registry Editor Version 5.00\r\n\r\n";

TEST_F(RegtoolTest, MalformedImportNamesTheLineAndChangesNothing)
{
    ASSERT_EQ(Regtool({"set", "HKLM\\SOFTWARE\\T", "keep", "REG_DWORD", "1"}).status, 0);
    const std::string file = File("bad.reg");
    WriteFile(file, kHeader +
                        "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\r\n"
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\New]\r\n"
                        "\"a\"=dword:1\r\n"
                        "\"b\"=hex:01,zz\r\n");
    const Outcome run = Regtool({"import", file});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find(file + ":6: "), std::string::npos) << run.err;
    EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T", u"keep"), 1u);
    EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\New"));
}

TEST_F(RegtoolTest, Utf16ImportAndExportRoundTrip)
{
    // Already in the form the export writes: long root name, eight dword digits, a blank line
    // after the section. That is why the exported file can be compared with the input itself.
    const std::string text = kHeader +
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvalis\\Drücker]\r\n"
                             "\"打印\"=\"Büro\"\r\n"
                             "\"n\"=dword:00000010\r\n"
                             "\r\n";
    std::string utf16 = "\xFF\xFE";
    for (char16_t c : platform::Utf8ToUtf16(text)) {
        utf16.push_back(static_cast<char>(c & 0xFF));
        utf16.push_back(static_cast<char>(c >> 8));
    }
    const std::string in = File("in.reg");
    WriteFile(in, utf16);
    const Outcome import = Regtool({"import", in});
    ASSERT_EQ(import.status, 0) << import.err;
    EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvalis\\Drücker", u"n"), 16u);

    const std::string out = File("out.reg");
    const Outcome exported = Regtool({"export", "HKLM\\SOFTWARE\\Orvalis\\Drücker", out});
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(ReadFile(out), utf16) << "the editor's form, byte for byte";
}

// Names that begin with a byte-order mark leave the registry unchanged, in another process, beside an
// untouched default value.
class MarkNameExport : public RegtoolTest, public ::testing::WithParamInterface<testsupport::MarkNameCase> {};

TEST_P(MarkNameExport, KeepsTheNames)
{
    const std::u16string& name = GetParam().name;
    HKEY base = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &base,
                              nullptr),
              ERROR_SUCCESS);
    const std::u16string standard = u"default";
    const DWORD seven = 7;
    const DWORD one = 1;
    // A null name means the default value. The size is in bytes and includes the terminator: (7 +
    // 1) * 2 = 16.
    EXPECT_EQ(RegSetValueExW(base, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(standard.c_str()),
                             static_cast<DWORD>((standard.size() + 1) * 2)),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(base, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seven), 4), ERROR_SUCCESS);
    HKEY child = nullptr;
    EXPECT_EQ(RegCreateKeyExW(base, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(child, u"inside", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_SUCCESS);
    RegCloseKey(child);
    RegCloseKey(base);

    const std::string out = File("out.reg");
    const Outcome exported = Regtool({"export", "HKLM\\SOFTWARE\\T", out});
    ASSERT_EQ(exported.status, 0) << exported.err;
    // The first U+FEFF is the file's own mark. One at the start of a name is part of the name and
    // must be written as it is, not dropped as a second mark.
    const std::u16string expected = u"\uFEFFWindows Registry Editor Version 5.00\r\n\r\n"
                                    u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\r\n"
                                    u"@=\"default\"\r\n"
                                    u"\"" + name + u"\"=dword:00000007\r\n"
                                    u"\r\n"
                                    u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\T\\" + name + u"]\r\n"
                                    u"\"inside\"=dword:00000001\r\n"
                                    u"\r\n";
    std::string bytes;
    for (char16_t c : expected) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    EXPECT_EQ(ReadFile(out), bytes);
}

INSTANTIATE_TEST_SUITE_P(Regtool, MarkNameExport, ::testing::ValuesIn(testsupport::MarkNameCases()),
                         testsupport::CaseName());

// ---------------------------------------------------------------------------------------------------
// Notification across processes.

class CrossProcess : public RegtoolTest {
protected:
    void SetUp() override
    {
        // Makes Orvalis and Watched on the way to Child, so the next call can simply open Watched.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvalis\\Watched\\Child", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &m_child, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvalis\\Watched", 0, KEY_ALL_ACCESS, &m_key),
                  ERROR_SUCCESS);
        // Auto-reset and not set at first: a wait that succeeds clears the event again.
        m_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        m_other = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    void TearDown() override
    {
        RegCloseKey(m_key);
        RegCloseKey(m_child);
        CloseHandle(m_event);
        CloseHandle(m_other);
    }
    // Generous: the other process's change reaches the watch within a poll, unless the machine stalls.
    bool Woken() { return WaitForSingleObject(m_event, 10000) == WAIT_OBJECT_0; }

    HKEY m_key = nullptr;
    HKEY m_child = nullptr;
    HANDLE m_event = nullptr;
    HANDLE m_other = nullptr;
};

TEST_F(CrossProcess, ValueSetByAnotherProcessWakesTheWatch)
{
    // The watch is armed before the tool runs, because a change made earlier is not reported. The
    // asynchronous form returns at once and signals m_event later; it covers one change, so each
    // test arms its own.
    ASSERT_EQ(RegNotifyChangeKeyValue(m_key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, m_event, TRUE), ERROR_SUCCESS);
    ASSERT_EQ(Regtool({"set", "HKLM\\SOFTWARE\\Orvalis\\Watched", "Port", "REG_DWORD", "1"}).status, 0);
    EXPECT_TRUE(Woken());
}

TEST_F(CrossProcess, SubKeyMadeBelowWakesASubtreeWatch)
{
    // The TRUE asks for the whole subtree, which is needed here: New is made below Child, two
    // levels under the watched key. The name filter reports keys made or deleted.
    ASSERT_EQ(RegNotifyChangeKeyValue(m_key, TRUE, REG_NOTIFY_CHANGE_NAME, m_event, TRUE), ERROR_SUCCESS);
    ASSERT_EQ(Regtool({"set", "HKLM\\SOFTWARE\\Orvalis\\Watched\\Child\\New"}).status, 0);
    EXPECT_TRUE(Woken());
}

TEST_F(CrossProcess, DeletionByAnotherProcessWakesTheDeletedKeysWatch)
{
    // Asks only for value changes, yet the deletion of the key must wake it too; the delete is
    // aimed at the parent and takes Child along.
    ASSERT_EQ(RegNotifyChangeKeyValue(m_child, FALSE, REG_NOTIFY_CHANGE_LAST_SET, m_event, TRUE), ERROR_SUCCESS);
    ASSERT_EQ(Regtool({"delete", "HKLM\\SOFTWARE\\Orvalis\\Watched"}).status, 0);
    EXPECT_TRUE(Woken());
    // The handle is still open but its key is gone. Without the deletion the query for x, which
    // was never set, would give ERROR_FILE_NOT_FOUND instead.
    EXPECT_EQ(RegQueryValueExW(m_child, u"x", nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
}

TEST_F(CrossProcess, ChangesThatDoNotMatchWakeNothing)
{
    // The other process changes the child first, then the key: once the key's watch has woken, the
    // watcher has also looked at the earlier change, so the child-only watch must still be quiet.
    ASSERT_EQ(RegNotifyChangeKeyValue(m_key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, m_event, TRUE), ERROR_SUCCESS);
    // A value set in Child does not match, as this watch asks only for keys made or deleted below
    // it. The key's own watch leaves out the subtree, so the change in Child does not match there
    // either.
    ASSERT_EQ(RegNotifyChangeKeyValue(m_child, FALSE, REG_NOTIFY_CHANGE_NAME, m_other, TRUE), ERROR_SUCCESS);
    const std::string file = File("two.reg");
    WriteFile(file, kHeader +
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvalis\\Watched\\Child]\r\n"
                        "\"value only\"=dword:1\r\n"
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvalis\\Watched]\r\n"
                        "\"v\"=dword:2\r\n");
    const Outcome run = Regtool({"import", file});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Woken());
    EXPECT_EQ(WaitForSingleObject(m_other, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

// Three writers share one key: two shell loops that start a new tool process for each value, and
// this process. A writer that saved an old copy of the registry would wipe out values of the
// others; the check of all 45 at the end would show it.
TEST_F(CrossProcess, SeveralProcessesWriteAtOnce)
{
    const std::string tool = Quote(ORV_REGTOOL);
    // Makes a shell loop that sets the names prefix1 to prefix15 to the numbers 1 to 15 and leaves
    // with 1 at the first failure.
    auto loop = [&](const char* prefix) {
        return "( i=1; while [ $i -le 15 ]; do " + tool + " set 'HKLM\\SOFTWARE\\Orvalis\\Busy' " + prefix +
               "$i REG_DWORD $i || exit 1; i=$((i+1)); done )";
    };
    // Written by the thread and read only after join, so it needs no lock.
    Outcome shell;
    std::thread others([&] {
        // Both loops go to the background and are waited for one by one, as wait gives the status
        // of the process it names. The test at the end makes the whole line succeed only if both
        // did; without it a failure of the first loop would be hidden.
        shell = Shell(loop("a") + " & a=$!; " + loop("b") + " & b=$!; wait $a; ra=$?; wait $b; rb=$?; "
                                                             "[ $ra -eq 0 ] && [ $rb -eq 0 ]");
    });
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvalis\\Busy", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    for (DWORD i = 1; i <= 15; ++i) {
        const std::u16string name = u"c" + platform::W(std::to_string(i));
        EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4), ERROR_SUCCESS);
    }
    RegCloseKey(key);
    others.join();
    ASSERT_EQ(shell.status, 0) << shell.err;
    for (const char* prefix : {"a", "b", "c"}) {
        for (DWORD i = 1; i <= 15; ++i) {
            const std::u16string name = platform::W(prefix + std::to_string(i));
            EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvalis\\Busy", name.c_str()), i) << prefix << i;
        }
    }
}

}  // namespace
