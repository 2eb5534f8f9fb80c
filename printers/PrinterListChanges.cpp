// The printer list's handlers of its background parts' reports (each on the reporter's thread, under
// the list lock), the direct driver lookup they use, and how the list tells others of its changes.
#include <memory>
#include <new>

#include "foundation/services/AppServices.h"
#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"
#include "foundation/common/WinHandle.h"
#include "platform/Spooler.h"
#include "printers/ConfigChangedMessage.h"
#include "printers/PrinterList.h"
#include "printers/PrinterSettingIter.h"

namespace {

using CPrinterHolder = CWinHandle<HANDLE, &ClosePrinter>;

// The spooler's figure goes straight into an allocation, so an implausible one is stopped first.
// The limit itself is already refused: 999999 bytes pass, 1000000 do not.
constexpr DWORD kMaxInfoSize = 1000000;

// The size a level of GetPrinterW or GetPrinterDriverW needs; 0 after a failure that was traced.
template <typename Query>
DWORD NeededSize(Query query, const char* callError, const char* sizeError)
{
    DWORD needed = 0;
    // Failing with ERROR_INSUFFICIENT_BUFFER is the expected outcome of a call without a buffer
    // and means that the size was filled in. Any other error ends the lookup.
    if (!query(nullptr, 0, &needed) && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        QV_TRACE(1, "CPrinterList::GetPrinterDriverDirectly", callError, static_cast<int>(GetLastError()));
        return 0;
    }
    if (needed == 0 || needed >= kMaxInfoSize) {
        QV_TRACE(1, "CPrinterList::GetPrinterDriverDirectly", sizeError, static_cast<int>(needed));
        return 0;
    }
    return needed;
}

}  // namespace

// Stores the blob a fetch has delivered. The fetch ran apart from the list, so the printer may
// have been removed or renamed since the request. ID and name must therefore both still match,
// otherwise the blob is dropped and the record stays as it is.
void CPrinterList::UpdateCacheEntry(DWORD printerId, const CString& printerName, const CPrinterProperty& properties)
{
    QV_TRACE(4, "CPrinterList::UpdateCacheEntry", "Got update event for property cache (PrinterID=%d, PrinterName=%s)",
             static_cast<int>(printerId), printerName);
    CSingleLock lock(&m_csList, TRUE);
    CPrinterInfoHolder record;
    if (!m_PrinterMap.Lookup(static_cast<int>(printerId), record)) {
        QV_TRACE(1, "CPrinterList::UpdateCacheEntry", "Printer not found in list.");
        return;
    }
    // An ID freed by a removal can be given to another printer. The name check keeps the old
    // printer's blob from being filed under the new one.
    if (record->m_strName != printerName) {
        QV_TRACE(1, "CPrinterList::UpdateCacheEntry", "Printer is not the correct one.");
        return;
    }
    // The cache gets a copy of its own, since the properties belong to the caller. If memory runs
    // out the method leaves before touching the cache or the flag, so the two still agree.
    CPropertyBlobHolder copy(new (std::nothrow) CAdvMemFile());
    if (copy == nullptr) return;
    *copy = properties;
    m_PropertyCache.SetAt(static_cast<int>(printerId), copy);
    // Set only after the blob is in the cache, because CacheNewDefaultPrinter makes no request for
    // a record that carries this flag.
    record->m_bCached = 1;
    // The walk over the whole cache serves the trace alone, so it is skipped when that level is
    // off. Two blobs of 2048 and 1024 bytes are reported as Entries=2, Size=3.00 KB.
    if (CDebugLog::IsLevelEnabled(4)) {
        ULONGLONG total = 0;
        for (POSITION pos = m_PropertyCache.GetStartPosition(); pos != nullptr;) {
            int id = 0;
            CPropertyBlobHolder blob;
            m_PropertyCache.GetNextAssoc(pos, id, blob);
            total += blob->GetLength();
        }
        QV_TRACE(4, "CPrinterList::UpdateCacheEntry", "Wrote %u bytes to cache (Entries=%u, Size=%.2f KB).",
                 static_cast<unsigned>(copy->GetLength()), static_cast<unsigned>(m_PropertyCache.GetCount()),
                 static_cast<double>(total) / 1024.0);
    }
}

