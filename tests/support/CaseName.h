// Readable names for table-driven tests: the case's `what` text with every character that a test name
// cannot hold replaced by '_'.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testsupport {

struct CaseName {
    template <typename ParamType>
    std::string operator()(const ::testing::TestParamInfo<ParamType>& info) const
    {
        std::string name;
        for (const char* p = info.param.what; *p != 0; ++p) {
            const char c = *p;
            name.push_back((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_');
        }
        return name + "_" + std::to_string(info.index);
    }
};

}  // namespace testsupport
