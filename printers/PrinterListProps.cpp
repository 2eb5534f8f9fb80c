// The printer list's property blobs and status for the print protocol, its per-printer settings for
// the configuration pages, and its control of the property cache and of observation.
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "foundation/services/AppServices.h"
#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"
#include "foundation/common/WinHandle.h"
#include "platform/Spooler.h"
#include "printers/PrinterList.h"
#include "printers/observation/SpoolerObserver.h"

namespace {

using CPrinterHolder = CWinHandle<HANDLE, &ClosePrinter>;

// A PRINTER_INFO_2 larger than this is taken for a broken answer.
constexpr DWORD kMaxPrinterInfoSize = 1000000;

// Lets the traces show a pointer argument as a number, without reading what it points to.
std::uintptr_t Address(const void* pointer)
{
    return reinterpret_cast<std::uintptr_t>(pointer);
}

// IDs are stored as signed integers, so 0 and everything from 0x80000000 up are refused;
// 0xFFFFFFFF, for example, becomes -1. The default printer's placeholder ID has to be replaced by
// a real one before this check.
bool IsBadId(DWORD printerId)
{
    return static_cast<int>(printerId) <= 0;
}

}  // namespace

// Used for cached and freshly fetched blobs alike. Either source holds more than a caller may
// want, and this is where the options cut it down; only a request for everything is a plain copy.
bool CPrinterList::CopyRequestedParts(CMemFile& source, CAdvMemFile& destination, const PropertyRequestOptions& options)
{
    if (options.AsksForEverything()) {
        destination = source;
        return true;
    }
    return CPrinterProperty::ExtractPropertyParts(source, destination, options) != FALSE;
}

// Answers from the cache if it can and otherwise asks the driver. For the driver call it copies
// what it needs from the record, releases the list lock, and takes the lock again just to store
// the result. Anything read from the list before the call may therefore be outdated after it.
bool CPrinterList::GetPrinterProps(DWORD printerId, CAdvMemFile* blob, const PropertyRequestOptions& options)
{
    QV_TRACE(4, "CPrinterList::GetPrinterProps", "GetPrinterProps Id=%i PrinterProps=%X EmptyProps=%i Comments=%i Color=%i",
             static_cast<int>(printerId), Address(blob), options.EmptyProps, options.Comments, options.Color);
    if (blob == nullptr) return false;

    CSingleLock lock(&m_csList, TRUE);
    // Resolved under the lock, so the default cannot change between finding its ID and looking up
    // its blob.
    if (printerId == QV_DEFAULT_PRINTER_ID) printerId = GetDefaultPrinterId();
    if (IsBadId(printerId) || !IsIdUsed(printerId)) {
        QV_TRACE(1, "CPrinterList::GetPrinterProps", "Invalid printer id specified.");
        return false;
    }
    const int id = static_cast<int>(printerId);
    CPropertyBlobHolder cached;
    // A request for the zipped PPD goes past the cache, since PostScript results are not stored by
    // this method. An empty blob counts as a miss and leads to a new request.
    if (options.ZippedPPD == 0 && m_Settings.CachingEnabled && m_PropertyCache.Lookup(id, cached) &&
        cached->GetLength() != 0) {
        if (!CopyRequestedParts(*cached, *blob, options)) return false;
        QV_TRACE(4, "CPrinterList::GetPrinterProps", "Found properties in cache (%d bytes).",
                 static_cast<int>(blob->GetLength()));
        return true;
    }
    CPrinterInfoHolder record;
    if (!m_PrinterMap.Lookup(id, record)) {
        QV_TRACE(1, "CPrinterList::GetPrinterProps", "Invalid printer id specified.");
        return false;
    }
    // The name is copied because the request runs without the lock, when the record may be
    // renamed. It is compared again before the result is stored.
    const CString name = record->m_strName;
    // Virtual and blocked printers get only the empty form of the properties, whatever the
    // caller's options ask for.
    const bool emptyOnly = record->m_bVirtual != 0 || record->m_bBlocked != 0;
    const bool postScript = record->m_bPostScript != 0 || options.ZippedPPD != 0;
    // The record's holders are shared with every other holder of it and change together: this one
    // lets go while the list lock still guards them.
    record = nullptr;
    lock.Unlock();
    QV_TRACE(4, "CPrinterList::GetPrinterProps", "Have to request printer properties now.");

    // The driver may take long; other callers of the list are not held up meanwhile.
    CPrinterProperty live;
    live.SetEnvironment(&m_RequestEnvironment);
    // The full set is requested even if the caller wants only parts of it, so the stored blob can
    // serve later callers with other options.
    const PropertyRequestOptions request =
        emptyOnly ? PropertyRequestOptions::EmptyOnly() : PropertyRequestOptions::Everything();
    if (!live.Request(name, printerId, postScript ? TRUE : FALSE, request)) {
        QV_TRACE(1, "CPrinterList::GetPrinterProps", "Requesting properties for printer '%s' failed.", name);
        return false;
    }

    // PostScript and empty-only answers are handed to the caller but not stored. The cache looks
    // the same to every caller, so a special form kept there would be served to requests for the
    // normal one.
    if (!postScript && !emptyOnly) {
        CSingleLock relock(&m_csList, TRUE);
        // The printer may have gone while the driver was asked; a blob for an ID that is no longer in
        // the list would be handed to whichever printer gets the ID next.
        CPrinterInfoHolder still;
        // Caching is tested again as well, because the setting may have been switched off while
        // the lock was released.
        if (m_Settings.CachingEnabled && m_PrinterMap.Lookup(id, still) && still->m_strName == name) {
            CPropertyBlobHolder copy(new (std::nothrow) CAdvMemFile());
            if (copy != nullptr) {
                *copy = live;
                m_PropertyCache.SetAt(id, copy);
            }
        }
    }

    // The caller gets the fetched properties even if they could not be stored.
    if (!CopyRequestedParts(live, *blob, options)) return false;
    QV_TRACE(4, "CPrinterList::GetPrinterProps", "Return requested properties (%d bytes).",
             static_cast<int>(blob->GetLength()));
    return true;
}