// Handles both a rename and a change of the printer's data under the same name. It brings the
// record up to date, drops the blob if a new one is to be fetched, and leaves the change to the
// configuration until the list lock has been released.
void CPrinterList::PrinterChanged(DWORD printerId, LPCWSTR printerName, LPCWSTR newName, DWORD rootCause)
{
    static_cast<void>(rootCause);
    QV_TRACE(4, "CPrinterList::PrinterChanged", "PrinterChanged (PrinterID=%d, PrinterName=%s, NewPrinterName=%s)",
             static_cast<int>(printerId), printerName != nullptr ? printerName : u"",
             newName != nullptr ? newName : u"");
    if (printerName == nullptr) return;
    bool followInConfiguration = false;
    {
        CSingleLock lock(&m_csList, TRUE);
        CPrinterInfoHolder record;
        if (!m_PrinterMap.Lookup(static_cast<int>(printerId), record)) {
            QV_TRACE(1, "CPrinterList::PrinterChanged", "Printer not found in list.");
            return;
        }
        if (record->m_strName != printerName) {
            QV_TRACE(1, "CPrinterList::PrinterChanged", "Printer is not the correct one.");
            return;
        }
        record->m_bCached = 0;
        // A null or empty new name means that the printer kept its name and only its data changed.
        const bool renamed = newName != nullptr && newName[0] != u'\0';
        if (renamed) {
            // The record takes the new name before the driver check and the store below, so
            // whatever is saved from it carries that name. The driver is looked up under the new
            // name too, as that is the one the spooler can open now.
            record->m_strName = newName;
            CheckForChangedDriver(newName, *record);
            // Compared with the old name, since the list's default still carries it. Only a rename
            // of the list's own default has to reach the configuration, which the flag remembers
            // until the lock is gone.
            if (m_strDefaultPrinter == printerName) {
                m_strDefaultPrinter = newName;
                followInConfiguration = true;
            }
            // The new name is stored at once, whatever the persistence setting says: the registry form
            // would otherwise keep a name the spooler no longer knows.
            const std::unique_ptr<CPrinterSettingIter> iter(CreateSettingIter());
            if (iter != nullptr) iter->SavePrinter(record.Get());
        } else {
            CheckForChangedDriver(printerName, *record);
        }
        if (m_Settings.CachingEnabled) {
            CString defaultName;
            GetDefaultPrinterName(defaultName);
            // The blob is renewed for enabled printers and for the default. After a rename both
            // the record and m_strDefaultPrinter hold the new name by now, so a renamed default is
            // still recognised. The old blob goes before the request, so GetPrinterProps asks the
            // driver instead of serving outdated properties in the meantime.
            if (record->m_bEnabled != 0 || record->m_strName == defaultName) {
                m_PropertyCache.RemoveKey(record->m_nPrinterID);
                if (!m_CacheController.RequestProperties(record.Get(), this))
                    QV_TRACE(1, "CPrinterList::PrinterChanged", "Requesting cache update failed!");
            }
        }
        // Without a rename nothing is announced here. If the driver differed,
        // CheckForChangedDriver has already raised the revision and told the windows.
        if (renamed) {
            UpdateRevision();
            NotifyRegisteredWindows();
        }
    }
    // The configuration lock comes before the list lock, so the configuration follows only now.
    if (followInConfiguration) FollowRenameInConfiguration(newName);
}

