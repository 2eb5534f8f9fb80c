// Finding the trace lines a test expects by their message text.
#pragma once

#include <string>
#include <vector>

#include "tests/foundation/TraceFile.h"

namespace testsupport {

class TraceMessageTest : public TraceFileTest {
protected:
    // Traces every level into the fresh state directory's trace file.
    void SetUp() override { EnableTrace(0xF); }

    // No file yet means no line yet.
    std::vector<std::string> LinesSoFar() const
    {
        return FileBytes().empty() ? std::vector<std::string>() : Lines();
    }

    // The level tag ("_ERR_", "_WRN_", ...) of the first line whose message is exactly `message`
    // (what follows the location's "] "); empty when no line carries it.
    std::string TagOf(const std::string& message) const
    {
        for (const auto& line : LinesSoFar()) {
            const std::string rest = AfterPrefix(line);
            const std::size_t close = rest.find("] ");
            if (close != std::string::npos && rest.compare(close + 2, std::string::npos, message) == 0) {
                return TraceFileTest::TagOf(line);
            }
        }
        return std::string();
    }
    using TraceFileTest::TagOf;

    // Whether any line's message holds `part`.
    bool Mentions(const std::string& part) const
    {
        for (const auto& line : LinesSoFar()) {
            if (line.find(part) != std::string::npos) return true;
        }
        return false;
    }
};

}  // namespace testsupport
