// rescomp: builds a resource library (the format of platform/ResourceLibrary.h) from files and numbers.
//
//   rescomp <output> [--version <a.b.c.d>] [--file <type> <name> <path>]... [--u32 <type> <name> <value>]...
//
// --file takes a resource's bytes from a file, --u32 makes a 4-byte little-endian number of one; the
// version becomes the library's version resource. The output is written whole or not at all.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/ResourceLibrary.h"
#include "platform/Text.h"

namespace res = platform::resources;

namespace {

int Usage()
{
    std::fputs("usage: rescomp <output> [--version a.b.c.d] [--file type name path]... [--u32 type name value]...\n",
               stderr);
    return 2;
}

bool ParseVersion(const std::string& text, platform::modules::FileVersion& v)
{
    unsigned parts[4];
    char tail = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4) return false;
    for (unsigned p : parts) {
        if (p > 0xFFFF) return false;
    }
    v = {static_cast<WORD>(parts[0]), static_cast<WORD>(parts[1]), static_cast<WORD>(parts[2]), static_cast<WORD>(parts[3])};
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return Usage();
    const std::string output = argv[1];
    std::vector<res::LibraryResource> resources;
    std::optional<platform::modules::FileVersion> version;
    for (int i = 2; i < argc;) {
        const std::string option = argv[i];
        if (option == "--version" && i + 1 < argc) {
            platform::modules::FileVersion v;
            if (!ParseVersion(argv[i + 1], v)) return Usage();
            version = v;
            i += 2;
        } else if ((option == "--file" || option == "--u32") && i + 3 < argc) {
            res::LibraryResource r{platform::Utf8ToUtf16(argv[i + 1]), platform::Utf8ToUtf16(argv[i + 2]), {}};
            if (option == "--file") {
                std::ifstream in(argv[i + 3], std::ios::binary);
                if (!in) {
                    std::fprintf(stderr, "rescomp: cannot read %s\n", argv[i + 3]);
                    return 1;
                }
                r.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            } else {
                char* end = nullptr;
                const unsigned long long value = std::strtoull(argv[i + 3], &end, 0);
                if (end == argv[i + 3] || *end != 0 || value > 0xFFFFFFFFULL) return Usage();
                for (int b = 0; b < 4; ++b) r.data.push_back(static_cast<BYTE>(value >> (8 * b)));
            }
            resources.push_back(std::move(r));
            i += 4;
        } else {
            return Usage();
        }
    }
    const std::vector<BYTE> bytes = res::BuildResourceLibrary(resources, version);
    if (bytes.empty()) {
        std::fputs("rescomp: the resources do not fit the format (a name twice, empty or too long?)\n", stderr);
        return 1;
    }
    // Written beside the output and renamed over it, so a failed run leaves no half library.
    const std::string temporary = output + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) {
            std::fprintf(stderr, "rescomp: cannot write %s\n", temporary.c_str());
            std::remove(temporary.c_str());
            return 1;
        }
    }
    if (std::rename(temporary.c_str(), output.c_str()) != 0) {
        std::fprintf(stderr, "rescomp: cannot write %s\n", output.c_str());
        std::remove(temporary.c_str());
        return 1;
    }
    return 0;
}