// Must be called without the list lock. It takes the configuration lock and then, through
// SetDefaultPrinterSettings, the list lock, and a caller already holding the list lock would turn
// that order round and risk a deadlock.
void CPrinterList::FollowRenameInConfiguration(const CString& newName)
{
    CFullConfiguration* config = m_Env.Config;
    if (config == nullptr || m_Env.ConfigLock == nullptr) return;
    CSingleLock configLock(m_Env.ConfigLock, TRUE);
    // When the configuration follows the Windows default, the selected name is not in use, so the
    // rename leaves it alone.
    if (config->m_nUseWDefault != 0) return;
    config->m_strSelectedPrinter = newName;
    // m_Settings keeps its own copy of the selection, which CacheNewDefaultPrinter reads. It is
    // updated along with the configuration so that the two do not drift apart.
    SetDefaultPrinterSettings(newName, false, config->m_nDefaultState != 0);
    // The file form is written unless the GUI target is the service one. Without a mode object the
    // configuration is saved as well.
    if (m_Env.Modes == nullptr || m_Env.Modes->GetGUITarget() != QV_CHANGE_FOR_SERVICE) config->Save();
}

// Enters one reported printer: it builds the record, gives it an ID, restores stored settings if
// asked, and then requests its properties. The caller holds the list lock. False means that memory
// or IDs ran out, and both callers then stop working through their report.
bool CPrinterList::AddReportedPrinter(const CString& entry, bool restoreStored, bool defaultGetsCached)
{
    // An entry is the printer name, optionally followed by a comma and the driver name.
    // "Office,DriverA" has its comma at index 6 and gives "Office" and "DriverA". Only the first
    // comma separates, so later ones stay in the driver name; without a comma the driver is empty.
    const int comma = entry.Find(u',');
    const CString name = comma < 0 ? entry : entry.Left(comma);
    const CString driver = comma < 0 ? CString() : entry.Mid(comma + 1);
    // A printer reported twice counts as done, so a duplicate does not end the batch.
    if (IsPrinterInList(name)) return true;

    CPrinterInfoHolder record(new (std::nothrow) CPrinterInfo());
    if (record == nullptr) return false;
    record->m_strName = name;
    record->m_strDriver = driver;
    BOOL foundStored = FALSE;
    const DWORD id = GenerateNewId(name, foundStored);
    if (id == QV_NO_PRINTER_ID) return false;
    record->m_nPrinterID = static_cast<int>(id);
    record->UpdatePrinterDriverInfo();
    record->m_strClass.Empty();
    // The configured state is only the starting value. Stored settings are loaded after it, so
    // that they can replace it.
    record->m_bEnabled = m_Settings.DefaultPrinterState ? 1 : 0;
    if (restoreStored && foundStored) {
        const std::unique_ptr<CPrinterSettingIter> iter(CreateSettingIter());
        if (iter != nullptr && iter->Initialize()) iter->LoadStoredSettings(record.Get());
    }
    // Runs after the driver details and the stored settings are in place and before the record
    // enters the list, so other users of the list do not meet it without this flag worked out.
    UpdateBlockedFlag(*record);
    EnterRecord(record);
    QV_TRACE(4, "CPrinterList::PrinterAdded", "Adding printer Id=%i Name='%s'.", record->m_nPrinterID, name);

    if (m_Settings.CachingEnabled) {
        // An enabled printer is fetched in any case; a disabled one only if the caller allows it
        // for the default and this printer is the default. A failed request is traced but does not
        // undo the addition, since GetPrinterProps can still ask the driver later.
        bool wanted = record->m_bEnabled != 0;
        if (!wanted && defaultGetsCached) {
            CString defaultName;
            wanted = GetDefaultPrinterName(defaultName) && defaultName == name;
        }
        if (wanted && !m_CacheController.RequestProperties(record.Get(), this))
            QV_TRACE(1, "CPrinterList::PrinterAdded", "Can't start property request for '%s'", entry);
    }
    return true;
}

