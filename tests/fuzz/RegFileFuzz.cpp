// The registry tool's .reg reader over any bytes, and its round trip: the keys and values of a file
// that reads, written with the tool's writer, read back as the same keys and values. What the writer
// refuses (a line break in a name) the reader must have refused already.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Text.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tools/regtool/RegFile.h"

using regtool::RegEntry;

namespace {

// The entries a writer can carry: keys made and values set, in file order.
std::vector<const RegEntry*> Writable(const std::vector<RegEntry>& entries)
{
    std::vector<const RegEntry*> kept;
    for (const RegEntry& e : entries) {
        if (e.kind == RegEntry::Kind::CreateKey || e.kind == RegEntry::Kind::SetValue) kept.push_back(&e);
    }
    return kept;
}

std::string Describe(const RegEntry& e)
{
    return platform::N(e.key.Full()) + " \"" + platform::N(e.name) + "\" (line " + std::to_string(e.line) + ")";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<RegEntry> entries;
    regtool::RegFileError error;
    if (!regtool::ParseRegFile(std::string_view(reinterpret_cast<const char*>(data), size), entries, error)) {
        if (!entries.empty()) fuzzsupport::Broken("regfile", "a refused file left entries");
        if (error.line < 1) fuzzsupport::Broken("regfile", "a refused file without a line: " + error.what);
        return 0;
    }

    const std::vector<const RegEntry*> kept = Writable(entries);
    regtool::RegFileWriter writer;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const RegEntry& e = *kept[i];
        if (e.kind == RegEntry::Kind::CreateKey) {
            if (i > 0) writer.EndKey();
            if (!writer.Key(e.key.Full())) fuzzsupport::Broken("regfile", "the writer refuses the key " + Describe(e));
        } else if (!writer.Value(e.name, e.type, e.data)) {
            fuzzsupport::Broken("regfile", "the writer refuses the value " + Describe(e));
        }
    }

    const std::string written = writer.Bytes();
    std::vector<RegEntry> again;
    if (!regtool::ParseRegFile(written, again, error)) {
        fuzzsupport::Broken("regfile", "the written file does not read: line " + std::to_string(error.line) + ": " + error.what);
    }
    const std::vector<const RegEntry*> back = Writable(again);
    if (back.size() != kept.size()) fuzzsupport::Broken("regfile", "the written file holds other entries");
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const RegEntry& a = *kept[i];
        const RegEntry& b = *back[i];
        if (a.kind != b.kind || a.key.root != b.key.root || a.key.path != b.key.path || a.name != b.name ||
            a.type != b.type || a.data != b.data) {
            fuzzsupport::Broken("regfile", Describe(a) + " came back as " + Describe(b));
        }
    }
    return 0;
}
