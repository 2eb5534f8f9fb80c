/*
 * Keeps tokens and their time stamps as registry values, in a user's hive or under
 * HKEY_LOCAL_MACHINE. Loads look in the user's hive first and then in the machine key, and Store
 * chooses its target by the same preference, so a stored value is the one the next load finds.
 * Strings and numbers are turned into little-endian bytes on the way in and decoded and
 * size-checked on the way out. Failed reads appear as an empty optional and failed writes as
 * false.
 */
#include "printjobs/cloud/RegistryTokenCache.h"

#include <cstring>
#include <stdexcept>

#include "foundation/common/LittleEndian.h"

namespace {

// Closes a key on every way out.
class KeyHolder {
public:
    ~KeyHolder()
    {
        if (m_key != nullptr) RegCloseKey(m_key);
    }
    HKEY m_key = nullptr;
};

// UTF-16 little-endian with the terminator included, since the size given for a REG_SZ value must
// count it: "AB" becomes 41 00 42 00 00 00, six bytes.
std::vector<BYTE> TextBytes(const std::u16string& text)
{
    std::vector<BYTE> bytes;
    bytes.reserve((text.size() + 1) * 2);
    Orvalis::System::Types::CLittleEndianWriter writer(bytes);
    for (char16_t c : text) writer.AppendU16(c);
    writer.AppendU16(0);
    return bytes;
}

// Takes the low bytes of the little-endian form, so size may be at most 8. The value 600000
// (0x927C0) with size 4 gives C0 27 09 00.
std::vector<BYTE> NumberBytes(std::uint64_t value, unsigned size)
{
    BYTE all[8];
    Orvalis::System::Types::StoreLe64(all, value);
    return std::vector<BYTE>(all, all + size);
}

}  // namespace

// With a SID, the user's hive is addressed through HKEY_USERS, which lets a process running under
// another account reach it; HKEY_CURRENT_USER would mean the process's own user.
RegistryTokenCache::RegistryTokenCache(std::optional<std::u16string> userSid)
    : m_keyPath(kTokenKeyPath), m_root(HKEY_CURRENT_USER)
{
    if (userSid) {
        m_root = HKEY_USERS;
        m_keyPath = *userSid + u"\\" + kTokenKeyPath;
        userSid->clear();
    }
}

// The flags restrict the accepted type, so a value of another type is reported like a missing one,
// as is any other error except a too small buffer.
std::optional<std::vector<BYTE>> RegistryTokenCache::Query(HKEY root, const std::u16string& path,
                                                           const std::u16string& name, DWORD flags)
{
    // Eight bytes hold a DWORD or QWORD at the first attempt; longer strings take another round
    // with the size the registry reported. The loop also covers a value that grows between two
    // calls.
    std::vector<BYTE> buffer(8);
    for (;;) {
        DWORD size = static_cast<DWORD>(buffer.size());
        const LSTATUS status =
            RegGetValueW(root, path.c_str(), name.c_str(), flags, nullptr, buffer.data(), &size);
        if (status == ERROR_SUCCESS) {
            buffer.resize(size);
            return buffer;
        }
        if (status != ERROR_MORE_DATA) return std::nullopt;
        // If the reported size is no larger than the buffer, another round could not succeed, so
        // this throws and does not loop forever.
        if (size <= buffer.size()) throw std::runtime_error("could not allocate memory for registry read");
        buffer.resize(size);
    }
}

std::optional<std::vector<BYTE>> RegistryTokenCache::QueryOwnThenMachine(const std::u16string& name, DWORD flags)
{
    // Any value in the user's hive wins, even an empty string; the machine key is asked only when
    // the first query finds nothing.
    if (auto bytes = Query(m_root, m_keyPath, name, flags)) return bytes;
    return Query(HKEY_LOCAL_MACHINE, kTokenKeyPath, name, flags);
}

std::optional<std::u16string> RegistryTokenCache::TextOf(const std::optional<std::vector<BYTE>>& bytes)
{
    if (!bytes) return std::nullopt;
    std::u16string text;
    // Reads whole 16-bit units up to the first null; a single byte left over at the end is
    // ignored.
    for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
        const char16_t c = static_cast<char16_t>(Orvalis::System::Types::LoadLe16(bytes->data() + i));
        if (c == 0) break;
        text.push_back(c);
    }
    return text;
}

std::optional<std::uint64_t> RegistryTokenCache::QWordOf(const std::optional<std::vector<BYTE>>& bytes)
{
    // Any size other than 8 is treated as no value. The loop puts byte 0 lowest, so 01 02 followed
    // by six zero bytes gives 0x0201, which is 513.
    if (!bytes || bytes->size() != 8) return std::nullopt;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>((*bytes)[i]) << (8 * i);
    return value;
}

