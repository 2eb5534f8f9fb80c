#include "foundation/xml/XNode.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>

namespace {

constexpr char16_t kEscape = u'\x0001';

void RequireName(LPCWSTR name)
{
    if (name == nullptr) throw std::invalid_argument("XNode: null name to look up");
}

void Indent(CString& out, int depth)
{
    out += u"\r\n";
    out += CString(u' ', std::max(depth, 0) * 2);
}

// Text of only spaces, tabs and line breaks, with at least one line break: the writer's indentation
// between tags, which is no value of the element it stands in.
bool IsLayout(const char16_t* from, const char16_t* to)
{
    bool lineBreak = false;
    for (; from < to; ++from) {
        if (*from == u'\r' || *from == u'\n') {
            lineBreak = true;
        } else if (*from != u' ' && *from != u'\t') {
            return false;
        }
    }
    return lineBreak;
}

// A name as the reader takes it back: U+0001 before each character that would end it where it stands
// (`stops`) and before a first character that would make its tag something else (`leading`). A name
// the reader cannot give back (an element's empty name, any U+0001, which the reader drops) is refused.
CString WritableName(const CString& name, std::u16string_view stops, std::u16string_view leading, bool element)
{
    if (element && name.IsEmpty()) throw std::invalid_argument("XNode: an element without a name cannot be written");
    const std::u16string_view text = name.View();
    if (text.find(kEscape) != std::u16string_view::npos) {
        throw std::invalid_argument("XNode: a name holding U+0001 cannot be written");
    }
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (stops.find(c) != std::u16string_view::npos || (i == 0 && leading.find(c) != std::u16string_view::npos)) {
            out.push_back(kEscape);
        }
        out.push_back(c);
    }
    return CString(std::move(out));
}

}  // namespace

// One Load: the text's bounds, the options that receive the error, and the count of what was made.
// Every position it handles lies in [m_begin, m_end]; nothing is read at m_end.
class XmlReader {
public:
    XmlReader(const char16_t* begin, const char16_t* end, XParseInfo& pi) : m_begin(begin), m_end(end), m_pi(pi) {}

    const char16_t* LoadNode(XNode& node, const char16_t* at, int depth);

    // The first error wins.
    template <typename... Args>
    void Error(int code, const char16_t* at, std::string_view format, const Args&... args)
    {
        if (m_pi.error_occur) return;
        Record(code, at, CString(platform::WSprintf(format, args...)));
    }
    // A failed allocation replaces whatever was recorded, as the one error certain to explain the failure.
    void AllocationError(const char16_t* at, const char* what, const CString& name) noexcept;

    const char16_t* Begin() const { return m_begin; }

private:
    const char16_t* LoadAttributes(XNode& node, const char16_t* at);
    const char16_t* LoadChildren(XNode& node, const char16_t* at, int depth);
    const char16_t* LoadEndTag(XNode& node, const char16_t* at);
    bool CountItem(const XNode& node, const char16_t* at);

    // The first of `stops` from `at`, or the end. U+0001 makes the scan step over the character behind it.
    const char16_t* Find(const char16_t* at, std::u16string_view stops) const
    {
        while (at < m_end) {
            if (*at == kEscape) {
                at += (m_end - at >= 2) ? 2 : 1;
                continue;
            }
            if (stops.find(*at) != std::u16string_view::npos) return at;
            ++at;
        }
        return m_end;
    }
    const char16_t* SkipSpaces(const char16_t* at) const
    {
        while (at < m_end && *at == u' ') ++at;
        return at;
    }
    bool At(const char16_t* at, char16_t ch) const { return at < m_end && *at == ch; }

    // The text between the positions, trimmed of spaces and tabs when asked, without U+0001.
    static CString Text(const char16_t* from, const char16_t* to, bool trim);
    // The text as a value: trimmed as the options say, then decoded; nothing left keeps the old value.
    void SetValue(CString& target, const char16_t* from, const char16_t* to) const;

    void Record(int code, const char16_t* at, CString text);

    const char16_t* m_begin;
    const char16_t* m_end;
    XParseInfo& m_pi;
    int m_items = 0;
};