// Returns the status kept in the list's record, without asking the spooler. GetPrinterStatusLow is
// the counterpart that does ask it.
bool CPrinterList::GetPrinterStatusHigh(DWORD printerId, DWORD* value, bool reset)
{
    QV_TRACE(4, "CPrinterList::GetPrinterStatusHigh", "GetPrinterStatusHigh for printer Id=%i Reset=%i.",
             static_cast<int>(printerId), reset ? 1 : 0);
    if (value == nullptr) return false;
    *value = 0;
    CSingleLock lock(&m_csList, TRUE);
    if (printerId == QV_DEFAULT_PRINTER_ID) printerId = GetDefaultPrinterId();
    if (IsBadId(printerId)) {
        QV_TRACE(1, "CPrinterList::GetPrinterStatusHigh", "Invalid printer id specified.");
        return false;
    }
    CPrinterInfoHolder record;
    if (!m_PrinterMap.Lookup(static_cast<int>(printerId), record)) return false;
    *value = static_cast<DWORD>(record->m_nStatusHigh);
    // Only the lowest bit is cleared, and only after the value was read out: a status of 5 is
    // returned as 5 and stays behind as 4. The next reader no longer sees that bit, so a caller
    // that merely looks must not ask for the reset.
    if (reset) record->m_nStatusHigh &= ~1;
    return true;
}

