/*
 * Reads, enumerates and writes single registry values, keeping a private copy of the bytes and
 * type that the typed getters then read. Load, EnumValue and Save each begin with Clear and set
 * the type last, so a failure part way leaves REG_NONE and no data. They store bytes through Hold,
 * which supplies the zero tail that GetDWORD and GetString depend on. Load and Save address the
 * value by the stored name, while EnumValue replaces that name.
 */
#include "foundation/registry/QvRegValue.h"

#include <cstdint>
#include <cstring>

#include "foundation/log/DebugLog.h"

namespace {

constexpr DWORD kNameRoom = 16384;      // a value name is at most 16383 characters
constexpr DWORD kFirstDataRoom = 256;

}  // namespace

CQvRegValue::CQvRegValue(HKEY key, LPCWSTR valueName) : m_name(valueName != nullptr ? valueName : u""), m_key(key) {}

bool CQvRegValue::HasKey() const
{
    return m_key != nullptr && m_key != reinterpret_cast<HKEY>(static_cast<std::intptr_t>(-1));
}

bool CQvRegValue::Hold(const BYTE* bytes, DWORD size)
{
    // The storage is the size rounded up to whole code units plus one zero code unit; the second
    // Allocate keeps that storage (and its zeros) and sets the size to the value's own.
    if (size > 0xFFFFFFF0u) return false;
    // 1 byte gives room for 4, 4 bytes for 6 and 5 bytes for 8, so at least two zero bytes follow
    // the value. The size limit tested above keeps this sum from wrapping round a DWORD.
    const DWORD room = (size + 1) / 2 * 2 + 2;
    if (!m_data.Allocate(room) || !m_data.Allocate(size)) {
        m_data.Free();
        return false;
    }
    if (bytes != nullptr) std::memcpy(m_data.GetData(), bytes, size);
    return true;
}

void CQvRegValue::Clear()
{
    m_data.Free();
    m_type = REG_NONE;
}

BOOL CQvRegValue::Load()
{
    Clear();
    if (!HasKey()) return FALSE;
    DWORD type = REG_NONE;
    DWORD size = 0;
    // A null data pointer asks for type and size only, so the buffer can be made to fit before the
    // second query.
    LSTATUS rc = RegQueryValueExW(m_key, NameArgument(), nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) {
        if (rc != ERROR_FILE_NOT_FOUND) QV_TRACE(1, "CQvRegValue::Load", "RegQueryValueEx failed with error %d.", rc);
        return FALSE;
    }
    // An empty value is a success with a type but no data, so GetData and GetString give null and
    // GetDWORD gives 0 for it.
    if (size == 0) {
        m_type = type;
        return TRUE;
    }
    if (!Hold(nullptr, size)) {
        QV_TRACE(1, "CQvRegValue::Load", "Allocation of %u bytes failed.", size);
        return FALSE;
    }
    DWORD read = size;
    rc = RegQueryValueExW(m_key, NameArgument(), nullptr, &type, m_data.GetData(), &read);
    if (rc != ERROR_SUCCESS) {
        // Also a value that grew between the two reads.
        Clear();
        if (rc != ERROR_FILE_NOT_FOUND) QV_TRACE(1, "CQvRegValue::Load", "RegQueryValueEx failed with error %d.", rc);
        return FALSE;
    }
    if (read < size) {
        // The value shrank between the two reads: hold what was read, with the zero tail after it.
        Orvalis::System::Types::CBuffer<BYTE> shrunk;
        if (read > 0 && !shrunk.Allocate(read)) {
            Clear();
            QV_TRACE(1, "CQvRegValue::Load", "Allocation of %u bytes failed.", read);
            return FALSE;
        }
        if (read > 0) std::memcpy(shrunk.GetData(), m_data.GetData(), read);
        m_data.Free();
        if (read > 0 && !Hold(shrunk.GetData(), read)) {
            QV_TRACE(1, "CQvRegValue::Load", "Allocation of %u bytes failed.", read);
            return FALSE;
        }
    }
    m_type = type;
    return TRUE;
}

