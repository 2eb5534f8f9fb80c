/*
 * Implements the searching, cutting, trimming and editing members of CString over its
 * std::u16string. Positions are int outside and size_t inside, so arguments are checked or clamped
 * before each cast, and npos comes back as -1. Left, Right, Mid and Tokenize return new strings,
 * whereas the Make, Trim, Replace, Insert and Delete members change the object itself. GetBuffer
 * and ReleaseBuffer belong together as a pair around direct writing.
 */
#include "classlib/String.h"

#include <algorithm>

#include "classlib/ResourceHandle.h"
#include "platform/Resources.h"

namespace {
// Just these six characters count as blank; a no-break space, for instance, is not trimmed.
bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; }
}

char16_t* CString::GetBuffer(int minLength)
{
    // Growing changes the length at once: "abc" with GetBuffer(10) has length 10, filled up with
    // NULs, until ReleaseBuffer cuts it. A smaller request never shortens the text.
    if (minLength > GetLength()) m_text.resize(static_cast<std::size_t>(minLength));
    return m_text.data();
}

char16_t* CString::GetBufferSetLength(int length)
{
    m_text.resize(static_cast<std::size_t>(std::max(length, 0)));
    return m_text.data();
}

void CString::ReleaseBuffer(int newLength)
{
    if (newLength < 0) {
        // Without a NUL in the text the whole length stays.
        const auto nul = m_text.find(u'\0');
        if (nul != std::u16string::npos) m_text.resize(nul);
    } else if (static_cast<std::size_t>(newLength) <= m_text.size()) {
        m_text.resize(static_cast<std::size_t>(newLength));
    }
}

void CString::Truncate(int length)
{
    if (length >= 0 && static_cast<std::size_t>(length) < m_text.size()) m_text.resize(static_cast<std::size_t>(length));
}

int CString::Find(char16_t ch, int start) const
{
    // A start equal to the length is allowed and simply finds nothing; a negative one would become
    // a huge size_t in the cast.
    if (start < 0 || start > GetLength()) return -1;
    const auto pos = m_text.find(ch, static_cast<std::size_t>(start));
    return pos == std::u16string::npos ? -1 : static_cast<int>(pos);
}

int CString::Find(const char16_t* sub, int start) const
{
    if (sub == nullptr || start < 0 || start > GetLength()) return -1;
    const auto pos = m_text.find(sub, static_cast<std::size_t>(start));
    return pos == std::u16string::npos ? -1 : static_cast<int>(pos);
}

int CString::ReverseFind(char16_t ch) const
{
    const auto pos = m_text.rfind(ch);
    return pos == std::u16string::npos ? -1 : static_cast<int>(pos);
}

int CString::FindOneOf(const char16_t* chars) const
{
    if (chars == nullptr) return -1;
    const auto pos = m_text.find_first_of(chars);
    return pos == std::u16string::npos ? -1 : static_cast<int>(pos);
}

CString CString::Left(int count) const
{
    count = std::clamp(count, 0, GetLength());
    return CString(m_text.substr(0, static_cast<std::size_t>(count)));
}

CString CString::Right(int count) const
{
    count = std::clamp(count, 0, GetLength());
    return CString(m_text.substr(m_text.size() - static_cast<std::size_t>(count)));
}

CString CString::Mid(int first) const { return Mid(first, GetLength()); }

CString CString::Mid(int first, int count) const
{
    first = std::clamp(first, 0, GetLength());
    // `first` must be clamped before this, so that the upper bound can't be negative. "hello" with
    // Mid(3, 10) gives first 3, count 2 and "lo".
    count = std::clamp(count, 0, GetLength() - first);
    return CString(m_text.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(count)));
}

CString& CString::MakeUpper()
{
    m_text = platform::ToUpper(m_text);
    return *this;
}

CString& CString::MakeLower()
{
    m_text = platform::ToLower(m_text);
    return *this;
}

CString& CString::TrimLeft()
{
    std::size_t i = 0;
    while (i < m_text.size() && IsSpace(m_text[i])) ++i;
    m_text.erase(0, i);
    return *this;
}