CString XmlReader::Text(const char16_t* from, const char16_t* to, bool trim)
{
    if (trim) {
        while (from < to && (*from == u' ' || *from == u'\t')) ++from;
        while (to > from && (to[-1] == u' ' || to[-1] == u'\t')) --to;
    }
    std::u16string text;
    text.reserve(static_cast<std::size_t>(to - from));
    for (; from < to; ++from) {
        if (*from != kEscape) text.push_back(*from);
    }
    return CString(std::move(text));
}

void XmlReader::SetValue(CString& target, const char16_t* from, const char16_t* to) const
{
    CString text = Text(from, to, m_pi.trim_value);
    if (text.IsEmpty()) return;
    target = m_pi.entity_value && m_pi.entities != nullptr ? m_pi.entities->Ref2Entity(text.View()) : std::move(text);
}

void XmlReader::Record(int code, const char16_t* at, CString text)
{
    m_pi.error_occur = true;
    m_pi.error_pointer = at;
    m_pi.error_code = code;
    m_pi.error_string = std::move(text);
}

void XmlReader::AllocationError(const char16_t* at, const char* what, const CString& name) noexcept
{
    m_pi.error_occur = true;
    m_pi.error_pointer = at;
    m_pi.error_code = XML_ERROR_ATTRIBUTE_OR_MEMORY;
    try {
        m_pi.error_string.Format(what, name);
    } catch (const std::bad_alloc&) {
        m_pi.error_string.Empty();
    }
}

bool XmlReader::CountItem(const XNode& node, const char16_t* at)
{
    if (++m_items <= XNode::kMaxItems) return true;
    Error(XML_ERROR_LIMIT, at, "<%s> goes beyond %d elements and attributes.", node.name, XNode::kMaxItems);
    return false;
}

const char16_t* XmlReader::LoadNode(XNode& node, const char16_t* at, int depth)
{
    node.Clear();
    const char16_t* open = nullptr;
    for (;;) {
        open = Find(at, u"<");
        if (open == m_end) return nullptr;
        const char16_t* behind = open + 1;
        if (At(behind, u'/')) return open;
        if (At(behind, u'?')) {
            at = behind + 1;
            continue;
        }
        if (At(behind, u'!')) {
            const std::u16string_view rest(behind + 1, static_cast<std::size_t>(m_end - (behind + 1)));
            if (rest.substr(0, 2) == u"--") {
                const std::size_t close = rest.find(u"-->", 2);
                if (close == std::u16string_view::npos) return nullptr;
                at = behind + 1 + close + 3;
            } else {
                at = behind + 1;
            }
            continue;
        }
        break;
    }

    const char16_t* nameEnd = Find(open + 1, u" />");
    node.name = Text(open + 1, nameEnd, false);
    if (depth > XNode::kMaxDepth) {
        Error(XML_ERROR_LIMIT, open, "<%s> is nested deeper than %d elements.", node.name, XNode::kMaxDepth);
        return nullptr;
    }
    if (!CountItem(node, open)) return nullptr;

    const char16_t* tagEnd = LoadAttributes(node, nameEnd);
    if (tagEnd == nullptr) return nullptr;
    if (*tagEnd == u'/') {
        if (At(tagEnd + 1, u'>')) return tagEnd + 2;
        Error(XML_ERROR_ELEMENT_NOT_CLOSED, tagEnd + 1, "Element must be closed.");
        return nullptr;
    }

    // The start tag ended in ">": the value runs to the next "<".
    const char16_t* next = Find(tagEnd + 1, u"<");
    if (next == m_end) {
        Error(XML_ERROR_MISSING_END_TAG, tagEnd + 1, "%s must be closed with </%s>", node.name, node.name);
        return nullptr;
    }
    // Layout before a child is the writer's; the text before an end tag is the value whatever it holds.
    if (!IsLayout(tagEnd + 1, next) || At(next + 1, u'/')) SetValue(node.value, tagEnd + 1, next);
    return LoadChildren(node, next, depth);
}

