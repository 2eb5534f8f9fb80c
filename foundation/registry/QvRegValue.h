// One value of an open key: loaded, enumerated or saved, with a copy of its data and type. A failed
// operation leaves the object holding nothing (type REG_NONE). The held data is always followed by at
// least one zero code unit, so GetString of a value stored without its terminator (or with an odd
// byte count) still ends inside the buffer.
#pragma once

#include <string>

#include "foundation/common/Buffer.h"
#include "platform/Registry.h"
#include "platform/WinTypes.h"

class CQvRegValue {
public:
    // `key` is not owned and must stay open while this object is used; an empty or null name is the
    // key's default value.
    CQvRegValue(HKEY key, LPCWSTR valueName);

    // FALSE without a trace line when the value does not exist.
    BOOL Load();
    // Reads the index-th value, name and data; this object then stands for that value. FALSE without a
    // trace line past the last one.
    BOOL EnumValue(DWORD index);
    // A null data pointer writes an empty value.
    BOOL Save(const BYTE* data, DWORD size, DWORD type);
    BOOL SaveDWORD(DWORD value);
    // REG_SZ with its terminator; a null text writes an empty REG_SZ of size 0.
    BOOL SaveString(LPCWSTR text);
    void Clear();

    // 0 unless a REG_DWORD is held.
    DWORD GetDWORD() const;
    // Null unless a REG_SZ or REG_MULTI_SZ is held (REG_EXPAND_SZ gives null).
    LPCWSTR GetString() const;
    // Null when no data is held.
    const BYTE* GetData() const;
    DWORD GetSize() const { return m_data.GetSize(); }
    DWORD GetType() const { return m_type; }
    LPCWSTR GetName() const { return m_name.c_str(); }

private:
    bool HasKey() const;
    LPCWSTR NameArgument() const { return m_name.empty() ? nullptr : m_name.c_str(); }
    // Holds `size` bytes (copied from `bytes` when given, else zero) followed by the zero tail.
    bool Hold(const BYTE* bytes, DWORD size);

    Orvalis::System::Types::CBuffer<BYTE> m_data;
    std::u16string m_name;
    DWORD m_type = REG_NONE;
    HKEY m_key;  // not owned
};
