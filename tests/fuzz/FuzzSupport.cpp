#include "tests/fuzz/FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tests/support/TestStateDir.h"

namespace fuzzsupport {

const std::string& StateDirectory()
{
    // In memory where the machine has it: the registry commits and the files written per input would
    // otherwise wait on the disk for most of the run. TMPDIR, when set, is the caller's choice.
    static testsupport::TestStateDir state = [] {
        std::error_code ec;
        if (std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm", ec)) setenv("TMPDIR", "/dev/shm", 1);
        return testsupport::TestStateDir();
    }();
    return state.Path();
}

void Broken(const char* target, const std::string& what)
{
    std::fprintf(stderr, "%s: %s\n", target, what.c_str());
    std::abort();
}

std::u16string Utf16Le(const std::uint8_t* data, std::size_t size)
{
    std::u16string text;
    text.reserve(size / 2);
    for (std::size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    return text;
}

}  // namespace fuzzsupport
