/*
 * Starts a recorder program through CreateProcessW and reads back the arguments and the descriptor
 * count it wrote down. Run launches it, waits for it to end and returns its exit code; only then
 * does Record read the file whose path was the recorder's first argument. The last test checks the
 * calls that must fail and their error codes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Shell.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "tests/support/TestStateDir.h"

namespace {

using platform::W;

class CreateProcess : public testsupport::StateDirTest {
protected:
    // One entry for each line; a file that was never written gives an empty list, which matches no
    // expectation.
    std::vector<std::string> Record() const
    {
        std::ifstream in(m_state.Path() + "/record file.txt");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Starts the recorder with the command line; the exit code, or -1 when it did not start.
    long Run(LPCWSTR application, std::u16string commandLine)
    {
        PROCESS_INFORMATION info{};
        // CreateProcessW wants a writable command line, so Run takes its string by value and
        // passes that copy's buffer.
        if (!CreateProcessW(application, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                            nullptr, nullptr, &info)) {
            return -1;
        }
        EXPECT_NE(info.dwProcessId, 0u);
        EXPECT_EQ(WaitForSingleObject(info.hThread, 10000), WAIT_OBJECT_0) << "the first thread ends with it";
        EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        return static_cast<long>(code);
    }

    const std::u16string m_recorder = W(ARGV_RECORDER);
    const std::u16string m_recordFile = W(m_state.Path() + "/record file.txt");
};

TEST_F(CreateProcess, TheCommandLineIsSplitIntoTheArgumentsAndNoDescriptorLeaks)
{
    // The application is given separately, so the quoted first argument may be any name. The
    // record path needs quotes for its space, and \" yields a plain quote: d\"e arrives as d"e. 7
    // is the exit code expected of the recorder.
    EXPECT_EQ(Run(m_recorder.c_str(), u"\"any name\" \"" + m_recordFile + u"\" a \"b c\" d\\\"e"), 7);
    EXPECT_EQ(Record(), (std::vector<std::string>{"a", "b c", "d\"e", "fds=0"}));
}

TEST_F(CreateProcess, WithoutAnApplicationNameTheFirstArgumentIsTheProgram)
{
    EXPECT_EQ(Run(nullptr, u"\"" + m_recorder + u"\" \"" + m_recordFile + u"\" x"), 7);
    EXPECT_EQ(Record(), (std::vector<std::string>{"x", "fds=0"}));
}

TEST_F(CreateProcess, AMissingProgramIsNotSearchedFor)
{
    // The buffer must be writable here as well, hence a string and not a literal.
    std::u16string line = u"\"Orvclnt32.exe\"";
    PROCESS_INFORMATION info{};
    EXPECT_FALSE(CreateProcessW(u"Orvclnt32.exe", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr,
                                &info));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(CreateProcessW(m_recorder.c_str(), nullptr, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                                nullptr, nullptr, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
