/*
 * Keeps printer records as registry values under one key, where the values of one printer share a
 * numeric suffix, and walks, updates and prunes them. The methods share one key handle, which
 * OpenKey opens on demand and opens again when a caller needs more rights than it has. Load does
 * not open the key itself, so a walk needs Initialize first; it then scans from the shared
 * position for a name value and finds the class, driver, port and stamp through the same suffix.
 * To replace the stored list, save the new records first and then pass their IDs to
 * DeleteStalePrinters.
 */
#include "printers/PrinterSettingIter.h"

#include <string>

#include "foundation/services/AppServices.h"
#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"
#include "foundation/registry/QvRegValue.h"
#include "platform/System.h"

namespace {

constexpr REGSAM kReadAccess = KEY_READ;
constexpr REGSAM kWriteAccess = KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
// Length shared by the prefixes below; cutting a suffix with Mid depends on it, so a new prefix
// must also have six characters.
constexpr int kPrefixLength = 6;

constexpr const char16_t* kNamePrefix = u"PName_";
constexpr const char16_t* kTypePrefix = u"PType_";
constexpr const char16_t* kPortPrefix = u"PPort_";
constexpr const char16_t* kUsedPrefix = u"PUsed_";

bool HasPrefix(const CString& name, const char16_t* prefix)
{
    return name.View().starts_with(std::u16string_view(prefix));
}

CString ValueName(const char16_t* prefix, DWORD printerId)
{
    CString name;
    name.Format("%s%i", prefix, static_cast<int>(printerId));
    return name;
}

// The digits after the prefix up to the first other character; none gives 0. A number beyond the ID
// range reads as 0x7FFFFFFF, which no printer may keep, so the list gives that printer a new ID.
int ParsePrinterId(const CString& suffix)
{
    // The early return keeps the value small enough that the next multiplication by ten cannot
    // overflow 64 bits. "12x" gives 12, and "2147483648" gives 2147483647.
    ULONGLONG value = 0;
    for (char16_t ch : suffix.View()) {
        if (ch < u'0' || ch > u'9') break;
        value = value * 10 + static_cast<ULONGLONG>(ch - u'0');
        if (value > 0x7FFFFFFFull) return 0x7FFFFFFF;
    }
    return static_cast<int>(value);
}

// A stored text ends in ",1" or ",0" when it carries the enabled state.
bool HasEnabledSuffix(const CString& text, int minimumLength)
{
    // The minimum must be at least 2, or the index goes below zero. With 3, "A,1" has a suffix,
    // while ",1" is taken as a plain name.
    const int length = text.GetLength();
    return length >= minimumLength && text[length - 2] == u',';
}

}  // namespace

CPrinterSettingIter::CPrinterSettingIter(bool userHivePreferred) : m_bUserHivePreferred(userHivePreferred)
{
    QV_TRACE(4, "CPrinterSettingIter::CPrinterSettingIter", "Initializing printer setting iterator ...");
}

bool CPrinterSettingIter::Initialize()
{
    return IsValid() || OpenKey(false);
}

bool CPrinterSettingIter::OpenKey(bool forWriting)
{
    const REGSAM wanted = forWriting ? kWriteAccess : kReadAccess;
    // A handle opened for reading lacks the set-value right, so the first write request falls
    // through and opens the key again with the wider rights.
    if (m_Key.IsOpen() && (m_Key.GetAccess() & wanted) == wanted) return true;

    bool opened = false;
    if (!m_bUserHivePreferred) {
        // The order decides the hive: the first attempt that grants the wanted rights wins, and
        // the later ones are not tried.
        opened = m_Key.Open(FALSE, wanted, HKEY_LOCAL_MACHINE, kPrinterListKeyPath) ||
                 m_Key.Open(TRUE, wanted, HKEY_CURRENT_USER, kPrinterListKeyPath) ||
                 m_Key.Open(TRUE, wanted, HKEY_LOCAL_MACHINE, kPrinterListKeyPath);
    } else {
        opened = m_Key.Open(TRUE, wanted, HKEY_CURRENT_USER, kPrinterListKeyPath) ||
                 m_Key.Open(FALSE, wanted, HKEY_LOCAL_MACHINE, kPrinterListKeyPath);
    }
    if (!opened) return false;

    CQvRegValue mask(m_Key, u"PrintersMask");
    // When the value is missing the member keeps what it had, which is 0 on a new object, so names
    // without a suffix then load as disabled.
    if (mask.Load()) m_nPrinterMask = mask.GetDWORD();
    return true;
}

