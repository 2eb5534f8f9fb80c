// One registry value of the virtual channel client: its name, type and raw bytes, loaded from a key
// or enumerated from one.
#pragma once

#include "platform/Registry.h"
#include "platform/WinTypes.h"
#include "vcclient/Buffer.h"
#include "vcclient/RegKey.h"
#include "vcclient/Types.h"

namespace Orvalis::System {

class CQvRegValue : public Types::CErrorHandler {
public:
    CQvRegValue() = default;
    // Loads the value; an empty or null name is the key's default value.
    CQvRegValue(const CQvRegKey& key, const char16_t* name) { Load(key, name); }
    CQvRegValue(const CQvRegValue&) = delete;
    CQvRegValue& operator=(const CQvRegValue&) = delete;

    // A missing value and one of 0 bytes are both not loaded (false).
    bool Load(const CQvRegKey& key, const char16_t* name);
    // The index-th value of the key, whatever its size; the key is not remembered.
    bool EnumValue(const CQvRegKey& key, DWORD index);

    // Only REG_DWORD of exactly 4 bytes.
    bool GetDWORD(DWORD& value) const;
    // Only REG_SZ; bytes past the last whole character and a missing terminator are tolerated.
    bool GetString(Types::CWideBuffer& text) const;
    // Both need the key the value was loaded from, still open.
    bool SaveDWORD(DWORD value);
    bool SaveString(const char16_t* text);
    void Clear();

    const char16_t* GetName() const { return m_name.GetString(); }
    DWORD GetSize() const { return m_data.GetSize(); }
    DWORD GetType() const { return m_type; }
    const unsigned char* GetData() const { return m_data.GetData(); }

private:
    bool Save(DWORD type, const Types::CByteBuffer& bytes);
    const char16_t* NameOrNull() const { return m_name.GetLength() == 0 ? nullptr : m_name.GetString(); }

    Types::CByteBuffer m_data;
    Types::CWideBuffer m_name;
    DWORD m_type = REG_NONE;
    const CQvRegKey* m_key = nullptr;
};

}  // namespace Orvalis::System
