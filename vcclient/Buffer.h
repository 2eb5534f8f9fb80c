// The sized buffer of the virtual channel client, over bytes and over wide characters. The wide buffer
// is also the library's string type: its text ends at the first zero character, and the storage is
// kept zero-filled beyond the text, so a text read from it is always terminated within the storage.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "platform/Format.h"
#include "platform/WinTypes.h"
#include "vcclient/Types.h"

namespace Orvalis::System::Types {

template <typename E>
class CBufferBase {
public:
    CBufferBase() = default;
    CBufferBase(const CBufferBase&) = delete;
    CBufferBase& operator=(const CBufferBase&) = delete;

    // Room for exactly n zero-filled elements; the contents are never kept. A capacity that suffices
    // is reused. n = 0 changes nothing and is false.
    bool Allocate(DWORD n)
    {
        if (n == 0) return false;
        if (n <= m_capacity) {
            ZeroFrom(0);
            m_size = n;
            return true;
        }
        m_storage.Reset();
        m_size = 0;
        m_capacity = 0;
        E* const created = CArrayPtr<E>::Allocate(n);
        if (created == nullptr) return false;
        m_storage.Reset(created);
        m_size = n;
        m_capacity = n;
        return true;
    }

    // n elements in use; with `keep` the first elements stay. A failed growth keeps the old buffer.
    bool Resize(DWORD n, bool keep)
    {
        if (n == 0) {
            ZeroFrom(0);
            m_size = 0;
            return true;
        }
        if (!keep) return Allocate(n);
        if (n <= m_capacity) {
            ZeroFrom(n);
            m_size = n;
            return true;
        }
        E* const created = CArrayPtr<E>::Allocate(n);
        if (created == nullptr) return false;
        if (m_size > 0) std::memcpy(created, m_storage.Get(), static_cast<std::size_t>(m_size) * sizeof(E));
        m_storage.Reset(created);
        m_size = n;
        m_capacity = n;
        return true;
    }

    void Free()
    {
        m_storage.Reset();
        m_size = 0;
        m_capacity = 0;
    }

    E* GetData() const { return m_storage.Get(); }
    DWORD GetSize() const { return m_size; }
    DWORD GetCapacity() const { return m_capacity; }
    bool HasStorage() const { return m_storage.Get() != nullptr; }

protected:
    void ZeroFrom(DWORD first)
    {
        if (m_storage.Get() == nullptr || first >= m_capacity) return;
        std::memset(m_storage.Get() + first, 0, static_cast<std::size_t>(m_capacity - first) * sizeof(E));
    }

    CArrayPtr<E> m_storage;
    DWORD m_size = 0;
    DWORD m_capacity = 0;
};

template <typename E>
class CBuffer : public CBufferBase<E> {};

// The string type. Texts are char16_t; formats are narrow printf texts.
template <>
class CBuffer<char16_t> : public CBufferBase<char16_t> {
public:
    CBuffer() = default;
    explicit CBuffer(const char16_t* text) { Assign(text); }
    // A copy has its own storage and converts with the same code page.
    CBuffer(const CBuffer& other) : CBufferBase<char16_t>(), m_codePage(other.m_codePage) { Assign(other); }
    CBuffer& operator=(const CBuffer& other)
    {
        if (this != &other) Assign(other);
        return *this;
    }
    CBuffer(const char* bytes, UINT codePage) : m_codePage(codePage) { AssignMultiByte(bytes); }

    bool Assign(const char16_t* text);
    bool Assign(const CBuffer& other) { return Assign(other.GetString()); }
    bool AssignMultiByte(const char* bytes);
    void Clear() { Assign(u""); }

    const char16_t* GetString() const { return HasStorage() ? GetData() : u""; }
    DWORD GetLength() const;
    std::u16string_view View() const { return std::u16string_view(GetString(), GetLength()); }

    // Zero-filled room for at least n characters and the terminator, for writing; null on failure.
    char16_t* GetBuffer(DWORD n);
    // Appends up to n characters of the text (0: all of it), growing with 1024 characters of slack.
    bool Append(const char16_t* text, DWORD n = 0);
    int Compare(const char16_t* text, bool ignoreCase) const;
    bool EndsWith(const char16_t* text, bool ignoreCase) const;

    template <typename... Args>
    bool Format(const char* format, const Args&... args)
    {
        if (format == nullptr || format[0] == 0) return false;
        return AssignFormatted(platform::WSprintf(format, args...));
    }

    bool FromMultiByte(const char* bytes, CBuffer& target) const;
    bool ToMultiByte(CBuffer<unsigned char>& target, UINT codePage) const;
    bool Tokenize(const char16_t* separator, DWORD& position, CBuffer& token) const;
    void Trim();
    void TruncateAt(const char16_t* text);
    void MakeUpper();
    void MakeLower();

    UINT GetCodePage() const { return m_codePage; }
    void SetCodePage(UINT codePage) { m_codePage = codePage; }

private:
    bool AssignFormatted(const std::u16string& text);
    bool AssignView(std::u16string_view text);

    UINT m_codePage = 0;  // 0: the system's ANSI code page
};

using CWideBuffer = CBuffer<char16_t>;
using CByteBuffer = CBuffer<unsigned char>;

}  // namespace Orvalis::System::Types
