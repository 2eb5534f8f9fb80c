// The framework's wide string: a UTF-16 text with the member functions the system's code calls.
// Narrow texts given to it are in the local code page, as with the framework's own conversions.
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "platform/Format.h"
#include "platform/Text.h"
#include "platform/WinTypes.h"

// Wraps a std::u16string, with int lengths and null pointers accepted as empty text in
// construction, assignment, appending and comparison. Lengths and indexes count UTF-16 units, so a
// character outside the basic plane takes two. The text may contain NULs: GetLength counts them,
// but code reading through the plain pointer stops at the first.
class CString {
public:
    CString() = default;
    CString(const char16_t* text) : m_text(text != nullptr ? text : u"") {}
    // Takes exactly `length` units, NULs included, so the source needn't be terminated but must
    // really have that many. Zero or negative gives an empty string.
    CString(const char16_t* text, int length) : m_text(text != nullptr && length > 0 ? std::u16string(text, static_cast<std::size_t>(length)) : std::u16string()) {}
    CString(std::u16string text) : m_text(std::move(text)) {}
    CString(std::u16string_view text) : m_text(text) {}
    // A negative repeat would turn into a huge size in the cast, so it becomes 0.
    CString(char16_t ch, int repeat = 1) : m_text(repeat > 0 ? static_cast<std::size_t>(repeat) : 0, ch) {}
    // Explicit because it converts between encodings; a narrow text doesn't silently become a
    // CString.
    explicit CString(const char* ansi) : m_text(ansi != nullptr ? platform::AnsiToUtf16(ansi) : std::u16string()) {}

    int GetLength() const { return static_cast<int>(m_text.size()); }
    bool IsEmpty() const { return m_text.empty(); }
    void Empty() { m_text.clear(); }
    // The pointer refers to this object's own storage: it is valid only until the string is
    // changed or destroyed, so one taken from a temporary must not be kept.
    operator const char16_t*() const { return m_text.c_str(); }
    const char16_t* GetString() const { return m_text.c_str(); }
    const std::u16string& Str() const { return m_text; }
    std::u16string_view View() const { return m_text; }
    std::string Utf8() const { return platform::Utf16ToUtf8(m_text); }

    // at() throws std::out_of_range for a bad index. The length itself is one too: for "abc" index
    // 3 throws and does not give the closing NUL.
    char16_t GetAt(int index) const { return m_text.at(static_cast<std::size_t>(index)); }
    char16_t operator[](int index) const { return GetAt(index); }
    void SetAt(int index, char16_t ch) { m_text.at(static_cast<std::size_t>(index)) = ch; }

    // A writable buffer of at least `minLength` characters plus a NUL; ReleaseBuffer fixes the length
    // (-1: up to the first NUL).
    char16_t* GetBuffer(int minLength = 0);
    // Sets the length exactly, shortening the text if need be, where GetBuffer only grows it.
    char16_t* GetBufferSetLength(int length);
    void ReleaseBuffer(int newLength = -1);
    // Can only shorten; a negative or larger length changes nothing.
    void Truncate(int length);

    CString& operator=(const char16_t* text)
    {
        m_text = text != nullptr ? text : u"";
        return *this;
    }
    CString& operator+=(const CString& other)
    {
        m_text += other.m_text;
        return *this;
    }
    CString& operator+=(const char16_t* text)
    {
        // std::u16string doesn't accept a null pointer, so null is filtered out and appends
        // nothing.
        if (text != nullptr) m_text += text;
        return *this;
    }
    CString& operator+=(char16_t ch)
    {
        m_text.push_back(ch);
        return *this;
    }
    CString& Append(const char16_t* text, int length)
    {
        if (text != nullptr && length > 0) m_text.append(text, static_cast<std::size_t>(length));
        return *this;
    }
    void AppendChar(char16_t ch) { m_text.push_back(ch); }

    friend CString operator+(const CString& a, const CString& b) { return CString(a.m_text + b.m_text); }
    // Goes through a CString so that a null pointer counts as empty; the overload below does the
    // same.
    friend CString operator+(const CString& a, const char16_t* b) { return a + CString(b); }
    friend CString operator+(const char16_t* a, const CString& b) { return CString(a) + b; }
    friend CString operator+(const CString& a, char16_t b) { return CString(a.m_text + b); }
    friend bool operator==(const CString& a, const CString& b) { return a.m_text == b.m_text; }
    friend bool operator==(const CString& a, const char16_t* b) { return a.m_text == (b != nullptr ? b : u""); }
    // Orders by the numeric value of the units, not by language rules: "B" comes before "a".
    // Compare does the same, so neither suits a list sorted for users.
    friend std::strong_ordering operator<=>(const CString& a, const CString& b) { return a.m_text <=> b.m_text; }

    // Only the sign of the result has a meaning, not its size.
    int Compare(const char16_t* other) const { return m_text.compare(other != nullptr ? other : u""); }
    int CompareNoCase(const char16_t* other) const
    {
        return platform::CompareNoCase(m_text, other != nullptr ? std::u16string_view(other) : std::u16string_view());
    }

    int Find(char16_t ch, int start = 0) const;
    int Find(const char16_t* sub, int start = 0) const;
    int ReverseFind(char16_t ch) const;
    int FindOneOf(const char16_t* chars) const;
    CString Left(int count) const;
    CString Right(int count) const;
    CString Mid(int first) const;
    CString Mid(int first, int count) const;
    CString& MakeUpper();
    CString& MakeLower();
    CString& Trim();
    CString& TrimLeft();
    CString& TrimRight();
    CString& Trim(char16_t ch);
    CString& TrimLeft(char16_t ch);
    CString& TrimRight(char16_t ch);
    int Replace(const char16_t* oldText, const char16_t* newText);
    int Replace(char16_t oldChar, char16_t newChar);
    int Remove(char16_t ch);
    // Returns the new length, not a position. An index outside the text is moved to the nearest
    // end, while Delete ignores such an index.
    int Insert(int index, const char16_t* text);
    int Delete(int index, int count = 1);
    // Next token delimited by any of `delims` from `start`; start becomes -1 at the end.
    CString Tokenize(const char16_t* delims, int& start) const;

    template <typename... Args>
    void Format(std::string_view format, const Args&... args)
    {
        // The new text is complete before it is assigned, so the string may be its own argument,
        // as in s.Format("%s!", s).
        m_text = platform::WSprintf(format, args...);
    }
    template <typename... Args>
    void AppendFormat(std::string_view format, const Args&... args)
    {
        // Formats apart and then appends, so the text already there is kept.
        m_text += platform::WSprintf(format, args...);
    }

    // Text of the string table's entry `id` (platform string table); FALSE when there is none.
    BOOL LoadString(UINT id);

private:
    std::u16string m_text;
};

using CStringW = CString;

// Lets CString arguments print through platform::Sprintf's "%s".
inline std::string FormatArg(const CString& text) { return text.Utf8(); }
