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
}

TestStateDir::~TestStateDir()
{
    platform::SetStateDirectory(std::string());
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

}  // namespace testsupport