bool CPrinterSettingIter::Load(CPrinterInfo* info)
{
    if (info == nullptr || !IsValid()) return false;
    // Mask bits are counted from the start of a walk, so the counter must restart together with
    // the position.
    if (m_nIndex == 0) m_nMaskCounter = 0;

    for (;; ++m_nIndex) {
        CQvRegValue value(m_Key, nullptr);
        // Running out of values is the normal end of the walk, and the record has not been touched
        // at that point.
        if (!value.EnumValue(m_nIndex)) return false;
        const CString name = value.GetName();
        if (name.IsEmpty() || value.GetSize() == 0 || value.GetType() != REG_SZ || !HasPrefix(name, kNamePrefix))
            continue;

        const CString text = value.GetString();
        if (HasEnabledSuffix(text, 3)) {
            info->m_bEnabled = text[text.GetLength() - 1] == u'1' ? 1 : 0;
            // Only the last two characters are cut, so a name may contain commas itself: "Lab,2,1"
            // loads as "Lab,2", enabled.
            info->m_strName = text.Left(text.GetLength() - 2);
        } else {
            info->m_strName = text;
            // With mask 5 (binary 101) the first and third names are enabled and the second is
            // not. The modulo keeps the shift below 32, so the 33rd name uses bit 0 again.
            info->m_bEnabled = ((m_nPrinterMask >> (static_cast<unsigned>(m_nMaskCounter) % 32)) & 1) != 0 ? 1 : 0;
        }
        // Names with their own suffix count too, so a mask bit stands for the position among all
        // accepted name values.
        ++m_nMaskCounter;

        // The companion values are looked up by the raw suffix, not by the parsed number:
        // "PName_012" yields ID 12 but reads "PType_012".
        const CString suffix = name.Mid(kPrefixLength);
        info->m_nPrinterID = ParsePrinterId(suffix);

        CQvRegValue type(m_Key, CString(kTypePrefix) + suffix);
        const LPCWSTR typeText = type.Load() && type.GetType() == REG_SZ ? type.GetString() : nullptr;
        if (typeText != nullptr && *typeText != 0) {
            const CString classAndDriver = typeText;
            // The first comma splits the text, so "A,B,C" gives class "A" and driver "B,C"; a
            // class containing a comma would not survive a save and load.
            const int comma = classAndDriver.Find(u',');
            info->m_strClass = comma >= 0 ? classAndDriver.Left(comma) : classAndDriver;
            info->m_strDriver = comma >= 0 ? classAndDriver.Mid(comma + 1) : CString();
        } else {
            // Cleared because the caller may reuse one record for the whole walk, and the previous
            // printer's values would otherwise remain.
            info->m_strClass.Empty();
            info->m_strDriver.Empty();
        }

        CQvRegValue port(m_Key, CString(kPortPrefix) + suffix);
        info->m_strPort = port.Load() ? port.GetString() : nullptr;

        CQvRegValue used(m_Key, CString(kUsedPrefix) + suffix);
        info->m_dwLastUsed = used.Load() && used.GetType() == REG_DWORD ? used.GetDWORD() : 0;
        return true;
    }
}

DWORD CPrinterSettingIter::GetRevision()
{
    if (!OpenKey(false)) return 0;
    CQvRegValue revision(m_Key, u"PrinterRevision");
    // A stored revision of 0 and a missing one look the same to the caller.
    if (!revision.Load() || revision.GetType() != REG_DWORD) return 0;
    return revision.GetDWORD();
}

