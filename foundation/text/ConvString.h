// A wide string that also hands out its text in a multi-byte code page, converting only when the text
// changed since the last conversion. The network code uses it with CP_UTF8.
#pragma once

#include <memory>

#include "classlib/String.h"
#include "platform/Text.h"
#include "platform/WinTypes.h"

// The wide text is read through Wide() or the string's own const accessors. Changing it goes only through the assignments
// below, which mark the copy stale: the string's own mutators are not offered, because a change made
// through them would leave an outdated copy behind.
class CConvString : protected CString {
public:
    explicit CConvString(LPCWSTR text = nullptr, UINT codePage = CP_UTF8);
    CConvString(const CConvString&) = delete;
    CConvString& operator=(const CConvString&) = delete;
    virtual ~CConvString();

    CConvString& operator=(LPCWSTR text);
    CConvString& operator=(const CString& text);

    // The text in the code page, NUL-terminated; null only when the copy could not be allocated. Valid
    // until the text changes and is converted again, or the object is destroyed.
    LPCSTR GetMultiByte();

    // Bytes allocated for the multi-byte copy (0 before the first conversion).
    DWORD GetCopyCapacity() const { return m_capacity; }
    UINT GetCodePage() const { return m_codePage; }

    const CString& Wide() const { return *this; }
    using CString::operator const char16_t*;
    using CString::GetLength;
    using CString::GetString;
    using CString::IsEmpty;
    using CString::Str;
    using CString::View;

protected:
    // Converts the NUL-terminated text into `room` bytes at `out`; the result of WideCharToMultiByte.
    virtual int Convert(LPCWSTR text, LPSTR out, int room);

private:
    DWORD m_capacity = 0;
    BOOL m_stale = TRUE;
    std::unique_ptr<char[]> m_copy;
    UINT m_codePage;
};
