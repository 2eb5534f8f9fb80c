/*
 * Keeps one open handle to the client key under HKLM or HKCU and reads and writes its values as
 * numbers or text. Initialize has to run first: it picks the root, creates absent keys and opens
 * m_key, read-write if possible and otherwise read-only. The value methods check IsOpen and,
 * without a key, return FALSE, 0 or the caller's default instead of touching the registry. Reading
 * can also write, because GetProfileInt turns a number stored as text into a DWORD.
 */
#include "foundation/registry/MyReg.h"

#include <array>
#include <limits>

#include "foundation/services/AppServices.h"
#include "foundation/log/DebugLog.h"
#include "platform/MessageBox.h"

namespace {

// KEY_SET_VALUE is the right needed for deleting values as well as writing them, so DeleteValue
// works on the same handle.
constexpr REGSAM kReadWrite = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;

bool IsBlank(char16_t ch)
{
    return ch == u' ' || ch == u'\t' || ch == u'\n' || ch == u'\v' || ch == u'\f' || ch == u'\r';
}

// Decimal number as the C runtime reads one: leading blanks and a sign allowed, conversion stops at the
// first non-digit (no digits: 0), out-of-range values clamp to the 32-bit signed range.
LONG ParseDecimal(const char16_t* text)
{
    while (IsBlank(*text)) ++text;
    bool negative = false;
    if (*text == u'+' || *text == u'-') negative = *text++ == u'-';
    constexpr long long kMax = std::numeric_limits<LONG>::max();
    constexpr long long kMin = std::numeric_limits<LONG>::min();
    long long value = 0;
    for (; *text >= u'0' && *text <= u'9'; ++text) {
        value = value * 10 + (*text - u'0');
        // Stops before a long run of digits can overflow the 64-bit value. The bound is one above
        // kMax because kMin is one further from zero: "-2147483648" passes whole, while
        // "2147483648" is clamped to 2147483647 below.
        if (value > kMax + 1) break;
    }
    if (negative) value = -value;
    if (value > kMax) return static_cast<LONG>(kMax);
    if (value < kMin) return static_cast<LONG>(kMin);
    return static_cast<LONG>(value);
}

}  // namespace

CMyRegistry::~CMyRegistry()
{
    m_key.Close();
}

// An unknown selector sets m_bErr and leaves m_hRoot as it was.
BOOL CMyRegistry::SetRoot(int rootSelector)
{
    // The root is always a predefined key, which is never closed.
    switch (rootSelector) {
    case QV_REGROOT_HKLM:
        m_hRoot = HKEY_LOCAL_MACHINE;
        return TRUE;
    case QV_REGROOT_HKCU:
        m_hRoot = HKEY_CURRENT_USER;
        return TRUE;
    default:
        m_bErr = 1;
        return FALSE;
    }
}

// The handle is local and the result is dropped, so m_key is unaffected. Initialize learns whether
// the key is usable from its own open of the client key afterwards.
void CMyRegistry::CreateKey(LPCWSTR subKey, BOOL create)
{
    QV_TRACE(4, "CMyRegistry::CreateKey", "CMyRegistry::CreateKey");
    if (subKey == nullptr) return;
    CRegKey key;
    if (create)
        key.Create(m_hRoot, subKey, nullptr, REG_OPTION_NON_VOLATILE, kReadWrite);
    else
        key.Open(m_hRoot, subKey, kReadWrite);
}

