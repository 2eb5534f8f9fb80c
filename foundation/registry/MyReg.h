// The configuration's registry writer: one object per hive that makes sure "SOFTWARE\Orvalis\Client"
// exists, keeps it open (with write access where the account has it) and writes DWORD and string
// values into it. Failures come back as FALSE, 0 or the caller's default; nothing throws.
#pragma once

#include "classlib/RegKey.h"
#include "platform/Registry.h"

constexpr int QV_REGROOT_HKLM = 1;
constexpr int QV_REGROOT_HKCU = 2;

inline constexpr const char16_t* QV_REG_VENDOR_KEY = u"SOFTWARE\\Orvalis";
inline constexpr const char16_t* QV_REG_CLIENT_KEY = u"SOFTWARE\\Orvalis\\Client";
inline constexpr const char16_t* QV_REG_POLICY_KEY = u"SOFTWARE\\Policies\\Orvalis\\Client";

class CMyRegistry {
public:
    CMyRegistry() = default;
    CMyRegistry(const CMyRegistry&) = delete;
    CMyRegistry& operator=(const CMyRegistry&) = delete;
    virtual ~CMyRegistry();

    // Creates the client key where needed and opens it, for writing when the account may. Callers
    // judge the outcome by m_bWritable, m_bErr and IsOpen.
    virtual LSTATUS Initialize(int rootSelector);
    virtual BOOL ValueExists(LPCWSTR name);
    // A number stored as REG_SZ is converted to REG_DWORD in place.
    virtual DWORD GetProfileInt(LPCWSTR name, DWORD defaultValue);
    virtual BOOL WriteProfileInt(LPCWSTR name, DWORD value);
    // Characters of the value (terminator included), or of the default copied into the buffer.
    virtual int GetProfileString(LPCWSTR name, LPCWSTR defaultText, LPWSTR buffer, int bufferChars);
    // A null text deletes the value.
    virtual BOOL WriteProfileString(LPCWSTR name, LPCWSTR text);
    virtual BOOL DeleteValue(LPCWSTR name);
    virtual BOOL IsOpen() const;
    virtual BOOL SetRoot(int rootSelector);
    virtual void CreateKey(LPCWSTR subKey, BOOL create);

    // 1 while the client key is open with write access.
    DWORD m_bWritable = 0;
    // 1 once an error was met (bad root, client key not opened, or marked by the owner); never cleared.
    DWORD m_bErr = 0;

private:
    CRegKey m_key;
    HKEY m_hRoot = nullptr;  // a predefined key, never closed
};
