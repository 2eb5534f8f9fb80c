// RegGetValueW and the older open and create calls, on the registry's own calls.
#include <cstring>
#include <vector>

#include "platform/Registry.h"

namespace {

DWORD TypeFlag(DWORD type)
{
    switch (type) {
    case REG_NONE: return RRF_RT_REG_NONE;
    case REG_SZ: return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY: return RRF_RT_REG_BINARY;
    case REG_DWORD: return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD: return RRF_RT_REG_QWORD;
    default: return 0;
    }
}

bool IsText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Closes a key opened here on every way out.
class OpenedKey {
public:
    ~OpenedKey()
    {
        if (m_key != nullptr) RegCloseKey(m_key);
    }
    HKEY m_key = nullptr;
};

}  // namespace

LSTATUS RegOpenKeyW(HKEY key, LPCWSTR subKey, PHKEY result)
{
    return RegOpenKeyExW(key, subKey, 0, KEY_READ | KEY_WRITE, result);
}

LSTATUS RegCreateKeyW(HKEY key, LPCWSTR subKey, PHKEY result)
{
    return RegCreateKeyExW(key, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, result,
                           nullptr);
}

LSTATUS RegGetValueW(HKEY key, LPCWSTR subKey, LPCWSTR value, DWORD flags, LPDWORD type, LPVOID data,
                     LPDWORD cbData)
{
    if (data != nullptr && cbData == nullptr) return ERROR_INVALID_PARAMETER;
    if ((flags & RRF_RT_ANY) == 0) return ERROR_INVALID_PARAMETER;
    OpenedKey opened;
    HKEY target = key;
    if (subKey != nullptr && *subKey != 0) {
        const LSTATUS status = RegOpenKeyExW(key, subKey, 0, KEY_QUERY_VALUE, &opened.m_key);
        if (status != ERROR_SUCCESS) return status;
        target = opened.m_key;
    }
    // The stored bytes are read whole, so the type and size checks below see the real value.
    DWORD storedType = REG_NONE;
    DWORD size = 0;
    LSTATUS status = RegQueryValueExW(target, value, nullptr, &storedType, nullptr, &size);
    if (status != ERROR_SUCCESS) return status;
    std::vector<BYTE> bytes(size);
    for (int attempt = 0;; ++attempt) {
        DWORD got = static_cast<DWORD>(bytes.size());
        status = RegQueryValueExW(target, value, nullptr, &storedType, bytes.data(), &got);
        if (status == ERROR_SUCCESS) {
            bytes.resize(got);
            break;
        }
        // A writer in between may have made the value longer.
        if (status != ERROR_MORE_DATA || attempt == 4) return status;
        bytes.resize(got);
    }
    if ((TypeFlag(storedType) & flags) == 0) return ERROR_UNSUPPORTED_TYPE;
    if ((storedType == REG_DWORD && bytes.size() != 4) || (storedType == REG_QWORD && bytes.size() != 8)) {
        return ERROR_DATATYPE_MISMATCH;
    }
    if (IsText(storedType)) {
        // A text whose bytes end without a NUL (or in half a character) is handed out ended.
        if (bytes.size() % 2 != 0) bytes.push_back(0);
        if (bytes.size() < 2 || bytes[bytes.size() - 1] != 0 || bytes[bytes.size() - 2] != 0) {
            bytes.push_back(0);
            bytes.push_back(0);
        }
    }
    if (type != nullptr) *type = storedType;
    if (cbData == nullptr) return ERROR_SUCCESS;
    const DWORD needed = static_cast<DWORD>(bytes.size());
    if (data == nullptr) {
        *cbData = needed;
        return ERROR_SUCCESS;
    }
    if (*cbData < needed) {
        *cbData = needed;
        return ERROR_MORE_DATA;
    }
    if (needed != 0) std::memcpy(data, bytes.data(), needed);
    *cbData = needed;
    return ERROR_SUCCESS;
}
