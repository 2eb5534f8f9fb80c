#include "tests/support/TestStateDir.h"

#include <stdlib.h>

#include <filesystem>

#include "platform/System.h"

namespace testsupport {

TestStateDir::TestStateDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "orvtest-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
    platform::SetStateDirectory(m_path);
    setenv("ORV_STATE_DIR", m_path.c_str(), 1);  // for child processes the test starts
    // The machine's own print system stays out of the tests: its queues would be printers of every
    // test. Set once, before the first test's threads read it; a test that wants a print system
    // server points CUPS_SERVER at its own.
    static const bool noPrintSystem = [] {
        if (getenv("ORV_TEST_KEEP_CUPS_SERVER") == nullptr) setenv("CUPS_SERVER", "/nonexistent/print-system.sock", 1);
        return true;
    }();
    (void)noPrintSystem;
}

TestStateDir::~TestStateDir()
{
    platform::SetStateDirectory(std::string());
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

}  // namespace testsupport
