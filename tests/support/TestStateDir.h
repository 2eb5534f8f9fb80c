// A fresh state directory for one test: the registry, the spooler and named objects all live in it.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testsupport {

class TestStateDir {
public:
    TestStateDir();
    ~TestStateDir();
    TestStateDir(const TestStateDir&) = delete;
    TestStateDir& operator=(const TestStateDir&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// Fixture base: every test runs in its own state directory.
class StateDirTest : public ::testing::Test {
protected:
    TestStateDir m_state;
};

}  // namespace testsupport