BOOL CPrinterSettingIter::SetRevision(DWORD revision)
{
    if (!OpenKey(true)) return FALSE;
    return CQvRegValue(m_Key, u"PrinterRevision").SaveDWORD(revision);
}

BOOL CPrinterSettingIter::SavePrinters(const CPrinterInfoPtrList& printers)
{
    if (printers.IsEmpty()) return TRUE;
    if (!OpenKey(true)) return FALSE;
    for (POSITION pos = printers.GetHeadPosition(); pos != nullptr;) {
        const CPrinterInfo* info = printers.GetNext(pos);
        if (info == nullptr || info->m_bVirtual) continue;
        if (!SavePrinter(info)) return FALSE;
    }
    return TRUE;
}

BOOL CPrinterSettingIter::SavePrinter(const CPrinterInfo* info)
{
    if (info == nullptr || !OpenKey(true)) return FALSE;
    const DWORD id = static_cast<DWORD>(info->m_nPrinterID);

    CString text;
    // The suffix is written even for enabled printers, which makes the saved state independent of
    // the mask and of the value order.
    text.Format("%s,%i", info->m_strName, info->m_bEnabled != 0 ? 1 : 0);
    if (!CQvRegValue(m_Key, ValueName(kNamePrefix, id)).SaveString(text)) return FALSE;
    text.Format("%s,%s", info->m_strClass, info->m_strDriver);
    // The name is already stored when this write fails, so a failed save can leave a new name
    // beside the old class and driver.
    if (!CQvRegValue(m_Key, ValueName(kTypePrefix, id)).SaveString(text)) return FALSE;

    if (m_bCachePrinterIDs) {
        // When the printer was last seen; a failed stamp costs nothing but the stamp.
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        // The high half of a file time advances about every seven minutes (2^32 units of 100 ns),
        // which is the precision of this stamp.
        static_cast<void>(CQvRegValue(m_Key, ValueName(kUsedPrefix, id)).SaveDWORD(now.dwHighDateTime));
    }
    return TRUE;
}

BOOL CPrinterSettingIter::LoadStoredSettings(CPrinterInfo* info)
{
    if (info == nullptr || !OpenKey(true)) return FALSE;
    const DWORD id = static_cast<DWORD>(info->m_nPrinterID);
    bool found = false;

    CQvRegValue name(m_Key, ValueName(kNamePrefix, id));
    if (name.Load() && name.GetType() == REG_SZ) {
        const CString text = name.GetString();
        // A name without a suffix still counts as found but leaves the enabled state alone; the
        // mask is not consulted here.
        if (HasEnabledSuffix(text, 3)) info->m_bEnabled = text[text.GetLength() - 1] == u'1' ? 1 : 0;
        found = true;
    }
    CQvRegValue type(m_Key, ValueName(kTypePrefix, id));
    if (type.Load() && type.GetType() == REG_SZ) {
        const CString text = type.GetString();
        const int comma = text.Find(u',');
        info->m_strClass = comma >= 0 ? text.Left(comma) : text;
        if (info->m_strDriver.IsEmpty()) info->m_strDriver = comma >= 0 ? text.Mid(comma + 1) : CString();
        found = true;
    }
    return found ? TRUE : FALSE;
}

BOOL CPrinterSettingIter::DeleteStoredPrinter(DWORD printerId)
{
    if (!OpenKey(true)) return FALSE;
    // Both deletions run before the results are combined, so a missing name value does not keep
    // the type value from being removed.
    const BOOL nameDeleted = m_Key.DeleteValue(ValueName(kNamePrefix, printerId));
    const BOOL typeDeleted = m_Key.DeleteValue(ValueName(kTypePrefix, printerId));
    static_cast<void>(m_Key.DeleteValue(ValueName(kPortPrefix, printerId)));
    static_cast<void>(m_Key.DeleteValue(ValueName(kUsedPrefix, printerId)));
    static_cast<void>(m_Key.DeleteValue(ValueName(u"PCaps_", printerId)));
    return nameDeleted && typeDeleted ? TRUE : FALSE;
}

