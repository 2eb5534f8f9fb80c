// Names that begin with what UTF-16 text takes for a byte-order mark (U+FEFF, or U+FFFE for the other
// byte order). To the registry they are names like any other: a printer may be called so, and
// printer names are key names.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace testsupport {

struct MarkNameCase {
    const char* what;
    std::u16string name;
    friend void PrintTo(const MarkNameCase& c, std::ostream* os) { *os << c.what; }
};

inline std::vector<MarkNameCase> MarkNameCases()
{
    return {MarkNameCase{"reversed mark alone", u"\uFFFE"}, MarkNameCase{"reversed mark before text", u"\uFFFE ab"},
            MarkNameCase{"mark alone", u"\uFEFF"}, MarkNameCase{"mark before text", u"\uFEFF K"},
            MarkNameCase{"two marks", u"\uFEFF\uFFFEx"}};
}

}  // namespace testsupport
