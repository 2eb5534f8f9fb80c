/*
 * Reads, decodes and writes a single registry value. Load and EnumValue fill the name, type and
 * raw bytes; GetDWORD and GetString decode those bytes, and SaveDWORD and SaveString encode new
 * ones and pass them to Save. Save writes through the key that Load remembered as a plain pointer,
 * so that key object must outlive its use here. After EnumValue no key is remembered, and saving
 * returns false.
 */
#include "vcclient/RegValue.h"

#include <algorithm>

#include "platform/Error.h"
#include "vcclient/Logger.h"

namespace Orvalis::System {
namespace {

constexpr const char16_t* kFile = u"RegValue";
// The longest value name the registry allows is 16383 characters, plus the terminator.
constexpr DWORD kNameChars = 16384;
// Only a starting size; EnumValue allocates more when a value needs it.
constexpr DWORD kFirstDataBytes = 256;

}  // namespace

bool CQvRegValue::Load(const CQvRegKey& key, const char16_t* name)
{
    if (!key.IsOpen()) {
        SetError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Everything old goes first, so a failed load leaves an empty object and not the previous
    // value.
    Clear();
    m_name.Assign(name != nullptr ? name : u"");
    m_key = &key;
    DWORD type = REG_NONE;
    DWORD size = 0;
    // A query without a data buffer only reports the type and the size in bytes.
    LSTATUS result = RegQueryValueExW(key.GetHandle(), NameOrNull(), nullptr, &type, nullptr, &size);
    // For a value of 0 bytes the result is ERROR_SUCCESS, so the last error becomes 0, while a
    // missing value leaves its own error code.
    if ((result != ERROR_SUCCESS && result != static_cast<LSTATUS>(ERROR_MORE_DATA)) || size == 0) {
        // Clear empties m_name, so the name is copied for the log first. A default value that is
        // not set has no name and is not logged.
        Types::CWideBuffer shown(m_name);
        Clear();
        SetError(static_cast<DWORD>(result));
        if (shown.GetLength() > 0) {
            ORV_VCLOG(Logging::kLogError, kFile, "RegQueryValueEx for '", shown, "' failed with error ",
                      static_cast<DWORD>(result));
        }
        return false;
    }
    if (!m_data.Allocate(size)) {
        Clear();
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        ORV_VCLOG(Logging::kLogError, kFile, "Allocation of ", size, " bytes failed");
        return false;
    }
    // In and out: the room in the buffer, then the bytes written. A value that grew since the
    // first call gives ERROR_MORE_DATA and the load fails.
    DWORD got = size;
    result = RegQueryValueExW(key.GetHandle(), NameOrNull(), nullptr, &type, m_data.GetData(), &got);
    if (result != ERROR_SUCCESS) {
        Types::CWideBuffer shown(m_name);
        Clear();
        SetError(static_cast<DWORD>(result));
        ORV_VCLOG(Logging::kLogError, kFile, "RegQueryValueEx for ", shown, " failed with error ",
                  static_cast<DWORD>(result));
        return false;
    }
    // The value may have shrunk between the two calls.
    m_data.Resize(std::min(got, size), true);
    // The type comes from the second call, the one that delivered the bytes, so the two belong
    // together.
    m_type = type;
    return true;
}

bool CQvRegValue::EnumValue(const CQvRegKey& key, DWORD index)
{
    if (!key.IsOpen()) {
        SetError(ERROR_INVALID_PARAMETER);
        return false;
    }
    Clear();
    if (m_name.GetBuffer(kNameChars - 1) == nullptr || !m_data.Allocate(kFirstDataBytes)) {
        Clear();
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        ORV_VCLOG(Logging::kLogError, kFile, "Allocation of ", kFirstDataBytes, " bytes failed");
        return false;
    }
    for (;;) {
        std::fill(m_name.GetData(), m_name.GetData() + m_name.GetCapacity(), u'\0');
        std::fill(m_data.GetData(), m_data.GetData() + m_data.GetCapacity(), 0);
        // The call overwrites both lengths, so each pass has to set them anew.
        DWORD nameChars = kNameChars - 1;
        DWORD type = REG_NONE;
        DWORD size = m_data.GetSize();
        const LSTATUS result =
            RegEnumValueW(key.GetHandle(), index, m_name.GetData(), &nameChars, nullptr, &type, m_data.GetData(), &size);
        if (result == ERROR_SUCCESS) {
            m_type = type;
            m_data.Resize(std::min(size, m_data.GetSize()), true);
            return true;
        }
        // The end of the enumeration, ERROR_NO_MORE_ITEMS, also leaves here, without a log entry
        // or a new last error, so a caller can loop until false.
        if (result != static_cast<LSTATUS>(ERROR_MORE_DATA)) return false;
        // With ERROR_MORE_DATA the call reports the size it needs. A value of 300 bytes fails with
        // the first 256, gets a buffer of 300 and succeeds on the next pass.
        if (size == 0 || !m_data.Allocate(size)) {
            Clear();
            SetError(ERROR_NOT_ENOUGH_MEMORY);
            ORV_VCLOG(Logging::kLogError, kFile, "Allocation of ", size, " bytes failed");
            return false;
        }
    }
}

bool CQvRegValue::GetDWORD(DWORD& value) const
{
    if (m_type != REG_DWORD || m_data.GetSize() != 4) return false;
    const unsigned char* const b = m_data.GetData();
    // The lowest byte comes first: 78 56 34 12 gives 0x12345678. On false the caller's variable is
    // not touched.
    value = static_cast<DWORD>(b[0]) | (static_cast<DWORD>(b[1]) << 8) | (static_cast<DWORD>(b[2]) << 16) |
            (static_cast<DWORD>(b[3]) << 24);
    return true;
}

bool CQvRegValue::GetString(Types::CWideBuffer& text) const
{
    if (m_type != REG_SZ) return false;
    std::u16string decoded;
    const unsigned char* const b = m_data.GetData();
    // The test on i + 1 keeps to whole characters: 5 bytes give the ones at 0 and 2, and byte 4 is
    // dropped. The text ends at the first null character.
    for (DWORD i = 0; i + 1 < m_data.GetSize(); i += 2) {
        const char16_t c = static_cast<char16_t>(b[i] | (b[i + 1] << 8));
        if (c == 0) break;
        decoded.push_back(c);
    }
    return text.Assign(decoded.c_str());
}

bool CQvRegValue::Save(DWORD type, const Types::CByteBuffer& bytes)
{
    if (m_key == nullptr || !m_key->IsOpen()) return false;
    const LSTATUS result = RegSetValueExW(m_key->GetHandle(), NameOrNull(), 0, type, bytes.GetData(), bytes.GetSize());
    if (result != ERROR_SUCCESS) {
        SetError(static_cast<DWORD>(result));
        ORV_VCLOG(Logging::kLogError, kFile, "RegSetValueEx failed with error ", static_cast<DWORD>(result));
        return false;
    }
    // The registry already holds the new value here; only this object's copy is still to follow.
    if (!m_data.Allocate(bytes.GetSize())) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        ORV_VCLOG(Logging::kLogError, kFile, "Allocation of ", bytes.GetSize(), " bytes failed");
        return false;
    }
    std::copy(bytes.GetData(), bytes.GetData() + bytes.GetSize(), m_data.GetData());
    m_type = type;
    return true;
}

bool CQvRegValue::SaveDWORD(DWORD value)
{
    Types::CByteBuffer bytes;
    if (!bytes.Allocate(4)) return false;
    // The reverse of GetDWORD: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i) bytes.GetData()[i] = static_cast<unsigned char>(value >> (8 * i));
    return Save(REG_DWORD, bytes);
}

bool CQvRegValue::SaveString(const char16_t* text)
{
    // A string can be saved only under a name, so the key's default value is refused here.
    if (text == nullptr || m_name.GetLength() == 0) return false;
    const Types::CWideBuffer source(text);
    // The terminator is stored too: "AB" is 3 characters and 6 bytes, 41 00 42 00 00 00.
    const DWORD chars = source.GetLength() + 1;
    Types::CByteBuffer bytes;
    if (!bytes.Allocate(chars * 2)) return false;
    for (DWORD i = 0; i < chars; ++i) {
        const char16_t c = source.GetString()[i];
        bytes.GetData()[2 * i] = static_cast<unsigned char>(c & 0xFF);
        bytes.GetData()[2 * i + 1] = static_cast<unsigned char>(c >> 8);
    }
    return Save(REG_SZ, bytes);
}

void CQvRegValue::Clear()
{
    m_data.Free();
    m_name.Clear();
    m_type = REG_NONE;
    // Without the key, saving fails until the next Load.
    m_key = nullptr;
}

}  // namespace Orvalis::System