CString& CString::TrimRight()
{
    std::size_t n = m_text.size();
    while (n > 0 && IsSpace(m_text[n - 1])) --n;
    m_text.resize(n);
    return *this;
}

// Cutting the tail first leaves less text to shift when the front is erased.
CString& CString::Trim() { return TrimRight().TrimLeft(); }

CString& CString::TrimLeft(char16_t ch)
{
    std::size_t i = 0;
    while (i < m_text.size() && m_text[i] == ch) ++i;
    m_text.erase(0, i);
    return *this;
}

CString& CString::TrimRight(char16_t ch)
{
    std::size_t n = m_text.size();
    while (n > 0 && m_text[n - 1] == ch) --n;
    m_text.resize(n);
    return *this;
}

CString& CString::Trim(char16_t ch) { return TrimRight(ch).TrimLeft(ch); }

int CString::Replace(const char16_t* oldText, const char16_t* newText)
{
    // Both texts are copied first, so the arguments may point into this string, which changes in
    // the loop.
    const std::u16string from = oldText != nullptr ? oldText : u"";
    const std::u16string to = newText != nullptr ? newText : u"";
    // An empty search text would match at every position and the loop would not end.
    if (from.empty()) return 0;
    int count = 0;
    std::size_t pos = 0;
    while ((pos = m_text.find(from, pos)) != std::u16string::npos) {
        m_text.replace(pos, from.size(), to);
        // Steps over the inserted text so it isn't searched again: replacing "a" by "aa" in "aa"
        // gives "aaaa" and a count of 2, instead of running on forever.
        pos += to.size();
        ++count;
    }
    return count;
}

int CString::Replace(char16_t oldChar, char16_t newChar)
{
    int count = 0;
    for (auto& c : m_text) {
        if (c == oldChar) {
            c = newChar;
            ++count;
        }
    }
    return count;
}

int CString::Remove(char16_t ch)
{
    const auto before = m_text.size();
    m_text.erase(std::remove(m_text.begin(), m_text.end(), ch), m_text.end());
    return static_cast<int>(before - m_text.size());
}

int CString::Insert(int index, const char16_t* text)
{
    index = std::clamp(index, 0, GetLength());
    if (text != nullptr) m_text.insert(static_cast<std::size_t>(index), text);
    return GetLength();
}

int CString::Delete(int index, int count)
{
    if (index >= 0 && index < GetLength() && count > 0) {
        // A count reaching past the end is cut by erase; an index outside the text deletes
        // nothing.
        m_text.erase(static_cast<std::size_t>(index), static_cast<std::size_t>(count));
    }
    return GetLength();
}

CString CString::Tokenize(const char16_t* delims, int& start) const
{
    if (start < 0 || delims == nullptr) {
        start = -1;
        return CString();
    }
    // Leading delimiters are skipped, so empty tokens don't occur: "a,,b" yields "a" and "b".
    std::size_t pos = m_text.find_first_not_of(delims, static_cast<std::size_t>(start));
    if (pos == std::u16string::npos) {
        start = -1;
        return CString();
    }
    std::size_t end = m_text.find_first_of(delims, pos);
    if (end == std::u16string::npos) end = m_text.size();
    // Steps past the delimiter, but not past the end. For "a,b" start goes 0, 2, 3; the call with
    // 3 finds no token and sets -1, so a loop should test start after each call.
    start = static_cast<int>(end == m_text.size() ? end : end + 1);
    return CString(m_text.substr(pos, end - pos));
}

BOOL CString::LoadString(UINT id)
{
    // A zero-sized buffer hands back the table's own text and its whole length.
    const char16_t* text = nullptr;
    int length = LoadStringW(AfxGetResourceHandle(), id, reinterpret_cast<LPWSTR>(&text), 0);
    // An empty entry counts as missing too, and in either case the old text is kept.
    if (length <= 0 || text == nullptr) return FALSE;
    // Copied by length because the table's text need not end in a NUL.
    m_text.assign(text, static_cast<std::size_t>(length));
    return TRUE;
}