// Takes one printer out of the map and the cache, with the list lock held by the caller. The
// reported ID and name must both match the record, so a late report cannot remove a different
// printer that has received the ID since. A mismatch skips this entry alone.
void CPrinterList::RemoveReportedPrinter(const _tagShortPrinterInfo& entry, bool compareDrivers, bool alwaysFreeId)
{
    CPrinterInfoHolder record;
    if (!m_PrinterMap.Lookup(static_cast<int>(entry.dwPrinterId), record)) {
        QV_TRACE(4, "CPrinterList::PrinterDeleted", "Printer not in list anymore ('%s').", entry.strPrinterName);
        return;
    }
    if (record->m_strName != entry.strPrinterName) {
        QV_TRACE(4, "CPrinterList::PrinterDeleted", "Printer is not the correct one.");
        return;
    }
    // A different driver name is only worth a trace. The driver may have changed since the report
    // was put together, while ID and name still identify the printer.
    if (compareDrivers && record->m_strDriver != entry.strDriverName) {
        QV_TRACE(4, "CPrinterList::PrinterDeleted",
                 "Warning. Driver name differs... continuing anyway. To be deleted driver: <%s>, previously known "
                 "driver: <%s> ",
                 entry.strDriverName, record->m_strDriver);
    }
    QV_TRACE(4, "CPrinterList::PrinterDeleted", "Removing printer Id=%i Name='%s'.", record->m_nPrinterID,
             entry.strPrinterName);
    m_PrinterMap.RemoveKey(record->m_nPrinterID);
    m_PropertyCache.RemoveKey(record->m_nPrinterID);
    // An empty default name makes the list fall back on the selected or the system default, so it
    // does not go on pointing at a printer that is gone.
    if (m_strDefaultPrinter == entry.strPrinterName) m_strDefaultPrinter.Empty();
    // FreeId keeps a reserved ID (below PrinterStartId) reserved in every case.
    if (alwaysFreeId || m_Settings.CachePrinterIDs || record->m_nPrinterID >= m_Settings.PrinterStartId)
        FreeId(entry.dwPrinterId);
}

// Run once per report, after its entries have been worked through and with the list lock still
// held. The observer gets the new set of printers first, and the windows are told last, when the
// revision has been raised and the list saved.
void CPrinterList::FinishMembershipChange()
{
    RestartChangeObserver();
    UpdateRevision();
    SaveToRegistry(TRUE);
    NotifyRegisteredWindows();
}

void CPrinterList::PrinterAdded(const CAddedPrinterList& added)
{
    QV_TRACE(4, "CPrinterList::PrinterAdded", "PrinterAdded (Number of printers: %d)", added.GetCount());
    if (added.IsEmpty()) return;
    CSingleLock lock(&m_csList, TRUE);
    // Here stored settings are restored and a disabled default printer gets its properties fetched
    // as well, unlike in the combined report below.
    for (POSITION pos = added.GetHeadPosition(); pos != nullptr;) {
        if (!AddReportedPrinter(added.GetNext(pos), true, true)) return;
    }
    FinishMembershipChange();
}

void CPrinterList::PrinterDeleted(const CDeletedPrinterList& deleted)
{
    QV_TRACE(4, "CPrinterList::PrinterDeleted", "PrinterDeleted (Number of printers: %d)", deleted.GetCount());
    if (deleted.IsEmpty()) return;
    CSingleLock lock(&m_csList, TRUE);
    for (POSITION pos = deleted.GetHeadPosition(); pos != nullptr;) RemoveReportedPrinter(deleted.GetNext(pos), true, false);
    FinishMembershipChange();
}

// Handles a report that carries additions and deletions together. The printers are added without
// restoring stored settings or fetching a disabled default, and the IDs of the deleted ones are
// handed to FreeId whatever the settings say.
void CPrinterList::PrinterAddedAndDeleted(const CAddedPrinterList& added, const CDeletedPrinterList& deleted)
{
    QV_TRACE(4, "CPrinterList::PrinterAddedAndDeleted", "PrinterAddedAndDeleted (Added printers: %d, Deleted printers: %d)",
             added.GetCount(), deleted.GetCount());
    if (added.IsEmpty() && deleted.IsEmpty()) return;
    CSingleLock lock(&m_csList, TRUE);
    // Additions come first, so the IDs of the printers deleted in this report are still taken
    // while the new ones get theirs. The two groups cannot share an ID that way.
    for (POSITION pos = added.GetHeadPosition(); pos != nullptr;) {
        if (!AddReportedPrinter(added.GetNext(pos), false, false)) return;
    }
    for (POSITION pos = deleted.GetHeadPosition(); pos != nullptr;) RemoveReportedPrinter(deleted.GetNext(pos), false, true);
    FinishMembershipChange();
}

