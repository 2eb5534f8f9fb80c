// The XML reader over any text, and its round trip: a tree read, written (with and without layout)
// and read again is the same tree. Input: text, one character per byte, or after the byte-order mark
// FF FE UTF-16LE.
#include <cstdint>
#include <string>

#include "foundation/xml/XNode.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

std::string Where(const XNode& node) { return "<" + node.name.Utf8() + ">"; }

// Empty when the trees have the same names, values, attributes and children in the same order.
std::string Difference(const XNode& a, const XNode& b)
{
    if (a.name != b.name) return "name " + Where(a) + " came back as " + Where(b);
    if (a.value != b.value) return "value \"" + a.value.Utf8() + "\" of " + Where(a) + " came back as \"" + b.value.Utf8() + "\"";
    if (a.GetAttrCount() != b.GetAttrCount()) return "attribute count of " + Where(a);
    if (a.GetChildCount() != b.GetChildCount()) return "child count of " + Where(a);
    for (int i = 0; i < a.GetAttrCount(); ++i) {
        const XAttr& x = *a.GetAttrAt(i);
        const XAttr& y = *b.GetAttrAt(i);
        if (x.name != y.name || x.value != y.value) return "attribute \"" + x.name.Utf8() + "\" of " + Where(a);
    }
    for (int i = 0; i < a.GetChildCount(); ++i) {
        std::string d = Difference(*a.GetChildAt(i), *b.GetChildAt(i));
        if (!d.empty()) return d;
    }
    return {};
}

void RoundTrip(const XNode& read, const XDispOpt& options)
{
    const CString written = read.WriteXml(&options);
    XParseInfo info;
    XNode again;
    LPCWSTR end = again.Load(written.View(), &info);
    if (end == nullptr) fuzzsupport::Broken("xml", "written text does not read: " + info.error_string.Utf8());
    if (end != written.View().data() + written.GetLength()) fuzzsupport::Broken("xml", "written text reads short");
    const std::string difference = Difference(read, again);
    if (!difference.empty()) fuzzsupport::Broken("xml", difference + " in " + written.Utf8());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::u16string text;
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
        text = fuzzsupport::Utf16Le(data + 2, size - 2);
    } else {
        text.assign(data, data + size);
    }

    XParseInfo info;
    XNode node;
    if (node.Load(text, &info) != nullptr && !node.name.IsEmpty()) {
        RoundTrip(node, XDispOpt::Default());
        RoundTrip(node, XDispOpt{.newline = false});
    }

    // The other reading options only have to read safely.
    XParseInfo trimmed;
    trimmed.trim_value = true;
    trimmed.entity_value = false;
    XNode other;
    other.Load(text, &trimmed);
    return 0;
}