const char16_t* XmlReader::LoadChildren(XNode& node, const char16_t* at, int depth)
{
    for (;;) {
        // The text ending inside an open element leaves it unclosed: a text cut short is no document.
        if (at == m_end) {
            Error(XML_ERROR_MISSING_END_TAG, at, "it must be closed with </%s>", node.name);
            return nullptr;
        }
        const char16_t* behind = nullptr;
        try {
            auto child = std::make_unique<XNode>();
            behind = LoadNode(*child, at, depth + 1);
            // A nameless child is an end tag, a declaration or a tag without a name: nothing to keep.
            if (!child->name.IsEmpty()) node.m_children.push_back(std::move(child));
        } catch (const std::bad_alloc&) {
            AllocationError(at, "Could not create XNode-object for <%s>", node.name);
            return nullptr;
        }
        if (behind == nullptr) {
            // No element and no end tag before the text ends (or an unclosed comment): this one stays open.
            Error(XML_ERROR_MISSING_END_TAG, at, "it must be closed with </%s>", node.name);
            return nullptr;
        }
        at = behind;

        if (At(at, u'<') && At(at + 1, u'/')) return LoadEndTag(node, at);

        if (node.value.IsEmpty() && !At(at, u'<')) {
            const char16_t* next = Find(at, u"<");
            if (next == m_end) {
                Error(XML_ERROR_MISSING_END_TAG, at, "it must be closed with </%s>", node.name);
                return nullptr;
            }
            if (!IsLayout(at, next)) SetValue(node.value, at, next);
            at = next;
        }
    }
}

const char16_t* XmlReader::LoadEndTag(XNode& node, const char16_t* at)
{
    const char16_t* nameStart = SkipSpaces(at + 2);
    const char16_t* nameEnd = Find(nameStart, u" >");
    if (nameEnd == m_end) {
        Error(XML_ERROR_MISSING_END_TAG, nameStart, "it must be closed with </%s>", node.name);
        return nullptr;
    }
    const CString endName = Text(nameStart, nameEnd, false);
    if (endName != node.name) {
        Error(XML_ERROR_END_TAG_MISMATCH, nameEnd, "'<%s> ... </%s>' is not wel-formed.", node.name, endName);
        return nullptr;
    }
    return nameEnd + 1;
}

const char16_t* XmlReader::LoadAttributes(XNode& node, const char16_t* at)
{
    for (;;) {
        at = SkipSpaces(at);
        // The text ending inside the start tag.
        if (at == m_end) {
            Error(XML_ERROR_ELEMENT_NOT_CLOSED, at, "Element must be closed.");
            return nullptr;
        }
        if (*at == u'>' || *at == u'/') return at;

        const char16_t* nameEnd = Find(at, u" =");
        if (nameEnd == m_end) {
            Error(XML_ERROR_ATTRIBUTE_OR_MEMORY, at, "<%s> attribute has error ", node.name);
            return nullptr;
        }
        if (!CountItem(node, at)) return nullptr;
        XAttr* attr = nullptr;
        try {
            node.m_attrs.push_back(std::make_unique<XAttr>());
            attr = node.m_attrs.back().get();
        } catch (const std::bad_alloc&) {
            AllocationError(at, "Could not create XAttr-object for <%s>", node.name);
            return nullptr;
        }
        attr->name = Text(at, nameEnd, false);

        // A name without "=" has an empty value; what follows is the next attribute.
        at = SkipSpaces(nameEnd);
        if (!At(at, u'=')) continue;

        const char16_t* start = SkipSpaces(at + 1);
        if (At(start, u'"') || At(start, u'\'')) {
            const char16_t quote[] = {*start, 0};
            const char16_t* close = Find(start + 1, quote);
            if (close == m_end) {
                Error(XML_ERROR_ATTRIBUTE_OR_MEMORY, start, "<%s> attribute has error ", node.name);
                return nullptr;
            }
            SetValue(attr->value, start + 1, close);
            at = close + 1;
        } else {
            const char16_t* end = Find(start, u" >");
            SetValue(attr->value, start, end);
            at = end;
        }
    }
}

XNode::~XNode()
{
    // Deep trees are taken apart level by level, not by recursion, so a caller's tree of any depth
    // can be destroyed.
    std::vector<std::unique_ptr<XNode>> pending = std::move(m_children);
    while (!pending.empty()) {
        std::unique_ptr<XNode> node = std::move(pending.back());
        pending.pop_back();
        for (auto& child : node->m_children) pending.push_back(std::move(child));
        node->m_children.clear();
    }
}

void XNode::Clear()
{
    m_children.clear();
    m_attrs.clear();
}

LPCWSTR XNode::Load(LPCWSTR text, XParseInfo* pi)
{
    if (text == nullptr) {
        Clear();
        return nullptr;
    }
    return Load(std::u16string_view(text), pi);
}

