// A fresh state directory whose registry switches the trace log on (or leaves it off), and the trace
// file read back as UTF-16LE lines.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Registry.h"
#include "tests/support/TestStateDir.h"

namespace testsupport {

class TraceFileTest : public StateDirTest {
protected:
    void TearDown() override;

    std::string TracePath() const { return m_state.Path() + "/trace.log"; }
    // Stores "DebugLevel" and a REG_SZ "DebugFile" naming TracePath(), then makes the trace log read
    // them again.
    void EnableTrace(DWORD mask);
    // Stores one value under the client key: raw bytes of any type.
    void SetClientValue(const char16_t* name, DWORD type, const void* data, DWORD size);

    // The file's bytes, empty when it does not exist.
    std::string FileBytes() const;
    // The file after its byte-order mark as UTF-8 text; fails the test when the mark is missing.
    std::string FileText() const;
    // The file's lines (CR LF removed) as UTF-8.
    std::vector<std::string> Lines() const;
    // The part of a line after its prefix "MM/DD hh:mm:ss:mmm pid tid TAG ".
    static std::string AfterPrefix(const std::string& line);
    static std::string TagOf(const std::string& line);
};

}  // namespace testsupport