bool CPrinterSettingIter::IsPrinterValue(const CString& name, DWORD type)
{
    // Prefix and type must both match, so a REG_DWORD called "PName_3" is not treated as a printer
    // value and stays.
    if (type == REG_SZ) return HasPrefix(name, kNamePrefix) || HasPrefix(name, kTypePrefix) || HasPrefix(name, kPortPrefix);
    return type == REG_DWORD && HasPrefix(name, kUsedPrefix);
}

// Names are gathered before anything is deleted, because deleting during an enumeration shifts the
// indexes and would skip values. The key must already be open.
bool CPrinterSettingIter::CollectPrinterValueNames(CStringList& names)
{
    for (DWORD index = 0;; ++index) {
        CQvRegValue value(m_Key, nullptr);
        if (!value.EnumValue(index)) return true;
        const CString name = value.GetName();
        if (IsPrinterValue(name, value.GetType())) names.AddTail(name);
    }
}

void CPrinterSettingIter::ResetAllPrinters()
{
    if (m_bCachePrinterIDs) {
        QV_TRACE(4, "CPrinterSettingIter::ResetAllPrinters",
                 "CachePrinterIDs active - skipping deletion of old printer ID list ");
        return;
    }
    if (!OpenKey(true)) return;
    CStringList names;
    CollectPrinterValueNames(names);
    for (POSITION pos = names.GetHeadPosition(); pos != nullptr;) m_Key.DeleteValue(names.GetNext(pos));
    m_nIndex = 0;
}

BOOL CPrinterSettingIter::DeleteStalePrinters(const std::set<int>& keptIds)
{
    if (m_bCachePrinterIDs) {
        QV_TRACE(4, "CPrinterSettingIter::DeleteStalePrinters",
                 "CachePrinterIDs active - skipping deletion of old printer ID list ");
        return TRUE;
    }
    if (!OpenKey(true)) return FALSE;

    // A value belongs to a kept printer only under the exact name the save writes ("PName_12"), so
    // a stray "PName_012" or "PName_12x", which a later walk would load as printer 12 again, goes.
    std::set<std::u16string> keptSuffixes;
    // An empty prefix yields just the digits, so ID 12 becomes "12", ready for an exact comparison
    // with the text after a stored prefix. An empty set of IDs keeps nothing.
    for (int id : keptIds) keptSuffixes.insert(ValueName(u"", static_cast<DWORD>(id)).Str());

    CStringList names;
    CollectPrinterValueNames(names);
    BOOL result = TRUE;
    for (POSITION pos = names.GetHeadPosition(); pos != nullptr;) {
        const CString& name = names.GetNext(pos);
        if (keptSuffixes.count(name.Mid(kPrefixLength).Str()) != 0) continue;
        // One failed deletion does not stop the rest; it only turns the result to FALSE.
        if (!m_Key.DeleteValue(name)) result = FALSE;
    }
    // Deletions move the remaining values to other indexes, so an old position would be
    // meaningless and the next walk starts over.
    m_nIndex = 0;
    return result;
}

BOOL CPrinterSettingIter::GetPrinterCaps(DWORD printerId, CString& caps)
{
    if (!OpenKey(true)) return FALSE;
    CQvRegValue value(m_Key, ValueName(u"PCaps_", printerId));
    // On failure the caller's string is left as it was.
    if (!value.Load() || value.GetType() != REG_SZ) return FALSE;
    caps = value.GetString();
    return TRUE;
}

BOOL CPrinterSettingIter::SetPrinterCaps(DWORD printerId, LPCWSTR caps)
{
    if (!OpenKey(true)) return FALSE;
    return CQvRegValue(m_Key, ValueName(u"PCaps_", printerId)).SaveString(caps);
}