// Reads the printer's current status from the spooler. The list only supplies the name, and its
// lock is released before the spooler is called, so a slow printer does not hold up other users.
// The value is 0 after any failure, so the return value has to tell that from a status of 0.
bool CPrinterList::GetPrinterStatusLow(DWORD printerId, DWORD* value)
{
    QV_TRACE(4, "CPrinterList::GetPrinterStatusLow", "GetPrinterStatusLow for printer Id=%i.", static_cast<int>(printerId));
    if (value == nullptr) return false;
    *value = 0;
    {
        CSingleLock lock(&m_csList, TRUE);
        if (printerId == QV_DEFAULT_PRINTER_ID) printerId = GetDefaultPrinterId();
        if (IsBadId(printerId)) {
            QV_TRACE(1, "CPrinterList::GetPrinterStatusLow", "Invalid printer id specified.");
            return false;
        }
    }
    // A private copy, so the name stays usable without the lock. If the printer has left the list
    // since the ID was resolved, this lookup fails and the call ends.
    CPrinterInfo info;
    if (!GetPrinterInfo(printerId, &info)) return false;
    QV_TRACE(4, "CPrinterList::GetPrinterStatusLow", "Reqesting status of '%s'...", info.m_strName);

    std::u16string name = info.m_strName.Str();
    HANDLE opened = nullptr;
    if (!OpenPrinterW(name.data(), &opened, nullptr)) {
        QV_TRACE(1, "CPrinterList::GetPrinterStatusLow", "OpenPrinter failed with error %d.",
                 static_cast<int>(GetLastError()));
        return false;
    }
    const CPrinterHolder printer(opened);
    DWORD needed = 0;
    // The first call has no buffer and only measures. ERROR_INSUFFICIENT_BUFFER is its normal
    // outcome; the size it reports is checked before anything is allocated.
    if (!GetPrinterW(printer, 2, nullptr, 0, &needed) && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        QV_TRACE(1, "CPrinterList::GetPrinterStatusLow", "GetPrinter failed with error %d.",
                 static_cast<int>(GetLastError()));
        return false;
    }
    if (needed == 0 || needed >= kMaxPrinterInfoSize) {
        QV_TRACE(1, "CPrinterList::GetPrinterStatusLow", "GetPrinter returned invalid printer info size %d.",
                 static_cast<int>(needed));
        return false;
    }
    const Orvalis::System::Types::CArrayPtr<BYTE> buffer(new (std::nothrow) BYTE[needed]());
    if (buffer == nullptr) {
        QV_TRACE(1, "CPrinterList::GetPrinterStatusLow", "Allocating %u bytes failed with error.", needed);
        return false;
    }
    // The measured size is passed by value and then overwritten by the call. If the data has
    // outgrown the buffer by now, the call fails and no status is returned.
    if (!GetPrinterW(printer, 2, buffer, needed, &needed)) {
        QV_TRACE(1, "CPrinterList::GetPrinterStatusLow", "GetPrinter failed with error %d.",
                 static_cast<int>(GetLastError()));
        return false;
    }
    *value = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.Get())->Status;
    QV_TRACE(4, "CPrinterList::GetPrinterStatusLow", "Returning status %d for '%s'.", static_cast<int>(*value),
             info.m_strName);
    return true;
}

// Applies a printer's settings if ID and name still belong together; otherwise nothing changes. A
// null class or parameter means "leave as it is", whereas an empty string replaces the old text.
void CPrinterList::SetPrinterInfo(DWORD printerId, LPCWSTR printerName, bool enabled, LPCWSTR printerClass,
                                  LPCWSTR param)
{
    if (printerName == nullptr) return;
    QV_TRACE(4, "CPrinterList::SetPrinterInfo", "SetPrinterInfo Id=%i Printer=%s Enabled=%i Class=%X Param=%X",
             static_cast<int>(printerId), printerName, enabled ? 1 : 0, Address(printerClass), Address(param));
    CSingleLock lock(&m_csList, TRUE);
    CPrinterInfoHolder record;
    if (!m_PrinterMap.Lookup(static_cast<int>(printerId), record) || record->m_strName != printerName) return;

    // Both sides are compared as truth values, so a stored flag of 2 and a request to enable count
    // as equal and cause no new fetch.
    const bool enabledChanged = (record->m_bEnabled != 0) != enabled;
    bool changed = enabledChanged;
    record->m_bEnabled = enabled ? 1 : 0;
    if (printerClass != nullptr && record->m_strClass != printerClass) {
        record->m_strClass = printerClass;
        changed = true;
    }
    if (param != nullptr && record->m_strParam != param) {
        record->m_strParam = param;
        changed = true;
    }
    if (enabledChanged) {
        // A printer that is no longer enabled loses its blob, unless it is the list's own default,
        // whose properties remain wanted. Blob and flag go together, so that a later
        // CacheNewDefaultPrinter requests them again.
        if (!enabled || !m_Settings.CachingEnabled) {
            if (record->m_strName != m_strDefaultPrinter) {
                m_PropertyCache.RemoveKey(record->m_nPrinterID);
                record->m_bCached = 0;
            }
        } else if (!m_CacheController.RequestProperties(record.Get(), this)) {
            QV_TRACE(1, "CPrinterList::SetPrinterInfo", "Requesting printer properties failed!");
        }
    }
    // The revision rises only for a real change, so setting the same values again does not make
    // others reread the list.
    if (changed) UpdateRevision();
}

