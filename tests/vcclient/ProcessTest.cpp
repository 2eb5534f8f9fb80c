/*
 * Checks the process wrapper by starting a real stub program, which notes its start, sleeps if an
 * environment variable says so, notes its end and exits with code 5. The tests follow it from two
 * sides: through the wrapper's state and exit code, and through the lines the stub leaves in its
 * record file.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Error.h"
#include "platform/Text.h"
#include "tests/support/TestStateDir.h"
#include "tests/vcclient/VcTestSupport.h"
#include "vcclient/Process.h"

namespace {

using Orvalis::System::CProcess;
using platform::W;

// Copies the stub to a path with blanks in two directory names, so that each start also depends on
// correct quoting of the command line.
class VcProcess : public testsupport::StateDirTest {
protected:
    VcProcess()
    {
        m_program = m_state.Path() + "/Program Files/Orvalis Client/Orvclnt32.exe";
        std::filesystem::create_directories(std::filesystem::path(m_program).parent_path());
        std::filesystem::copy_file(VC_PROGRAM_STUB, m_program);
    }
    // The environment outlives the test, and a leftover delay would slow down the stubs of later
    // tests.
    ~VcProcess() override { unsetenv("VCSTUB_SLEEP_MS"); }

    // Gives no lines when the stub has not written its file yet.
    std::vector<std::string> Record() const
    {
        std::ifstream in(m_state.Path() + "/stub.txt");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Polls up to 500 times at 20 ms, about ten seconds, and gives up with false.
    bool WaitForRecordLines(std::size_t count) const
    {
        for (int i = 0; i < 500; ++i) {
            if (Record().size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    vctest::Capture m_log{0xF, false};
    std::string m_program;
};

TEST_F(VcProcess, APathWithBlanksStartsExactlyThatProgram)
{
    CProcess process;
    ASSERT_TRUE(process.Create(W(m_program).c_str(), nullptr, nullptr, false, CREATE_NEW_CONSOLE, nullptr, nullptr,
                               nullptr))
        << m_log.All();
    EXPECT_TRUE(m_log.Has("Creating process: \"" + m_program + "\"")) << m_log.All();
    EXPECT_NE(process.GetProcessId(), 0u);
    // The stub may have ended before Wait is called, and Wait returns false for an ended process,
    // so either outcome is accepted.
    ASSERT_TRUE(process.Wait(20000) || !process.IsRunning());
    EXPECT_EQ(process.GetExitCode(), 5u);
    EXPECT_FALSE(process.IsRunning());
    EXPECT_EQ(Record(), (std::vector<std::string>{"started 1 " + m_program, "done"}))
        << "one argument: the program's own path";
    EXPECT_FALSE(process.Wait(10)) << "nothing runs any more";
    EXPECT_FALSE(process.Kill(1));
}

TEST_F(VcProcess, AProgramThatIsNotThereFailsWithTheSystemsError)
{
    CProcess process;
    EXPECT_FALSE(process.Create(u"Orvclnt32.exe", nullptr, nullptr, false, CREATE_NEW_CONSOLE, nullptr, nullptr,
                                nullptr));
    EXPECT_EQ(process.GetError(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(m_log.Has("[ERROR] Process (")) << m_log.All();
    EXPECT_TRUE(m_log.Has("CreateProcess failed with error 2")) << m_log.All();
    // Without a started process the exit code reads as all ones, which differs from the stub's 5.
    EXPECT_EQ(process.GetExitCode(), 0xFFFFFFFFu);
    EXPECT_FALSE(process.IsRunning());
    EXPECT_FALSE(process.Create(u"", nullptr, nullptr, false, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(process.GetError(), ERROR_INVALID_PARAMETER);
}

TEST_F(VcProcess, KillEndsARunningProgramWithTheGivenCode)
{
    setenv("VCSTUB_SLEEP_MS", "30000", 1);
    CProcess process;
    ASSERT_TRUE(process.Create(W(m_program).c_str(), nullptr, nullptr, false, 0, nullptr, nullptr, nullptr));
    // The first line proves that the stub is up and in its 30 second sleep, so Kill meets a
    // running program.
    ASSERT_TRUE(WaitForRecordLines(1));
    EXPECT_TRUE(process.IsRunning());
    EXPECT_FALSE(process.Wait(50));
    EXPECT_TRUE(m_log.Has("WaitForSingleObject failed with error ")) << m_log.All();
    ASSERT_TRUE(process.Kill(3));
    EXPECT_TRUE(m_log.Has("Killing process...")) << m_log.All();
    // The end may show a little after Kill returns, so the exit code is read only once the process
    // is gone.
    for (int i = 0; i < 500 && process.IsRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(process.GetExitCode(), 3u);
}

TEST_F(VcProcess, TheProgramOutlivesTheObject)
{
    setenv("VCSTUB_SLEEP_MS", "300", 1);
    {
        CProcess process;
        ASSERT_TRUE(process.Create(W(m_program).c_str(), nullptr, nullptr, false, 0, nullptr, nullptr, nullptr));
    }
    // The second line is written after the sleep, so it appears only if closing the handles left
    // the program running.
    EXPECT_TRUE(WaitForRecordLines(2)) << "it ran to its end after its handles were closed";
}

}  // namespace
