/*
 * Translates between characters and their references by linear search of a small table, where the
 * first matching entry wins. Decoding and encoding each make one pass and build a new string, and
 * both take reference lengths through RefOf, so a match and the step over it agree.
 */
#include "foundation/xml/XEntities.h"

#include <algorithm>

namespace {

// A table made by a caller may give a length beyond the field; the reference never reaches past it.
std::u16string_view RefOf(const XEntity& entry)
{
    // A negative length becomes 0, and 12 becomes 9, the last slot being left out.
    const int length = std::clamp(entry.ref_len, 0, static_cast<int>(std::size(entry.ref)) - 1);
    return std::u16string_view(entry.ref, static_cast<std::size_t>(length));
}

}  // namespace

const XEntities& XEntities::Default()
{
    static const XEntities table = {
        {u'&', u"&amp;", 5}, {u'"', u"&quot;", 6}, {u'\'', u"&apos;", 6}, {u'<', u"&lt;", 4}, {u'>', u"&gt;", 4},
    };
    return table;
}

const XEntity* XEntities::GetEntity(char16_t entity) const
{
    for (const XEntity& entry : *this) {
        if (entry.entity == entity) return &entry;
    }
    return nullptr;
}

const XEntity* XEntities::GetEntity(std::u16string_view text) const
{
    for (const XEntity& entry : *this) {
        const std::u16string_view ref = RefOf(entry);
        // An empty reference would match everywhere, and Ref2Entity would then advance by 0 and
        // never end.
        if (!ref.empty() && text.substr(0, ref.size()) == ref) return &entry;
    }
    return nullptr;
}

CString XEntities::Ref2Entity(std::u16string_view text) const
{
    std::u16string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        if (const XEntity* entry = GetEntity(text.substr(at))) {
            out.push_back(entry->entity);
            // Resumes behind the whole reference: "&amp;lt;" gives "&lt;", not "<".
            at += RefOf(*entry).size();
        } else {
            out.push_back(text[at]);
            ++at;
        }
    }
    return CString(std::move(out));
}

CString XEntities::Entity2Ref(std::u16string_view text) const
{
    std::u16string out;
    out.reserve(text.size());
    for (const char16_t ch : text) {
        if (const XEntity* entry = GetEntity(ch)) {
            // Appended text is not scanned, so its "&" stays single; an empty reference drops the
            // character.
            out.append(RefOf(*entry));
        } else {
            out.push_back(ch);
        }
    }
    return CString(std::move(out));
}

const XDispOpt& XDispOpt::Default()
{
    static const XDispOpt options;
    return options;
}

CString XDispOpt::Output(std::u16string_view value) const
{
    return reference_value && entities != nullptr ? entities->Entity2Ref(value) : CString(value);
}