// Gives the list a default of its own. An empty name is valid and takes it away again, after which
// CacheNewDefaultPrinter works out the effective default; null is ignored.
void CPrinterList::SetDefaultPrinterW(LPCWSTR printerName)
{
    if (printerName == nullptr) return;
    QV_TRACE(4, "CPrinterList::SetDefaultPrinterW", "SetDefaultPrinter (DefaultPrinter='%s')...", printerName);
    CSingleLock lock(&m_csList, TRUE);
    m_strDefaultPrinter = printerName;
    CacheNewDefaultPrinter(printerName);
    UpdateRevision();
}

// Replaces only the copied settings. The list's own default name and the cache stay untouched, so
// a caller that wants those to follow has to call SetDefaultPrinterW too. A null name is stored as
// an empty one.
void CPrinterList::SetDefaultPrinterSettings(LPCWSTR selectedPrinter, bool useWindowsDefault, bool defaultState)
{
    CSingleLock lock(&m_csList, TRUE);
    m_Settings.SelectedPrinter = selectedPrinter != nullptr ? selectedPrinter : u"";
    m_Settings.UseWDefault = useWindowsDefault;
    m_Settings.DefaultState = defaultState;
}

// Requests the properties of a new default printer unless its record is marked as cached. Callers
// hold the list lock, since the map is walked here.
void CPrinterList::CacheNewDefaultPrinter(LPCWSTR printerName)
{
    QV_TRACE(4, "CPrinterList::CacheNewDefaultPrinter", "Checking cache settings for new default printer.");
    if (printerName == nullptr || !m_Settings.CachingEnabled) return;
    const bool haveConfig = m_Env.Config != nullptr;
    CString name = printerName;
    // An empty name stands for "no default of its own". With a configuration, either the Windows
    // default or the selected printer takes its place, depending on the settings; without one, the
    // system default is read directly.
    if (name.IsEmpty()) {
        if (haveConfig) {
            name = m_Settings.UseWDefault ? CConfiguration::GetWindowsDefaultPrinter() : m_Settings.SelectedPrinter;
        } else if (!CDefaultPrinter::GetDefaultPrinterName(name)) {
            QV_TRACE(1, "CPrinterList::CacheNewDefaultPrinter", "Can't read system default printer!");
            return;
        }
    }
    // DefaultState decides whether the default is fetched ahead, but it counts only where a
    // configuration exists. Without one the fetch goes on.
    if (haveConfig && !m_Settings.DefaultState) return;
    // The map is keyed by ID, so finding a name takes a walk. It ends at the first match, whether
    // or not a request was needed.
    for (POSITION pos = m_PrinterMap.GetStartPosition(); pos != nullptr;) {
        int id = 0;
        CPrinterInfoHolder record;
        m_PrinterMap.GetNextAssoc(pos, id, record);
        if (record->m_strName != name) continue;
        if (record->m_bCached == 0 && !m_CacheController.RequestProperties(record.Get(), this))
            QV_TRACE(1, "CPrinterList::CacheNewDefaultPrinter", "Requesting printer properties failed!");
        return;
    }
}

