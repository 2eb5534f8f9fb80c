/*
 * Answers registry queries from an ordered list of open handles, which Open extends at the tail
 * and CloseAll empties. Queries and writes pass a lambda to Walk, which calls it key by key until
 * it sets the stop flag, and which records the position reached. What differs between the methods
 * is the result that lets the next key be tried. Enumeration uses Walk just for index 0 and then
 * stays on the handle it remembered, so callers pass back the index they were given.
 */
#include "foundation/registry/RegKeyEx.h"

#include <array>
#include <new>
#include <vector>

namespace {

constexpr DWORD kNameChars = 260;

}  // namespace

CRegKeyExPolicy::CRegKeyExPolicy() = default;

CRegKeyExPolicy::~CRegKeyExPolicy()
{
    CloseAll();
}

template <typename Ask>
LSTATUS CRegKeyExPolicy::Walk(LSTATUS emptyResult, Ask ask)
{
    // Reset first, so an empty list leaves -1 and each key asked raises it by one: when the second
    // key answers, the position is 1.
    m_nAnsweringKey = -1;
    LSTATUS result = emptyResult;
    for (POSITION pos = m_keys.GetHeadPosition(); pos != nullptr;) {
        HKEY key = m_keys.GetNext(pos);
        ++m_nAnsweringKey;
        bool stop = false;
        result = ask(key, stop);
        if (stop) break;
    }
    return result;
}

LSTATUS CRegKeyExPolicy::Open(HKEY root, LPCWSTR subKey, REGSAM access)
{
    m_nAnsweringKey = -1;
    HKEY key = nullptr;
    LSTATUS result = RegOpenKeyExW(root, subKey, 0, access, &key);
    if (result != ERROR_SUCCESS) return result;
    try {
        // The list owns the handle only once AddTail returns; when its allocation fails, the
        // handle must be closed here or it would leak.
        m_keys.AddTail(key);
    } catch (const std::bad_alloc&) {
        RegCloseKey(key);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return ERROR_SUCCESS;
}

LSTATUS CRegKeyExPolicy::CloseAll()
{
    LSTATUS result = ERROR_SUCCESS;
    while (!m_keys.IsEmpty()) result |= RegCloseKey(m_keys.RemoveTail());
    // The enumeration key was one of the closed handles.
    m_hEnumKey = nullptr;
    return result;
}

BOOL CRegKeyExPolicy::IsEmpty() const
{
    return m_keys.IsEmpty() ? TRUE : FALSE;
}

LSTATUS CRegKeyExPolicy::ReadEntry(HKEY key, bool values, DWORD index, CString& name, DWORD* type)
{
    // The extra zeroed unit lies beyond the 260 the call may fill, so the text ends inside the
    // buffer even when the call fails.
    std::array<char16_t, kNameChars + 1> buffer{};
    DWORD chars = kNameChars;
    LSTATUS result = values ? RegEnumValueW(key, index, buffer.data(), &chars, nullptr, type, nullptr, nullptr)
                            : RegEnumKeyExW(key, index, buffer.data(), &chars, nullptr, nullptr, nullptr, nullptr);
    name = CString(buffer.data());
    return result;
}

LSTATUS CRegKeyExPolicy::EnumEntry(bool values, DWORD& index, CString& name, DWORD* type)
{
    if (index == 0) {
        m_hEnumKey = nullptr;
        return Walk(ERROR_INVALID_FUNCTION, [&](HKEY key, bool& stop) {
            LSTATUS result = ReadEntry(key, values, 0, name, type);
            // ERROR_MORE_DATA (a name too long for the buffer) and ERROR_NO_MORE_ITEMS (an empty
            // key) also settle the choice of key. An empty first key therefore ends the
            // enumeration instead of passing it to the next key.
            if (result == ERROR_SUCCESS || result == ERROR_MORE_DATA || result == ERROR_NO_MORE_ITEMS) {
                m_hEnumKey = key;
                index = 1;
                stop = true;
            }
            return result;
        });
    }
    // Continuing needs an enumeration that index 0 started on a key still open.
    if (m_keys.IsEmpty() || m_hEnumKey == nullptr) return ERROR_INVALID_FUNCTION;
    // Advanced whatever the outcome, so a name that does not fit is passed over by the next call
    // instead of being met again.
    DWORD entry = index++;
    return ReadEntry(m_hEnumKey, values, entry, name, type);
}

LSTATUS CRegKeyExPolicy::EnumKey(DWORD& index, CString& name)
{
    return EnumEntry(false, index, name, nullptr);
}

LSTATUS CRegKeyExPolicy::EnumValue(DWORD& index, CString& name, DWORD& type)
{
    return EnumEntry(true, index, name, &type);
}

BOOL CRegKeyExPolicy::QueryValueType(LPCWSTR name, DWORD& type)
{
    LSTATUS result = Walk(ERROR_INVALID_FUNCTION, [&](HKEY key, bool& stop) {
        LSTATUS answer = RegQueryValueExW(key, name, nullptr, &type, nullptr, nullptr);
        // Only a missing value moves on to the next key; any other error, such as denied access,
        // ends the walk and is reported as FALSE.
        stop = answer != ERROR_FILE_NOT_FOUND;
        return answer;
    });
    return result == ERROR_SUCCESS ? TRUE : FALSE;
}

LSTATUS CRegKeyExPolicy::QueryValue(LPCWSTR name, LPBYTE data, DWORD& size)
{
    const DWORD given = size;
    return Walk(ERROR_INVALID_FUNCTION, [&](HKEY key, bool& stop) {
        // The query on the previous key may have changed the size, so each key is offered the
        // caller's full buffer size.
        size = given;
        LSTATUS answer = RegQueryValueExW(key, name, nullptr, nullptr, data, &size);
        stop = answer != ERROR_FILE_NOT_FOUND;
        return answer;
    });
}

LSTATUS CRegKeyExPolicy::QueryString(LPCWSTR name, CString& text)
{
    text.Empty();
    return Walk(ERROR_INVALID_FUNCTION, [&](HKEY key, bool& stop) -> LSTATUS {
        DWORD type = REG_NONE;
        DWORD size = 0;
        LSTATUS answer = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
        if (answer == ERROR_FILE_NOT_FOUND) return answer;
        stop = true;
        if (answer != ERROR_SUCCESS) return answer;
        if (size == 0 || (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ)) return ERROR_BAD_FORMAT;

        // Room to spare, so a value that grew a little since the size query still fits.
        std::vector<char16_t> buffer(static_cast<std::size_t>(size) + 128, u'\0');
        // The buffer has as many code units as the value has bytes, plus 128, and the last one is
        // withheld so that it stays zero. A 10-byte value gets 138 units, of which 137 (274 bytes)
        // are offered.
        DWORD bytes = static_cast<DWORD>((buffer.size() - 1) * sizeof(char16_t));
        answer = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &bytes);
        if (answer != ERROR_SUCCESS) return answer;
        if (type == REG_MULTI_SZ)
            text = CString(buffer.data(), static_cast<int>(bytes / sizeof(char16_t)));
        else if (type == REG_SZ || type == REG_EXPAND_SZ)
            text = CString(buffer.data());
        else
            return ERROR_BAD_FORMAT;
        return answer;
    });
}