LSTATUS CMyRegistry::Initialize(int rootSelector)
{
    if (!SetRoot(rootSelector)) return 0;

    CRegKey probe;
    if (probe.Open(m_hRoot, QV_REG_VENDOR_KEY, kReadWrite) != ERROR_SUCCESS) {
        QV_TRACE(4, "CMyRegistry::Initialize", "key does not exist");
        CreateKey(QV_REG_VENDOR_KEY, TRUE);
        CreateKey(QV_REG_CLIENT_KEY, TRUE);
    } else {
        probe.Close();
        CreateKey(QV_REG_VENDOR_KEY, FALSE);
        if (probe.Open(m_hRoot, QV_REG_CLIENT_KEY, kReadWrite) == ERROR_SUCCESS)
            probe.Close();
        else
            CreateKey(QV_REG_CLIENT_KEY, TRUE);
    }

    // Dropping the earlier handle first means that after a failed reopen IsOpen gives FALSE, not a
    // key under the previous root.
    m_key.Close();
    if (m_key.Open(m_hRoot, QV_REG_CLIENT_KEY, kReadWrite) == ERROR_SUCCESS) {
        m_bWritable = 1;
        return ERROR_SUCCESS;
    }
    // An account without write rights can still read its settings this way; later writes through
    // m_key then fail and report FALSE.
    LSTATUS result = m_key.Open(m_hRoot, QV_REG_CLIENT_KEY, KEY_READ);
    if (result == ERROR_SUCCESS) {
        m_bWritable = 0;
        return ERROR_SUCCESS;
    }
    m_bWritable = 0;
    m_bErr = 1;
    return result;
}

BOOL CMyRegistry::IsOpen() const
{
    return m_key.m_hKey != nullptr ? TRUE : FALSE;
}

BOOL CMyRegistry::ValueExists(LPCWSTR name)
{
    if (!IsOpen()) return FALSE;
    DWORD size = 0;
    LSTATUS result = m_key.QueryValue(name, nullptr, nullptr, &size);
    // Only the size is asked for, and ERROR_MORE_DATA also proves that the value is there.
    return (result == ERROR_SUCCESS || result == ERROR_MORE_DATA) ? TRUE : FALSE;
}