// Reacts to a new system default. The record and blob of the list's present default are
// invalidated first, then CacheNewDefaultPrinter fetches for the new name if the settings ask for
// it.
void CPrinterList::DefaultPrinterChanged(const CString& oldName, const CString& newName)
{
    CSingleLock lock(&m_csList, TRUE);
    QV_TRACE(4, "CPrinterList::DefaultPrinterChanged", "DefaultPrinterChanged Old='%s' New='%s' Current='%s'", oldName,
             newName, m_strDefaultPrinter);
    // While the list has a default of its own, a change of the system default has no effect on it.
    if (!m_strDefaultPrinter.IsEmpty()) return;
    const DWORD id = GetDefaultPrinterId();
    CPrinterInfoHolder record;
    if (id != 0 && m_PrinterMap.Lookup(static_cast<int>(id), record)) {
        m_PropertyCache.RemoveKey(static_cast<int>(id));
        // The flag is cleared with the blob. If it stayed set, CacheNewDefaultPrinter would take
        // the properties as present and request nothing.
        record->m_bCached = 0;
    }
    CacheNewDefaultPrinter(newName);
    UpdateRevision();
}

// Compares the driver first, which matters even without caching, and then renews the cached
// properties if the printer is enabled or is the default.
void CPrinterList::PrinterPreferenceChanged(const CString& printerName)
{
    QV_TRACE(4, "CPrinterList::PrinterPreferenceChanged", "PrinterPreferenceChanged for printer '%s'", printerName);
    CSingleLock lock(&m_csList, TRUE);
    // GetPrinterInfo fills a private copy. CheckForChangedDriver writes to the list's record and
    // not to this copy, so from there on the copy may hold the old driver.
    CPrinterInfo copy;
    if (!GetPrinterInfo(printerName, &copy)) return;
    CheckForChangedDriver(printerName, copy);
    if (!m_Settings.CachingEnabled) return;

    CPrinterInfoHolder record;
    if (!m_PrinterMap.Lookup(copy.m_nPrinterID, record)) {
        QV_TRACE(1, "CPrinterList::PrinterPreferenceChanged",
                 "Printer not found in list. flag for cached properties not updated");
    } else {
        record->m_bCached = 0;
    }
    // A disabled printer is fetched only as the default. That holds if the settings follow Windows
    // and it is the default found there, or if the list names it as its own default.
    if (copy.m_bEnabled == 0) {
        CString defaultName;
        const bool followsWindows = m_Env.Config != nullptr && m_Settings.UseWDefault &&
                                    GetDefaultPrinterName(defaultName) && defaultName == printerName;
        if (!followsWindows && m_strDefaultPrinter != printerName) return;
    }
    m_PropertyCache.RemoveKey(copy.m_nPrinterID);
    // The list's own record, so the fetch sees a driver change made just above.
    const CPrinterInfo* request = record != nullptr ? record.Get() : &copy;
    if (!m_CacheController.RequestProperties(request, this))
        QV_TRACE(1, "CPrinterList::PrinterPreferenceChanged", "Requesting cache update failed!");
}

