// A small, forgiving XML reader and writer over wide text: one element (XNode) with its text value,
// its attributes (XAttr) and its child elements, which it owns.
//
// It validates nothing: declarations ("<?...", "<!...") and comments are skipped, only the references
// of the entity table are known, namespaces are plain parts of names, and a text value is the text up
// to the element's first child (a text between two later children is dropped). The character U+0001
// escapes the character behind it while scanning and is itself left out of every name and value.
//
// Text from a peer is safe to read: the reader never reads past the end it is given, nests at most
// kMaxDepth elements (so its recursion stays small) and makes at most kMaxItems elements and
// attributes in one Load (so a text cannot turn into many times its size in memory); beyond either
// it fails with XML_ERROR_LIMIT. An element not closed before the text ends is an error.
//
// What the writer writes reads back equal: names are escaped with U+0001 where a character would end
// them, an element's value comes before its children, and text of only spaces, tabs and line breaks
// (with a line break) next to a child is the writer's indentation, which the reader does not take as
// a value.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "classlib/String.h"
#include "foundation/xml/XAttr.h"
#include "foundation/xml/XEntities.h"
#include "platform/WinTypes.h"

class XNode;
using XNodes = std::vector<XNode*>;
using XAttrs = std::vector<XAttr*>;

class XNode {
public:
    static constexpr int kMaxDepth = 256;
    static constexpr int kMaxItems = 1 << 20;

    XNode() = default;
    XNode(const XNode&) = delete;
    XNode& operator=(const XNode&) = delete;
    ~XNode();

    // Reads one element into this node, whose children and attributes are dropped first. Returns the
    // position behind the element (on an end tag "</" of the caller's, which then leaves this node's
    // name empty), or null on failure, with the error in `pi`; the tree stays as far as it was built.
    // Null options read with the default options and report nothing. The first form reads up to the
    // text's NUL, the second the whole view (a NUL in it is a character like others).
    LPCWSTR Load(LPCWSTR text, XParseInfo* pi);
    LPCWSTR Load(std::u16string_view text, XParseInfo* pi);

    // The element and its subtree as text. With options: a line break (CR LF) and two spaces per level
    // before each element (but for a first child behind its parent's value) and before the end tag of
    // an element with children, values (attributes included) encoded when the options ask for it. Null
    // options: one line, values as they stand. An element without a name, or a name holding U+0001,
    // cannot be read back: std::invalid_argument.
    CString WriteXml(const XDispOpt* opt) const;

    XNode* AppendChild(LPCWSTR childName, LPCWSTR childValue = nullptr);
    XAttr* AppendAttr(LPCWSTR attrName, LPCWSTR attrValue = nullptr);

    // Names compare exactly (case-sensitive). A null name is a programming error: std::invalid_argument.
    XNode* FindChild(LPCWSTR childName) const;
    XNodes FindChildren(LPCWSTR childName) const;
    XAttr* FindAttr(LPCWSTR attrName) const;
    // The attribute's value, or null when there is no such attribute.
    LPCWSTR GetAttrValue(LPCWSTR attrName) const;

    // A copy of the list; the nodes stay owned by this node.
    XNodes GetChildren() const;
    XNode* GetChildAt(int index) const;
    int GetChildCount() const { return static_cast<int>(m_children.size()); }
    XAttr* GetAttrAt(int index) const;
    int GetAttrCount() const { return static_cast<int>(m_attrs.size()); }

    // Destroys the child; false when it is not a child of this node.
    bool RemoveChild(XNode* child);

    CString name;
    CString value;

private:
    friend class XmlReader;

    void Clear();
    void Write(const XDispOpt* opt, int depth, CString& out, bool indent) const;

    std::vector<std::unique_ptr<XNode>> m_children;
    std::vector<std::unique_ptr<XAttr>> m_attrs;
};