DWORD CMyRegistry::GetProfileInt(LPCWSTR name, DWORD defaultValue)
{
    if (!IsOpen()) return defaultValue;

    DWORD value = 0;
    DWORD type = REG_NONE;
    DWORD size = sizeof value;
    LSTATUS result = m_key.QueryValue(name, &type, &value, &size);
    // A text longer than four bytes reports ERROR_MORE_DATA here but still delivers its type,
    // which is what the next tests need.
    if (result != ERROR_SUCCESS && result != ERROR_MORE_DATA) return defaultValue;
    // A REG_DWORD of another length would fill the variable only partly or not at all, so it
    // counts as unusable.
    if (type == REG_DWORD) return (result == ERROR_SUCCESS && size == sizeof value) ? value : defaultValue;
    if (type != REG_SZ) return defaultValue;

    // A number stored as text: at most 19 digits and signs with the terminator.
    std::array<char16_t, 21> text{};
    // Two bytes fewer than the array holds, so its last unit stays zero and ParseDecimal stops
    // inside it. A longer text fails the query and gives the default.
    size = 40;
    result = m_key.QueryValue(name, &type, text.data(), &size);
    if (result != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return defaultValue;
    if (size != 0) {
        if (size % 2 != 0 || text[size / 2 - 1] != u'\0') return defaultValue;
    }

    // The DWORD replaces the text in one write, so a failed write leaves the text as it was.
    DWORD number = static_cast<DWORD>(ParseDecimal(text.data()));
    // The result is the default when this write fails, even though the text was parsed. A text of
    // "-1" is stored and returned as 4294967295.
    if (m_key.SetDWORDValue(name, number) != ERROR_SUCCESS) return defaultValue;
    return number;
}

BOOL CMyRegistry::WriteProfileInt(LPCWSTR name, DWORD value)
{
    if (!IsOpen()) return FALSE;
    if (m_key.SetDWORDValue(name, value) == ERROR_SUCCESS) return TRUE;
    // One more try. The old value stays until a write succeeds: deleting it first would lose it
    // whenever the second write fails too.
    return m_key.SetDWORDValue(name, value) == ERROR_SUCCESS ? TRUE : FALSE;
}

// Returns a count of UTF-16 units including the terminator: "abc" gives 4. A result above
// bufferChars means the buffer was too small, and a null buffer just asks for the size of a text.
int CMyRegistry::GetProfileString(LPCWSTR name, LPCWSTR defaultText, LPWSTR buffer, int bufferChars)
{
    if (bufferChars < 0) bufferChars = 0;
    if (buffer != nullptr && bufferChars > 0) buffer[0] = u'\0';
    if (name == nullptr) {
        QVMessageBox(u"Error: Enum not handled in GetProfileString!", nullptr, MB_OK, 0, 1);
        return 0;
    }
    if (!IsOpen()) return 0;

    // Cuts the default to fit and terminates it: "abc" in a buffer of 3 leaves "ab" and returns 3.
    auto copyDefault = [&]() -> int {
        if (buffer == nullptr || bufferChars == 0) return 0;
        const char16_t* source = defaultText != nullptr ? defaultText : u"";
        int copied = 0;
        while (copied < bufferChars - 1 && source[copied] != u'\0') {
            buffer[copied] = source[copied];
            ++copied;
        }
        buffer[copied] = u'\0';
        return copied + 1;
    };
    auto neededChars = [&]() -> int {
        DWORD size = 0;
        m_key.QueryValue(name, nullptr, nullptr, &size);
        return static_cast<int>(size / sizeof(char16_t));
    };

    DWORD type = REG_NONE;
    DWORD size = buffer != nullptr ? static_cast<DWORD>(bufferChars) * sizeof(char16_t) : 0;
    LSTATUS result = m_key.QueryValue(name, &type, buffer, &size);
    if (result == ERROR_MORE_DATA) return neededChars();
    if (result == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
        if (buffer == nullptr) return static_cast<int>(size / sizeof(char16_t));
        if (size == 0) {
            if (bufferChars > 0) buffer[0] = u'\0';
            return 0;
        }
        // A text without its terminator is not returned; it falls through, fails the REG_MULTI_SZ
        // test below and ends as the default.
        if (size % 2 == 0 && buffer[size / 2 - 1] == u'\0') return static_cast<int>(size / sizeof(char16_t));
    } else if (result != ERROR_SUCCESS && result != ERROR_INVALID_DATA) {
        return copyDefault();
    }

    // Not a terminated text: only a well-formed multi-string is taken.
    if (buffer == nullptr || bufferChars < 2) return copyDefault();
    // The first query overwrote size with the length of the data, so the full capacity must be set
    // again.
    size = static_cast<DWORD>(bufferChars) * sizeof(char16_t);
    result = m_key.QueryValue(name, &type, buffer, &size);
    if (result == ERROR_MORE_DATA) return neededChars();
    if (result == ERROR_SUCCESS && type == REG_MULTI_SZ && size >= 2 && size % 2 == 0) {
        DWORD chars = size / 2;
        // A list ends in two zero units, one for its last string and one for itself. "a" and "b"
        // take 5 units; a lone zero is an empty list and returns 1.
        if (buffer[chars - 1] == u'\0' && (size < 4 || buffer[chars - 2] == u'\0')) return static_cast<int>(chars);
    }
    return copyDefault();
}

// A null text deletes the value, and gives FALSE if there was none to delete.
BOOL CMyRegistry::WriteProfileString(LPCWSTR name, LPCWSTR text)
{
    if (!IsOpen()) return FALSE;
    if (text == nullptr) return m_key.DeleteValue(name) == ERROR_SUCCESS ? TRUE : FALSE;
    // The terminator is stored too, since GetProfileString rejects text without one: "abc" takes 8
    // bytes.
    DWORD bytes = static_cast<DWORD>((platform::WideLength(text) + 1) * sizeof(char16_t));
    return m_key.SetValue(name, REG_SZ, text, bytes) == ERROR_SUCCESS ? TRUE : FALSE;
}

BOOL CMyRegistry::DeleteValue(LPCWSTR name)
{
    if (!IsOpen()) return FALSE;
    return m_key.DeleteValue(name) == ERROR_SUCCESS ? TRUE : FALSE;
}