// Asks the spooler for the driver and, if it differs, updates the list's record, saves it and
// announces the change. The argument may be the list's record or a copy of it: it only supplies
// the ID and the old driver name. If the lookup fails, the known driver stays.
void CPrinterList::CheckForChangedDriver(LPCWSTR printerName, const CPrinterInfo& record)
{
    CString driver;
    CString vendor;
    if (!GetPrinterDriverDirectly(printerName, driver, vendor)) return;
    if (driver == record.m_strDriver) return;
    QV_TRACE(4, "CPrinterList::CheckForChangedDriver",
             "Detected changed driver for printer '%s': new driver '%s'; old driver '%s'; new vendor '%s'", printerName,
             driver, record.m_strDriver, vendor);
    CPrinterInfoHolder own;
    if (!m_PrinterMap.Lookup(record.m_nPrinterID, own)) {
        QV_TRACE(1, "CPrinterList::CheckForChangedDriver", "Printer not found in list. Driver not updated");
        return;
    }
    // When the argument is the list's own record, this overwrites the name it was compared with,
    // so the trace of the old driver has to come before.
    own->m_strDriver = driver;
    own->m_bCached = 0;
    own->m_strVendor = vendor;
    // Worked out anew, because the driver and vendor have just been replaced.
    UpdateBlockedFlag(*own);
    if (!m_Settings.NoPersistence) {
        const std::unique_ptr<CPrinterSettingIter> iter(CreateSettingIter());
        if (iter != nullptr) iter->SavePrinter(own.Get());
    }
    UpdateRevision();
    NotifyRegisteredWindows();
}

// Reads driver and vendor from the spooler instead of the list. It succeeds only if both could be
// read; after any failure both strings are empty, so a caller cannot end up with a driver lacking
// its vendor lookup.
bool CPrinterList::GetPrinterDriverDirectly(LPCWSTR printerName, CString& driver, CString& vendor)
{
    driver.Empty();
    vendor.Empty();
    if (printerName == nullptr || printerName[0] == u'\0') {
        QV_TRACE(1, "CPrinterList::GetPrinterDriverDirectly", "Invalid printer specified for GetPrinterDriverDirectly.");
        return false;
    }
    // OpenPrinterW takes a pointer to writable text, hence the local copy of the name.
    std::u16string name(printerName);
    HANDLE opened = nullptr;
    if (!OpenPrinterW(name.data(), &opened, nullptr)) {
        QV_TRACE(1, "CPrinterList::GetPrinterDriverDirectly", "OpenPrinter failed for GetPrinterDriverDirectly with error %d.",
                 static_cast<int>(GetLastError()));
        return false;
    }
    // From here on the holder closes the printer on every way out.
    const CPrinterHolder printer(opened);

    auto printerQuery = [&printer](LPBYTE buffer, DWORD size, LPDWORD needed) {
        return GetPrinterW(printer, 2, buffer, size, needed);
    };
    DWORD needed = NeededSize(printerQuery, "GetPrinter failed for GetPrinterDriverDirectly with error %d.",
                              "GetPrinter for GetPrinterDriverDirectly returned invalid printer info size %d.");
    if (needed == 0) return false;
    Orvalis::System::Types::CArrayPtr<BYTE> info(new (std::nothrow) BYTE[needed]());
    if (info == nullptr) {
        QV_TRACE(1, "CPrinterList::GetPrinterDriverDirectly",
                 "Allocating %u bytes for GetPrinterDriverDirectly failed with error.", needed);
        return false;
    }
    // The size goes in by value before the call writes to the same variable. If the printer's data
    // has grown since it was measured, the call fails and the lookup ends without a second try.
    if (!printerQuery(info, needed, &needed)) {
        QV_TRACE(1, "CPrinterList::GetPrinterDriverDirectly", "GetPrinter failed with error %d.",
                 static_cast<int>(GetLastError()));
        return false;
    }
    // The structure's string pointers lead into the same buffer, so the text is copied out while
    // that buffer is alive.
    driver = reinterpret_cast<const PRINTER_INFO_2W*>(info.Get())->pDriverName;

    auto driverQuery = [&printer](LPBYTE buffer, DWORD size, LPDWORD needed) {
        // Level 8 is the driver structure from which the manufacturer's name is read. The null
        // environment stands for that of the calling process.
        return GetPrinterDriverW(printer, nullptr, 8, buffer, size, needed);
    };
    needed = NeededSize(driverQuery, "GetPrinterDriver for Vendor failed in GetPrinterDriverDirectly with error %d.",
                        "GetPrinterDriver for Vendor in GetPrinterDriverDirectly returned invalid printer info size %d.");
    if (needed == 0) {
        // The driver name was already set by the first query and is cleared again, so that failure
        // leaves both results empty.
        driver.Empty();
        return false;
    }
    Orvalis::System::Types::CArrayPtr<BYTE> driverInfo(new (std::nothrow) BYTE[needed]());
    if (driverInfo == nullptr) {
        QV_TRACE(1, "CPrinterList::GetPrinterDriverDirectly",
                 "Allocating %u bytes for Vendor in GetPrinterDriverDirectly failed with error.", needed);
        driver.Empty();
        return false;
    }
    if (!driverQuery(driverInfo, needed, &needed)) {
        QV_TRACE(1, "CPrinterList::GetPrinterDriverDirectly", "GetPrinterDriver for Vendor failed with error %d.",
                 static_cast<int>(GetLastError()));
        driver.Empty();
        return false;
    }
    vendor = reinterpret_cast<const DRIVER_INFO_8W*>(driverInfo.Get())->pszMfgName;
    QV_TRACE(4, "CPrinterList::GetPrinterDriverDirectly", "Found driver name '%s' and vendor name '%s' for '%s'.", driver,
             vendor, printerName);
    return true;
}