std::optional<std::u16string> RegistryTokenCache::LoadAccessToken()
{
    return TextOf(QueryOwnThenMachine(u"AccessToken", RRF_RT_REG_SZ));
}

std::optional<std::u16string> RegistryTokenCache::LoadRefreshToken()
{
    return TextOf(QueryOwnThenMachine(u"RefreshToken", RRF_RT_REG_SZ));
}

std::optional<std::uint64_t> RegistryTokenCache::LoadExpiresOn()
{
    return QWordOf(QueryOwnThenMachine(u"ExpiresOn", RRF_RT_REG_QWORD));
}

std::optional<std::uint64_t> RegistryTokenCache::LoadAcquiredOn()
{
    return QWordOf(QueryOwnThenMachine(u"AcquiredOn", RRF_RT_REG_QWORD));
}

bool RegistryTokenCache::Write(HKEY root, const std::u16string& path, const std::u16string& name, DWORD type,
                               const BYTE* data, DWORD size)
{
    KeyHolder key;
    // The key is created only if it cannot be opened. It may open and still refuse the value; that
    // also returns false, which lets Store move on to the user's hive.
    if (RegOpenKeyW(root, path.c_str(), &key.m_key) != ERROR_SUCCESS &&
        RegCreateKeyW(root, path.c_str(), &key.m_key) != ERROR_SUCCESS) {
        return false;
    }
    return RegSetValueExW(key.m_key, name.c_str(), 0, type, data, size) == ERROR_SUCCESS;
}

// The target has to match the load order. Writing to the machine key while the user's hive still
// held the value would make later loads return the old one. The flags must name the same type as
// the type argument, because the first query uses them to find an existing value.
bool RegistryTokenCache::Store(const std::u16string& name, DWORD flags, DWORD type, const BYTE* data, DWORD size)
{
    // A user who keeps the value in the own hive keeps it there; otherwise the machine's key is the
    // shared place, with the own hive as the fall-back for accounts that may not write HKLM.
    if (Query(m_root, m_keyPath, name, flags)) return Write(m_root, m_keyPath, name, type, data, size);
    if (Write(HKEY_LOCAL_MACHINE, kTokenKeyPath, name, type, data, size)) return true;
    return Write(m_root, m_keyPath, name, type, data, size);
}

bool RegistryTokenCache::StoreAccessToken(const std::u16string& token) { return WriteString(u"AccessToken", token); }

bool RegistryTokenCache::StoreRefreshToken(const std::u16string& token)
{
    return WriteString(u"RefreshToken", token);
}

bool RegistryTokenCache::StoreExpiresOn(std::uint64_t fileTime) { return WriteQWord(u"ExpiresOn", fileTime); }

bool RegistryTokenCache::StoreAcquiredOn(std::uint64_t fileTime) { return WriteQWord(u"AcquiredOn", fileTime); }

bool RegistryTokenCache::WriteDWord(const std::u16string& name, DWORD value)
{
    const auto bytes = NumberBytes(value, 4);
    return Store(name, RRF_RT_REG_DWORD, REG_DWORD, bytes.data(), 4);
}

bool RegistryTokenCache::WriteQWord(const std::u16string& name, std::uint64_t value)
{
    const auto bytes = NumberBytes(value, 8);
    return Store(name, RRF_RT_REG_QWORD, REG_QWORD, bytes.data(), 8);
}

bool RegistryTokenCache::WriteString(const std::u16string& name, const std::u16string& value)
{
    const auto bytes = TextBytes(value);
    return Store(name, RRF_RT_REG_SZ, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
}

// Reads only the given root and path, without the machine fall-back that the Load methods have.
std::optional<DWORD> RegistryTokenCache::ReadDWord(HKEY root, const std::u16string& path, const std::u16string& name)
{
    const auto bytes = Query(root, path, name, RRF_RT_REG_DWORD);
    if (!bytes || bytes->size() != 4) return std::nullopt;
    return Orvalis::System::Types::LoadLe32(bytes->data());
}

std::optional<std::uint64_t> RegistryTokenCache::ReadQWord(HKEY root, const std::u16string& path,
                                                           const std::u16string& name)
{
    return QWordOf(Query(root, path, name, RRF_RT_REG_QWORD));
}

std::optional<std::u16string> RegistryTokenCache::ReadString(HKEY root, const std::u16string& path,
                                                             const std::u16string& name)
{
    return TextOf(Query(root, path, name, RRF_RT_REG_SZ));
}