BOOL CQvRegValue::EnumValue(DWORD index)
{
    Clear();
    if (!HasKey()) return FALSE;
    Orvalis::System::Types::CBuffer<char16_t> name;
    if (!name.Allocate(kNameRoom)) {
        QV_TRACE(1, "CQvRegValue::EnumValue", "Allocation of %u characters failed.", kNameRoom);
        return FALSE;
    }
    Orvalis::System::Types::CBuffer<BYTE> data;
    if (!data.Allocate(kFirstDataRoom)) {
        QV_TRACE(1, "CQvRegValue::EnumValue", "Allocation of %u bytes failed.", kFirstDataRoom);
        return FALSE;
    }
    // Runs again only when the data buffer proved too small, each time with the size the registry
    // asked for. A 1000-byte value fails with 256 bytes offered, then fits on the second pass.
    for (;;) {
        name.Allocate(kNameRoom);      // zeroes it
        data.Allocate(data.GetSize());  // zeroes it
        // The call overwrites both lengths, so they are set afresh on each pass.
        DWORD nameLength = kNameRoom - 1;
        DWORD type = REG_NONE;
        DWORD size = data.GetSize();
        const LSTATUS rc =
            RegEnumValueW(m_key, index, name.GetData(), &nameLength, nullptr, &type, data.GetData(), &size);
        if (rc == ERROR_SUCCESS) {
            m_name.assign(name.GetData(), nameLength);
            if (size > 0 && !Hold(data.GetData(), size)) {
                QV_TRACE(1, "CQvRegValue::EnumValue", "Allocation of %u bytes failed.", size);
                return FALSE;
            }
            m_type = type;
            return TRUE;
        }
        // ERROR_MORE_DATA can also mean that the name did not fit; requiring a larger data size
        // keeps that case from looping for ever.
        if (rc == ERROR_MORE_DATA && size > data.GetSize()) {
            if (!data.Allocate(size)) {
                QV_TRACE(1, "CQvRegValue::EnumValue", "Allocation of %u bytes failed.", size);
                return FALSE;
            }
            continue;
        }
        // The end of the enumeration (or any other failure) is not traced.
        m_name.assign(name.GetData());
        return FALSE;
    }
}

BOOL CQvRegValue::Save(const BYTE* data, DWORD size, DWORD type)
{
    Clear();
    if (!HasKey()) return FALSE;
    // A size given without data is dropped, so RegSetValueExW is never told to read bytes from a
    // null pointer.
    if (data == nullptr) size = 0;
    if (size > 0 && !Hold(data, size)) {
        QV_TRACE(1, "CQvRegValue::Save", "Allocation of %u bytes failed.", size);
        return FALSE;
    }
    // Writes from the held copy, so after a success the object holds just what went into the
    // registry.
    const LSTATUS rc = RegSetValueExW(m_key, NameArgument(), 0, type, size > 0 ? m_data.GetData() : nullptr, size);
    if (rc != ERROR_SUCCESS) {
        Clear();
        QV_TRACE(1, "CQvRegValue::Save", "RegSetValue failed with error %u.", static_cast<DWORD>(rc));
        return FALSE;
    }
    m_type = type;
    return TRUE;
}

BOOL CQvRegValue::SaveDWORD(DWORD value)
{
    BYTE bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    return Save(bytes, sizeof bytes, REG_DWORD);
}

BOOL CQvRegValue::SaveString(LPCWSTR text)
{
    if (text == nullptr) return Save(nullptr, 0, REG_SZ);
    // Counts the terminator: "abc" is 4 code units, 8 bytes.
    const DWORD size = static_cast<DWORD>((std::char_traits<char16_t>::length(text) + 1) * sizeof(char16_t));
    return Save(reinterpret_cast<const BYTE*>(text), size, REG_SZ);
}

DWORD CQvRegValue::GetDWORD() const
{
    // A REG_DWORD stored with size 0 has no buffer to copy from, hence the size test beside the
    // type test.
    if (m_data.GetSize() == 0 || m_type != REG_DWORD) return 0;
    DWORD value = 0;
    // The zero tail makes four bytes readable even for a shorter value.
    std::memcpy(&value, m_data.GetData(), sizeof value);
    return value;
}

LPCWSTR CQvRegValue::GetString() const
{
    if (m_data.GetSize() == 0 || (m_type != REG_SZ && m_type != REG_MULTI_SZ)) return nullptr;
    return reinterpret_cast<LPCWSTR>(m_data.GetData());
}

const BYTE* CQvRegValue::GetData() const { return m_data.GetSize() == 0 ? nullptr : m_data.GetData(); }
