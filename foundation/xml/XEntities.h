// The entity references the small XML reader and writer know, and the option records of reading and
// writing. Only the five predefined references are known: a text never defines references of its own,
// and a decoded value is never scanned again, so no reference can expand into another.
#pragma once

#include <string_view>
#include <vector>

#include "classlib/String.h"

// One reference: the character it stands for and its text ("&amp;"), at most 9 characters.
struct XEntity {
    char16_t entity;
    char16_t ref[10];
    int ref_len;
};

class XEntities : public std::vector<XEntity> {
public:
    XEntities() = default;
    XEntities(std::initializer_list<XEntity> entries) : std::vector<XEntity>(entries) {}

    // The five predefined references in the order "&amp;", "&quot;", "&apos;", "&lt;", "&gt;".
    static const XEntities& Default();

    // The entry of a character, or null.
    const XEntity* GetEntity(char16_t entity) const;
    // The entry whose reference the text begins with (entries tried in order), or null.
    const XEntity* GetEntity(std::u16string_view text) const;

    // Every reference of the table in the text replaced by its character; other characters are copied.
    CString Ref2Entity(std::u16string_view text) const;
    // Every character of the table in the text replaced by its reference.
    CString Entity2Ref(std::u16string_view text) const;
};

// How XNode::Load reads, and what it reports. The members' defaults are the default options: values as
// they stand, references decoded with the default table, no error.
struct XParseInfo {
    bool trim_value = false;       // cut spaces and tabs from both ends of values
    bool entity_value = true;      // replace references in values by their characters
    const XEntities* entities = &XEntities::Default();  // null: no decoding

    // Filled by the reader: the first error wins, except that a failed allocation always overwrites.
    bool error_occur = false;
    const char16_t* error_pointer = nullptr;  // into the text being read
    int error_code = 0;
    CString error_string;
};

// Error codes of XParseInfo::error_code.
constexpr int XML_ERROR_ELEMENT_NOT_CLOSED = 1;   // "/" not followed by ">"
constexpr int XML_ERROR_MISSING_END_TAG = 2;      // content or end tag missing
constexpr int XML_ERROR_END_TAG_MISMATCH = 3;     // the end tag names another element
constexpr int XML_ERROR_ATTRIBUTE_OR_MEMORY = 4;  // malformed attribute, failed allocation
constexpr int XML_ERROR_LIMIT = 5;                // nested too deeply, or too many elements and attributes

// How XNode::WriteXml writes. The members' defaults are the default options.
struct XDispOpt {
    bool newline = true;           // a line break and indentation before each element
    bool reference_value = true;   // replace the table's characters in values by their references
    const XEntities* entities = &XEntities::Default();
    int tab_base = 0;              // the indentation level of the element written first

    static const XDispOpt& Default();
    // The value as these options write it.
    CString Output(std::u16string_view value) const;
};
