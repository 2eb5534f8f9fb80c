#include "foundation/text/ConvString.h"

#include <new>

namespace {
// A copy this much larger than needed is given back instead of reused.
constexpr DWORD kMaxSlack = 1024;
}  // namespace

CConvString::CConvString(LPCWSTR text, UINT codePage) : CString(text), m_codePage(codePage) {}

CConvString::~CConvString() = default;

CConvString& CConvString::operator=(LPCWSTR text)
{
    CString::operator=(text);
    m_stale = TRUE;
    return *this;
}

CConvString& CConvString::operator=(const CString& text)
{
    static_cast<CString&>(*this) = text;
    m_stale = TRUE;
    return *this;
}

int CConvString::Convert(LPCWSTR text, LPSTR out, int room)
{
    return WideCharToMultiByte(m_codePage, 0, text, -1, out, room, nullptr, nullptr);
}

LPCSTR CConvString::GetMultiByte()
{
    if (!m_stale) return m_copy.get();
    // Four bytes per UTF-16 unit is room for any text in UTF-8 and in the other code pages.
    const DWORD needed = (static_cast<DWORD>(GetLength()) + 1) * 4;
    if (m_copy == nullptr || m_capacity < needed || m_capacity - needed > kMaxSlack) {
        m_copy.reset();
        m_capacity = 0;
        m_copy.reset(new (std::nothrow) char[needed]);
        if (m_copy == nullptr) return nullptr;
        m_capacity = needed;
    }
    if (Convert(GetString(), m_copy.get(), static_cast<int>(needed)) == 0) m_copy[0] = '\0';
    m_stale = FALSE;
    return m_copy.get();
}