LSTATUS CRegKeyExPolicy::QueryDWORD(LPCWSTR name, DWORD& value)
{
    return Walk(ERROR_INVALID_FUNCTION, [&](HKEY key, bool& stop) -> LSTATUS {
        DWORD type = REG_NONE;
        DWORD size = sizeof(DWORD);
        LSTATUS answer = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
        // Any failure here, not just a missing value, leaves the stop flag unset and lets the next
        // key be asked.
        if (answer != ERROR_SUCCESS) return answer;
        // A short value of another type is an answer, though not a number: later keys are not asked.
        stop = true;
        return type == REG_DWORD ? ERROR_SUCCESS : ERROR_BAD_FORMAT;
    });
}

LSTATUS CRegKeyExPolicy::SetValue(LPCWSTR name, const BYTE* data, DWORD size, DWORD type)
{
    // A key opened without write access refuses, so the next one is tried.
    return Walk(ERROR_INVALID_HANDLE, [&](HKEY key, bool& stop) {
        LSTATUS answer = RegSetValueExW(key, name, 0, type, data, size);
        stop = answer == ERROR_SUCCESS;
        return answer;
    });
}

LSTATUS CRegKeyExPolicy::SetString(LPCWSTR name, LPCWSTR text)
{
    if (text == nullptr) text = u"";
    DWORD bytes = static_cast<DWORD>((platform::WideLength(text) + 1) * sizeof(char16_t));
    return SetValue(name, reinterpret_cast<const BYTE*>(text), bytes, REG_SZ);
}