LPCWSTR XNode::Load(std::u16string_view text, XParseInfo* pi)
{
    XParseInfo unreported;
    XmlReader reader(text.data(), text.data() + text.size(), pi != nullptr ? *pi : unreported);
    try {
        return reader.LoadNode(*this, reader.Begin(), 1);
    } catch (const std::bad_alloc&) {
        reader.AllocationError(reader.Begin(), "Could not create XNode-object for <%s>", name);
        return nullptr;
    }
}

CString XNode::WriteXml(const XDispOpt* opt) const
{
    CString out;
    Write(opt, opt != nullptr ? opt->tab_base : 0, out, true);
    return out;
}

void XNode::Write(const XDispOpt* opt, int depth, CString& out, bool indent) const
{
    const bool newline = opt != nullptr && opt->newline;
    const CString tagName = WritableName(name, u" />", u"?!", true);
    if (newline && indent) Indent(out, depth);
    out += u"<";
    out += tagName;
    if (!m_attrs.empty()) {
        out += u" ";
        for (const auto& attr : m_attrs) {
            XAttr written(WritableName(attr->name, u" =", u">/", false), attr->value);
            out += written.WriteXml(opt);
        }
    }
    if (m_children.empty() && value.IsEmpty()) {
        out += u"/>";
        return;
    }
    out += u">";
    // The reader takes the text before the first child as the value: it comes first, and the first
    // child follows it on the same line, so no indentation becomes part of it. A value that looks like
    // indentation is escaped, or the reader would take it for layout.
    if (!value.IsEmpty()) {
        const CString text = opt != nullptr ? opt->Output(value.View()) : value;
        if (!m_children.empty() && IsLayout(text.View().data(), text.View().data() + text.GetLength())) out += kEscape;
        out += text;
    }
    const bool lines = newline && !m_children.empty();
    bool first = true;
    for (const auto& child : m_children) {
        child->Write(opt, lines ? depth + 1 : depth, out, !(first && !value.IsEmpty()));
        first = false;
    }
    if (lines) Indent(out, depth);
    out += u"</";
    out += tagName;
    out += u">";
}

XNode* XNode::AppendChild(LPCWSTR childName, LPCWSTR childValue)
{
    auto child = std::make_unique<XNode>();
    child->name = childName;
    child->value = childValue;
    m_children.push_back(std::move(child));
    return m_children.back().get();
}

XAttr* XNode::AppendAttr(LPCWSTR attrName, LPCWSTR attrValue)
{
    m_attrs.push_back(std::make_unique<XAttr>(CString(attrName), CString(attrValue)));
    return m_attrs.back().get();
}

XNode* XNode::FindChild(LPCWSTR childName) const
{
    RequireName(childName);
    for (const auto& child : m_children) {
        if (child->name == childName) return child.get();
    }
    return nullptr;
}

XNodes XNode::FindChildren(LPCWSTR childName) const
{
    RequireName(childName);
    XNodes found;
    for (const auto& child : m_children) {
        if (child->name == childName) found.push_back(child.get());
    }
    return found;
}

XAttr* XNode::FindAttr(LPCWSTR attrName) const
{
    RequireName(attrName);
    for (const auto& attr : m_attrs) {
        if (attr->name == attrName) return attr.get();
    }
    return nullptr;
}

LPCWSTR XNode::GetAttrValue(LPCWSTR attrName) const
{
    const XAttr* attr = FindAttr(attrName);
    return attr != nullptr ? attr->value.GetString() : nullptr;
}

XNodes XNode::GetChildren() const
{
    XNodes children;
    children.reserve(m_children.size());
    for (const auto& child : m_children) children.push_back(child.get());
    return children;
}

XNode* XNode::GetChildAt(int index) const
{
    if (index < 0 || static_cast<std::size_t>(index) >= m_children.size()) return nullptr;
    return m_children[static_cast<std::size_t>(index)].get();
}

XAttr* XNode::GetAttrAt(int index) const
{
    if (index < 0 || static_cast<std::size_t>(index) >= m_attrs.size()) return nullptr;
    return m_attrs[static_cast<std::size_t>(index)].get();
}

bool XNode::RemoveChild(XNode* child)
{
    auto it = std::find_if(m_children.begin(), m_children.end(), [child](const auto& owned) { return owned.get() == child; });
    if (it == m_children.end()) return false;
    m_children.erase(it);
    return true;
}