// Switches every record and then brings the cache in line. Disabling clears the cache completely,
// including the default printer's blob, which SetPrinterInfo would have kept.
void CPrinterList::EnableAllPrinters(bool enable)
{
    QV_TRACE(4, "CPrinterList::EnableAllPrinters", "EnableAllPrinters (Enable=%i).", enable ? 1 : 0);
    CSingleLock lock(&m_csList, TRUE);
    for (POSITION pos = m_PrinterMap.GetStartPosition(); pos != nullptr;) {
        int id = 0;
        CPrinterInfoHolder record;
        m_PrinterMap.GetNextAssoc(pos, id, record);
        record->m_bEnabled = enable ? 1 : 0;
    }
    if (enable) {
        QV_TRACE(4, "CPrinterList::EnableAllPrinters", "Refreshing property cache...");
        UpdateCache(false);
    } else {
        QV_TRACE(4, "CPrinterList::EnableAllPrinters", "Clearing property cache...");
        // Outstanding requests are cancelled before the cache is emptied, so that they are not
        // left to fill it again.
        m_CacheController.Cancel();
        m_PropertyCache.RemoveAll();
        for (POSITION pos = m_PrinterMap.GetStartPosition(); pos != nullptr;) {
            int id = 0;
            CPrinterInfoHolder record;
            m_PrinterMap.GetNextAssoc(pos, id, record);
            // The flags must follow the emptied cache. A record still marked as cached would be
            // passed over by CacheNewDefaultPrinter although its blob is gone.
            record->m_bCached = 0;
        }
    }
    UpdateRevision();
    SaveToRegistry(TRUE);
}

// Collects the printers whose properties are wanted and asks for them in one request. Disabled
// caching, an empty list and no wanted printer all count as success; false means that the request
// could not be made. The blobs arrive later through UpdateCacheEntry.
bool CPrinterList::UpdateCache(bool keepRunning)
{
    CSingleLock lock(&m_csList, TRUE);
    QV_TRACE(4, "CPrinterList::UpdateCache", "Updating cache...");
    if (!m_Settings.CachingEnabled) {
        QV_TRACE(4, "CPrinterList::UpdateCache", "Caching is disabled.");
        return true;
    }
    if (m_PrinterMap.IsEmpty()) {
        QV_TRACE(4, "CPrinterList::UpdateCache", "No printers in list -> no cache update is required.");
        return true;
    }
    CString defaultName;
    GetDefaultPrinterName(defaultName);
    const bool defaultAlways = m_Env.Config != nullptr && m_Settings.DefaultState;

    CPrinterInfoPtrList wanted;
    for (POSITION pos = m_PrinterMap.GetStartPosition(); pos != nullptr;) {
        int id = 0;
        CPrinterInfoHolder record;
        m_PrinterMap.GetNextAssoc(pos, id, record);
        if (record->m_bVirtual != 0) continue;
        // The default printer is taken in even when disabled, provided there is a configuration
        // and DefaultState is set. The pointers come from records held by the map, and the list
        // lock is kept until the request call returns.
        if (record->m_bEnabled != 0 || (defaultAlways && record->m_strName == defaultName)) wanted.AddTail(record.Get());
    }
    if (wanted.IsEmpty()) {
        QV_TRACE(4, "CPrinterList::UpdateCache", "No checked printers in list -> no cache update is required.");
        return true;
    }
    if (!m_CacheController.RequestProperties(wanted, this, keepRunning ? TRUE : FALSE)) {
        QV_TRACE(1, "CPrinterList::UpdateCache", "Requesting property cache update failed!");
        return false;
    }
    return true;
}

// Takes the caching choice over from the configuration and acts on a change. In configuration mode
// caching is off regardless of what the configuration says; without a configuration the present
// setting stays.
bool CPrinterList::UpdateCachingSetting()
{
    CSingleLock lock(&m_csList, TRUE);
    if (IsConfigurationMode()) {
        m_Settings.CachingEnabled = false;
        m_CacheController.Cancel();
        return true;
    }
    CFullConfiguration* config = m_Env.Config;
    // Remembered because only the step from off to on needs a fetch. If caching was on and stays
    // on, the printers are not requested again.
    const bool before = m_Settings.CachingEnabled;
    if (config != nullptr)
        m_Settings.CachingEnabled = config->m_bCachePrinterProperties != 0 && config->m_nSendProperties != 0;
    // Stored blobs are not removed here, but GetPrinterProps does not look at them while caching
    // is off.
    if (!m_Settings.CachingEnabled) {
        m_CacheController.Cancel();
        return true;
    }
    if (before) return true;
    return UpdateCache(false);
}