// Reloads the configuration and builds the list anew from it. The steps depend on their order:
// load, copy into the list's settings, initialize, and set the default last. A GUI instance
// ignores the event.
void CPrinterList::OnConfigChanged()
{
    if (IsGUIInstance()) return;
    QV_TRACE(4, "CPrinterList::OnConfigChanged", "Received configuration changed event -> reinitializing client config");
    // Without a lock to guard it the configuration is treated as absent. The list is then still
    // initialized, with an empty default name.
    CFullConfiguration* config = m_Env.ConfigLock != nullptr ? m_Env.Config : nullptr;
    if (config != nullptr) {
        CSingleLock configLock(m_Env.ConfigLock, TRUE);
        config->Load();
    }
    CopyPrinterListConfigFromAppConfig();
    Initialize(nullptr, FALSE);
    CString name;
    if (config != nullptr) {
        // The configuration lock is taken a second time just to copy the name out and is released
        // before SetDefaultPrinterW takes the list lock. With the Windows default in use the name
        // stays empty, which clears the list's own default.
        CSingleLock configLock(m_Env.ConfigLock, TRUE);
        if (config->m_nUseWDefault == 0) name = config->m_strSelectedPrinter;
    }
    SetDefaultPrinterW(name);
}

void CPrinterList::RegisterWindow(HWND window, bool add)
{
    if (window == nullptr) return;
    CSingleLock lock(&m_csList, TRUE);
    // Looked up first, so a window registered twice is still listed once and gets one message per
    // change. Removing a window that is not listed does nothing.
    POSITION found = m_RegisteredWindows.Find(window);
    if (found != nullptr && !add) {
        m_RegisteredWindows.RemoveAt(found);
    } else if (found == nullptr && add) {
        m_RegisteredWindows.AddTail(window);
    }
}

// Posting only queues the message, so the list lock is not held while a window reacts. The message
// carries no data; a receiver has to ask the list for what changed. Callers here already hold the
// list lock, so it must allow the same thread to enter again.
void CPrinterList::NotifyRegisteredWindows()
{
    CSingleLock lock(&m_csList, TRUE);
    for (POSITION pos = m_RegisteredWindows.GetHeadPosition(); pos != nullptr;)
        PostMessageW(m_RegisteredWindows.GetNext(pos), WM_PRINTERLIST_CHANGED, 0, 0);
}