BOOL CPrinterList::StartCachingAndObservation(BOOL keepRunning)
{
    CSingleLock lock(&m_csList, TRUE);
    // The steps run from left to right and stop at the first failure, so the observers are not
    // started if the cache request fails.
    return UpdateCache(keepRunning != FALSE) && RestartChangeObserver() && StartAllChangeObserversIfNeeded() ? TRUE
                                                                                                            : FALSE;
}

// Hands the current set of printers to the observer and is therefore called after each change of
// membership. Once the list is stopping it does nothing and reports success, so that a late report
// does not start observation again.
bool CPrinterList::RestartChangeObserver()
{
    CSingleLock lock(&m_csList, TRUE);
    if (m_stopping.load()) return true;
    QV_TRACE(4, "CPrinterList::RestartChangeObserver", "Starting change detection...");
    if (!m_Settings.ChangeDetectionEnabled && !m_Settings.AddRemoveDetectionEnabled) {
        QV_TRACE(4, "CPrinterList::RestartChangeObserver", "Change detection is disabled.");
        return true;
    }
    // The spooler thread is created once and kept on later calls. If creating it fails, the
    // pointer stays null and the next call tries again, while the printer observation below goes
    // ahead either way.
    if (m_pSpoolerObserver == nullptr) {
        CWinThread* thread =
            AfxBeginThread(RUNTIME_CLASS(CSpoolerObserver), THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
        if (thread != nullptr) {
            // MFC would otherwise delete the thread object when the thread ends, although
            // m_pSpoolerObserver owns it. The thread is created suspended so that this flag and
            // the list pointer are set before it runs.
            thread->m_bAutoDelete = FALSE;
            m_pSpoolerObserver.reset(static_cast<CSpoolerObserver*>(thread));
            m_pSpoolerObserver->SetPrinterList(this);
            thread->ResumeThread();
        }
    }
    CPrinterInfoPtrList observed;
    for (POSITION pos = m_PrinterMap.GetStartPosition(); pos != nullptr;) {
        int id = 0;
        CPrinterInfoHolder record;
        m_PrinterMap.GetNextAssoc(pos, id, record);
        // Virtual printers are left out of observation, just as UpdateCache leaves them out of
        // fetching.
        if (record->m_bVirtual == 0) observed.AddTail(record.Get());
    }
    return m_PrinterObserver.StartObserve(observed, this, m_Settings.ChangeDetectionEnabled,
                                          m_Settings.AddRemoveDetectionEnabled);
}

bool CPrinterList::StartAllChangeObserversIfNeeded()
{
    // Only ChangeDetectionEnabled counts here. With nothing but the detection of added and removed
    // printers switched on, these watchers are not started, and that is no failure.
    if (!m_Settings.ChangeDetectionEnabled || m_stopping.load()) return true;
    QV_TRACE(4, "CPrinterList::StartAllChangeObserversIfNeeded", "Starting advanced printer changes detection...");
    // A watcher that runs already is left running: a start stops it first and waits for its thread,
    // which may be inside a report that waits for the list lock held here. It reports to this list
    // either way; StopAll (without the lock) is what ends the watchers.
    if ((!m_DefaultPrinter.IsRunning() && !m_DefaultPrinter.StartObserve(this)) ||
        (!m_PreferenceObserver.IsRunning() && !m_PreferenceObserver.StartObserve(this)) ||
        (!m_NetworkPreferenceObserver.IsRunning() && !m_NetworkPreferenceObserver.StartObserve(this)))
        return false;
    QV_TRACE(4, "CPrinterList::StartAllChangeObserversIfNeeded", "Advanced printer changes detection started.");
    return true;
}

// Looks only at the cache and requests nothing. The ID is used as given, so the default printer's
// placeholder is not resolved. If there is no entry the length is left untouched; an empty blob
// gives true with length 0, although GetPrinterProps would treat it as a miss.
bool CPrinterList::GetCachedBlobLength(DWORD printerId, ULONGLONG& length)
{
    CSingleLock lock(&m_csList, TRUE);
    CPropertyBlobHolder cached;
    if (!m_PropertyCache.Lookup(static_cast<int>(printerId), cached)) return false;
    length = cached->GetLength();
    return true;
}
