/*
 * Builds the printer map by merging the stored records with the spooler's printers, and answers
 * lookups from it. The constructor copies the settings from the configuration; Initialize then
 * stops the background work, rebuilds the map under the list lock, advances the revision, starts
 * caching and observation and saves. Each record enters the map through EnterRecord, so map and
 * used-ID set stay in step. Threads that report changes wait for the same list lock, which is why
 * stopping and waiting happen with the lock released. Lookups by ID or name hand out copies, while
 * CPrinterListIterator holds the lock for a whole walk.
 */
#include "printers/PrinterList.h"

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "foundation/services/AppServices.h"
#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"
#include "printers/PrinterIter.h"
#include "printers/PrinterSettingIter.h"
#include "printers/observation/CacheWorker.h"
#include "printers/observation/PrinterObserverWorker.h"
#include "printers/observation/SpoolerObserver.h"
#include "platform/Text.h"

namespace {

// Addresses in the trace lines, as the lines have always shown them.
std::uintptr_t Address(const void* pointer)
{
    return reinterpret_cast<std::uintptr_t>(pointer);
}

}  // namespace

CPrinterList::CPrinterList(const CPrinterListEnvironment& environment)
    : m_Env(environment), m_RequestEnvironment(environment.ConfigLock, environment.Config, environment.Preview),
      m_Notifier(this)
{
    m_CacheController.SetEnvironment(&m_RequestEnvironment);
    CopyPrinterListConfigFromAppConfig();
}

CPrinterList::~CPrinterList()
{
    // The spooler observer rebuilds the list from its own thread, so it goes first.
    if (m_pSpoolerObserver != nullptr) {
        m_pSpoolerObserver->Stop();
        m_pSpoolerObserver.reset();
    }
    // Waits for the workers too, since they may still report to this list and its members are
    // about to be destroyed.
    StopAll(TRUE);
}

CPrinterSettingIter* CPrinterList::CreateSettingIter()
{
    // Null when memory runs out, so the caller has to test the result before using it.
    return new (std::nothrow) CPrinterSettingIter(m_Env.Config != nullptr && m_Env.Config->m_bHKCUPreferred != 0);
}

BOOL CPrinterList::CopyPrinterListConfigFromAppConfig()
{
    CFullConfiguration* config = m_Env.Config;
    if (config == nullptr || m_Env.ConfigLock == nullptr) return TRUE;

    // The configuration lock keeps a reload from changing the values (the blocked drivers' list
    // among them) while they are copied.
    CSingleLock configLock(m_Env.ConfigLock, TRUE);
    CSingleLock lock(&m_csList, TRUE);
    CPrinterListSettings& s = m_Settings;

    s.CachingEnabled = config->m_bCachePrinterProperties != 0 && config->m_nSendProperties != 0;
    s.AddRemoveDetectionEnabled = config->m_bWatchPrinters != 0;
    s.ChangeDetectionEnabled = config->m_bWatchPrinters != 0;
    // One configuration value drives two settings: with m_bSetIDList at 0 the spooler's printers
    // are ignored and the list is not stored either.
    s.IgnoreSystemPrinters = config->m_bSetIDList == 0;
    s.NoPersistence = config->m_bSetIDList == 0;
    s.MaxWorkerThreadCount = config->m_nMaxCacheWorkerThreads;
    s.PrinterStartId = static_cast<int>(config->m_nNewID);
    s.PreviewPrinterId = static_cast<int>(config->m_nPreviewPrinter);
    s.DefaultPrinterState = config->m_nDefPrintState == 1;
    s.BlockedDrivers.CopyFrom(config->m_BlockProperties);
    s.CachePrinterIDs = config->m_bCachePrinterIDs != 0;
    s.SelectedPrinter = config->m_strSelectedPrinter;
    s.UseWDefault = config->m_nUseWDefault != 0;
    s.DefaultState = config->m_nDefaultState != 0;
    // Runs while the configuration and list locks are held and takes the blocked-driver lock last,
    // which is the documented lock order.
    SetBlockedDrivers();

    // Overrides the values just copied, so it has to come after them. The GUI instance also drops
    // the preview entry and writes nothing to the registry.
    if (IsConfigurationMode()) {
        QV_TRACE(4, "CPrinterList::CopyPrinterListConfigFromAppConfig",
                 "Don't need to process caching and observation in configuration mode.");
        s.CachingEnabled = false;
        s.AddRemoveDetectionEnabled = false;
        s.ChangeDetectionEnabled = false;
        if (IsGUIInstance()) {
            s.PreviewPrinterId = 0;
            s.NoPersistence = true;
        }
    }

    config->GetConfigServer(s.ConfigServer);
    // The name is needed only when a preview entry is wanted; the literal stands in when the
    // string resource cannot be loaded.
    if (s.PreviewPrinterId > 0 && !s.PreviewPrinter.LoadString(IDS_PREVIEW_PRINTER)) s.PreviewPrinter = u"Client Preview";

    if (s.MaxWorkerThreadCount == 0) s.MaxWorkerThreadCount = 10;
    if (s.IgnoreSystemPrinters) {
        s.AddRemoveDetectionEnabled = false;
        s.ChangeDetectionEnabled = false;
    }
    // The unsigned comparison also catches negative values: -1 becomes 0xFFFFFFFF, which is above
    // 0x7FFFFFFE, and is reset to 0.
    if (static_cast<DWORD>(s.PrinterStartId) > QV_LAST_PRINTER_ID) {
        QV_TRACE(1, "CPrinterList::CopyPrinterListConfigFromAppConfig",
                 "NewID (0x%x) was higher than 0x7ffffffe. set to 0 (default) instead. ",
                 static_cast<DWORD>(s.PrinterStartId));
        s.PrinterStartId = 0;
    }
    if (static_cast<DWORD>(s.PreviewPrinterId) > QV_LAST_PRINTER_ID) {
        QV_TRACE(1, "CPrinterList::CopyPrinterListConfigFromAppConfig",
                 "PreviewPrinter (0x%x) was higher than 0x7ffffffe. set to 0 (disabled) instead. ",
                 static_cast<DWORD>(s.PreviewPrinterId));
        s.PreviewPrinterId = 0;
    }

    QV_TRACE(4, "CPrinterList::CopyPrinterListConfigFromAppConfig",
             "PrinterList parameters: \r\n \t\t\t\t\t CachingEnabled=%i \r\n \t\t\t\t\t AddRemoveDetectionEnabled=%i "
             "\r\n \t\t\t\t\t ChangeDetectionEnabled=%i \r\n \t\t\t\t\t IgnoreSystemPrinters=%i \r\n \t\t\t\t\t "
             "MaxWorkerThreadCount=%d \r\n \t\t\t\t\t PrinterStartId=%i \r\n \t\t\t\t\t PreviewPrinterId=%i \r\n "
             "\t\t\t\t\t PreviewPrinter=%s \r\n \t\t\t\t\t DefaultPrinterState=%d \r\n \t\t\t\t\t ConfigServer=%s "
             "\r\n \t\t\t\t\t Number of blocked driver properties=%d\r\n \t\t\t\t\t Caching of Printer IDs=%d",
             s.CachingEnabled ? 1 : 0, s.AddRemoveDetectionEnabled ? 1 : 0, s.ChangeDetectionEnabled ? 1 : 0,
             s.IgnoreSystemPrinters ? 1 : 0, static_cast<int>(s.MaxWorkerThreadCount), s.PrinterStartId,
             s.PreviewPrinterId, s.PreviewPrinter, s.DefaultPrinterState ? 1 : 0, s.ConfigServer,
             s.BlockedDrivers.GetCount(), s.CachePrinterIDs ? 1 : 0);
    // Copied while the lock is still held, because `s` refers to m_Settings, which another thread
    // may change once the lock is released.
    const int maxWorkers = static_cast<int>(s.MaxWorkerThreadCount);
    lock.Unlock();
    configLock.Unlock();
    // The controller's lock comes after the list lock in the lock order, and is taken here alone.
    m_CacheController.SetMaxWorkerCount(maxWorkers == 0 ? 10 : maxWorkers);
    return TRUE;
}

// Turns the configured list of driver names into a map for quick lookup. The value 1 matters:
// UpdateBlockedFlag takes a driver as blocked only when its value is above 0.
void CPrinterList::SetBlockedDrivers()
{
    CSingleLock lock(&m_csBlockedDrivers, TRUE);
    m_BlockedDrivers.RemoveAll();
    for (POSITION pos = m_Settings.BlockedDrivers.GetHeadPosition(); pos != nullptr;)
        m_BlockedDrivers.SetAt(m_Settings.BlockedDrivers.GetNext(pos), 1);
}

void CPrinterList::UpdateBlockedFlag(CPrinterInfo& info)
{
    CSingleLock lock(&m_csBlockedDrivers, TRUE);
    DWORD value = 0;
    // Sets the flag both ways, so a record whose driver has changed to one that is not blocked
    // loses its old mark. Call it again whenever m_strDriver changes.
    info.m_bBlocked = m_BlockedDrivers.Lookup(info.m_strDriver, value) && value > 0 ? 1 : 0;
}

BOOL CPrinterList::Initialize(LPCWSTR defaultPrinterName, BOOL keepRunning)
{
    QV_TRACE(4, "CPrinterList::Initialize", "Initializing printer list...");
    StopAll(FALSE);
    // The list lock lives inside RebuildAndStart and is released when it returns. StopAll can
    // therefore wait for the workers after a failure without holding a lock they may need.
    if (RebuildAndStart(defaultPrinterName, keepRunning)) return TRUE;
    StopAll(TRUE);
    return FALSE;
}

BOOL CPrinterList::RebuildAndStart(LPCWSTR defaultPrinterName, BOOL keepRunning)
{
    CSingleLock lock(&m_csList, TRUE);
    if (!BuildPrinterList()) return FALSE;
    QV_TRACE(4, "CPrinterList::Initialize", "Printer list built.");
    // Follows the build because BuildPrinterList loads the stored revision into m_nRevision;
    // advancing it earlier would be overwritten by that load.
    UpdateRevision();
    if (defaultPrinterName != nullptr) SetDefaultPrinterW(defaultPrinterName);
    if (!StartCachingAndObservation(keepRunning) || !SaveToRegistry(FALSE)) return FALSE;
    QV_TRACE(4, "CPrinterList::Initialize", "Printer list initialization finished.");
    return TRUE;
}

void CPrinterList::EnterRecord(const CPrinterInfoHolder& record)
{
    // SetAt replaces a record already stored under the same ID, so callers first make sure that
    // the ID is free in the map.
    m_PrinterMap.SetAt(record->m_nPrinterID, record);
    MarkIdUsed(static_cast<DWORD>(record->m_nPrinterID));
}

// Fills the map in passes: stored records with a usable ID, stored records that need a new one,
// spooler printers without a stored record, and last the preview entry. A FALSE from a later pass
// leaves the map partly filled; Initialize then empties it through StopAll.
BOOL CPrinterList::BuildPrinterList()
{
    QV_TRACE(4, "CPrinterList::BuildPrinterList", "Building printer list...");
    CPrinterIter system(m_Settings.ConfigServer);
    const std::unique_ptr<CPrinterSettingIter> stored(CreateSettingIter());
    if (stored == nullptr || !stored->Initialize()) {
        QV_TRACE(1, "CPrinterList::BuildPrinterList", "Initializing registry printer enumerator failed.");
        return FALSE;
    }
    // Both sources are opened before ResetPrinterList runs, so a failure to read either one leaves
    // the present map untouched.
    if (!m_Settings.IgnoreSystemPrinters && !system.Initialize()) {
        QV_TRACE(1, "CPrinterList::BuildPrinterList", "Initializing system printer enumerator failed.");
        return FALSE;
    }

    m_nRevision = stored->GetRevision();
    ResetPrinterList();

    // Stored printers with a valid ID of their own keep it. Those whose stored ID is out of range or
    // already taken get a new one only after all others are in, so that a broken or duplicated
    // record never pushes a printer that is in order off its ID.
    std::vector<CPrinterInfoHolder> renumber;
    CPrinterInfo record;
    for (bool more = stored->First(&record); more; more = stored->Next(&record)) {
        // The iterator refills `record` at each step, so the map needs an object of its own for
        // each printer.
        CPrinterInfoHolder copy(new (std::nothrow) CPrinterInfo(record));
        if (copy == nullptr) return FALSE;
        if (!m_Settings.IgnoreSystemPrinters) {
            CStringW driver;
            // A stored printer the spooler no longer has stays out; its values go with the next save.
            if (!system.FindAndRemoveFromIterScope(copy->m_strName, &driver)) continue;
            // The spooler's driver name wins over the stored one. This has to happen before
            // UpdateBlockedFlag, which judges the record by its driver.
            if (driver != copy->m_strDriver) {
                QV_TRACE(4, "CPrinterList::BuildPrinterList",
                         "Detected Driver change for printer '%s': new driver '%s'; old driver '%s'",
                         copy->m_strName, driver, copy->m_strDriver);
                copy->m_strDriver = driver;
            }
        }
        UpdateBlockedFlag(*copy);
        const DWORD id = static_cast<DWORD>(copy->m_nPrinterID);
        // With two stored records of ID 5, the first keeps 5 and the second waits in `renumber`.
        // The test looks at the map and not at the used-ID set, so a stored printer also keeps an
        // ID that is merely reserved, such as the preview printer's.
        if (!IsValidPrinterId(id) || m_PrinterMap.PLookup(copy->m_nPrinterID) != nullptr) {
            renumber.push_back(copy);
            continue;
        }
        EnterRecord(copy);
    }

    for (const CPrinterInfoHolder& copy : renumber) {
        const DWORD oldId = static_cast<DWORD>(copy->m_nPrinterID);
        BOOL found = FALSE;
        const DWORD newId = GenerateNewId(nullptr, found);
        if (newId == QV_NO_PRINTER_ID) return FALSE;
        copy->m_nPrinterID = static_cast<int>(newId);
        // Only a duplicate is traced here; a record whose stored ID was out of range gets its new
        // one without this line.
        if (IsValidPrinterId(oldId)) {
            QV_TRACE(1, "CPrinterList::BuildPrinterList", "found already used ID %d. new printer id: %d for printer <%s>",
                     static_cast<int>(oldId), static_cast<int>(newId), copy->m_strName);
        }
        EnterRecord(copy);
    }

    // The first pass struck every matched printer out of the snapshot, so this walk meets only
    // printers that no stored record covers.
    if (!m_Settings.IgnoreSystemPrinters) {
        CStringW name;
        for (bool more = system.First(&name); more; more = system.Next(&name)) {
            BOOL found = FALSE;
            const DWORD newId = GenerateNewId(nullptr, found);
            if (newId == QV_NO_PRINTER_ID) return FALSE;
            CPrinterInfoHolder created(new (std::nothrow) CPrinterInfo());
            if (created == nullptr) return FALSE;
            created->m_nPrinterID = static_cast<int>(newId);
            created->m_strName = name;
            created->m_bEnabled = m_Settings.DefaultPrinterState ? 1 : 0;
            // Reads the entry the walk stands on, so it must come before the step to the next
            // printer.
            system.GetDriverName(&created->m_strDriver);
            UpdateBlockedFlag(*created);
            EnterRecord(created);
        }
    }

    // A printer whose driver information cannot be read stays in the list; the failure is only
    // traced. The preview entry is added after this loop because it has no spooler queue to ask.
    for (POSITION pos = m_PrinterMap.GetStartPosition(); pos != nullptr;) {
        int id = 0;
        CPrinterInfoHolder info;
        m_PrinterMap.GetNextAssoc(pos, id, info);
        if (!info->UpdatePrinterDriverInfo()) QV_TRACE(1, "CPrinterList::BuildPrinterList", "could not retrieve vendor");
    }
    return AddPreviewPrinter();
}

BOOL CPrinterList::AddPreviewPrinter()
{
    if (m_Settings.PreviewPrinterId <= 0) return TRUE;
    CPrinterInfoHolder preview(new (std::nothrow) CPrinterInfo());
    if (preview == nullptr) return FALSE;
    preview->m_nPrinterID = m_Settings.PreviewPrinterId;
    preview->m_strName = m_Settings.PreviewPrinter;
    preview->m_strClass = QV_PREVIEW_PRINTER_CLASS;
    preview->m_bEnabled = m_Settings.DefaultPrinterState ? 1 : 0;
    preview->m_bVirtual = 1;
    // Set directly instead of through UpdateBlockedFlag, since the entry has no driver name to
    // look up. It keeps property fetches away from a printer without a queue.
    preview->m_bBlocked = 1;
    // Asks the map and not the used-ID set, where the configured preview ID is already marked as
    // reserved. If preview ID 7 is held by a stored printer, that printer keeps 7 and the preview
    // entry gets a new ID.
    if (m_PrinterMap.PLookup(preview->m_nPrinterID) != nullptr) {
        BOOL found = FALSE;
        const DWORD newId = GenerateNewId(nullptr, found);
        if (newId == QV_NO_PRINTER_ID) return FALSE;
        QV_TRACE(1, "CPrinterList::AddPreviewPrinter",
                 "PreviewPrinter set to ID %d but ID is already used by other printer. new preview id: %d",
                 preview->m_nPrinterID, static_cast<int>(newId));
        preview->m_nPrinterID = static_cast<int>(newId);
    }
    EnterRecord(preview);
    return TRUE;
}

void CPrinterList::ResetPrinterList()
{
    // BuildPrinterList and StopAll come here with the lock already held, which works because the
    // lock is recursive.
    CSingleLock lock(&m_csList, TRUE);
    QV_TRACE(4, "CPrinterList::ResetPrinterList", "Reset printer list");
    // Puts the reserved IDs back as well, so the set is ready for GenerateNewId as soon as the map
    // is empty.
    ResetUsedIds();
    m_PrinterMap.RemoveAll();
    m_PropertyCache.RemoveAll();
}

void CPrinterList::StopAll(BOOL wait)
{
    // The observers stop before the lock is taken and the workers are waited for after it is
    // released: both may be inside a report that waits for the list lock.
    m_stopping.store(true);
    StopObservers();
    {
        CSingleLock lock(&m_csList, TRUE);
        ResetPrinterList();
    }
    // A report that held the list lock before the flag was set may have started observers since.
    StopObservers();
    if (wait) WaitForWorkers();
    m_stopping.store(false);
}

// StopAll calls this twice in a row, so each of these stops has to cope with nothing running.
void CPrinterList::StopObservers()
{
    m_DefaultPrinter.StopObserve();
    m_PrinterObserver.StopObserve();
    m_CacheController.Cancel();
    m_PreferenceObserver.StopObserve();
    m_NetworkPreferenceObserver.StopObserve();
}

void CPrinterList::WaitForWorkers()
{
    CCacheWorker::WaitForPendigWorkers();
    CPrinterObserverWorker::WaitForPendigWorkers();
}

BOOL CPrinterList::GetPrinterInfo(DWORD printerId, CPrinterInfo* info)
{
    QV_TRACE(4, "CPrinterList::GetPrinterInfo", "GetPrinterInfo Id=%i PInfo=%X", static_cast<int>(printerId),
             Address(info));
    if (info == nullptr) return FALSE;
    // The record is copied under the lock, so the caller can use it afterwards without one. The
    // assignment leaves the target's last-used stamp as it was. QV_DEFAULT_PRINTER_ID is not
    // translated here: it is looked up as the plain key -1.
    CSingleLock lock(&m_csList, TRUE);
    CPrinterInfoHolder found;
    if (!m_PrinterMap.Lookup(static_cast<int>(printerId), found)) return FALSE;
    *info = *found;
    return TRUE;
}

BOOL CPrinterList::GetPrinterInfo(LPCWSTR printerName, CPrinterInfo* info)
{
    if (printerName == nullptr || info == nullptr) return FALSE;
    QV_TRACE(4, "CPrinterList::GetPrinterInfo", "GetPrinterInfo Printer=%s PInfo=%X", printerName, Address(info));
    CSingleLock lock(&m_csList, TRUE);
    // The map is keyed by ID, so a name takes a walk over the records, which ends at the first
    // exact match.
    for (POSITION pos = m_PrinterMap.GetStartPosition(); pos != nullptr;) {
        int id = 0;
        CPrinterInfoHolder record;
        m_PrinterMap.GetNextAssoc(pos, id, record);
        if (record->m_strName == printerName) {
            *info = *record;
            return TRUE;
        }
    }
    return FALSE;
}

CString CPrinterList::GetOwnDefaultPrinterName()
{
    CSingleLock lock(&m_csList, TRUE);
    return m_strDefaultPrinter;
}

BOOL CPrinterList::GetDefaultPrinterName(CString& name)
{
    if (!m_strDefaultPrinter.IsEmpty()) {
        name = m_strDefaultPrinter;
        return TRUE;
    }
    // With a configuration the answer is TRUE even when the name found is empty, so a caller that
    // needs a name must test the text as well.
    if (m_Env.Config != nullptr) {
        name = m_Settings.UseWDefault ? CConfiguration::GetWindowsDefaultPrinter() : m_Settings.SelectedPrinter;
        return TRUE;
    }
    // The user's Windows default printer, as the default printer watcher reads it.
    name = CConfiguration::GetWindowsDefaultPrinter();
    return name.IsEmpty() ? FALSE : TRUE;
}

DWORD CPrinterList::GetDefaultPrinterId()
{
    QV_TRACE(4, "CPrinterList::GetDefaultPrinterId", "GetDefaultPrinterId...");
    // GetDefaultPrinterName reads the list's own name, which SetDefaultPrinterW changes under the lock.
    CSingleLock lock(&m_csList, TRUE);
    CString name;
    if (!GetDefaultPrinterName(name)) return 0;
    CPrinterInfo info;
    // GetPrinterInfo takes the list lock a second time on this thread. The 0 returned on failure
    // is not a valid printer ID, so it cannot be mistaken for one.
    if (GetPrinterInfo(name, &info)) return static_cast<DWORD>(info.m_nPrinterID);
    QV_TRACE(1, "CPrinterList::GetDefaultPrinterId", "Requesting default printer id failed.");
    return 0;
}

// "\\SRV\Laser" equals "\\srv\Laser": after the leading pair both have their separator at position
// 3, the servers match without letter case and "\Laser" matches exactly. "\\srv\laser" differs
// from both because of the share name.
BOOL CPrinterList::ComparePrinterNames(LPCWSTR first, LPCWSTR second)
{
    if (first == nullptr || second == nullptr) return FALSE;
    const std::u16string_view a(first);
    const std::u16string_view b(second);
    if (!a.starts_with(u"\\\\") || !b.starts_with(u"\\\\")) return a == b ? TRUE : FALSE;

    const std::u16string_view restA = a.substr(2);
    const std::u16string_view restB = b.substr(2);
    const std::size_t slashA = restA.find(u'\\');
    const std::size_t slashB = restB.find(u'\\');
    // Different separator positions mean server names of different length, which cannot be equal.
    if (slashA != slashB) return FALSE;
    // The positions are equal here, so neither name has a share part; such names are compared
    // exactly, letter case included.
    if (slashA == std::u16string_view::npos) return restA == restB ? TRUE : FALSE;
    // Server names know no letter case; share names keep theirs.
    if (platform::CompareNoCase(restA.substr(0, slashA), restB.substr(0, slashB)) != 0) return FALSE;
    return restA.substr(slashA) == restB.substr(slashB) ? TRUE : FALSE;
}

BOOL CPrinterList::IsPrinterInList(LPCWSTR printerName)
{
    if (printerName == nullptr) return FALSE;
    for (POSITION pos = m_PrinterMap.GetStartPosition(); pos != nullptr;) {
        int id = 0;
        CPrinterInfoHolder record;
        m_PrinterMap.GetNextAssoc(pos, id, record);
        if (record->m_strName == printerName) return TRUE;
    }
    return FALSE;
}

HWND CPrinterList::OwnNotifierWindow() const
{
    return m_Notifier.GetWindow();
}

// Members are initialized in the order the class declares them: m_lock comes before m_pos, so the
// start position is read with the lock already held. Changing that order would read the map
// unguarded.
CPrinterListIterator::CPrinterListIterator(CPrinterList& list)
    : m_list(list), m_lock(&list.GetLock(), TRUE), m_pos(list.GetPrinterMap().GetStartPosition())
{
}

bool CPrinterListIterator::Next(CPrinterInfoHolder& record)
{
    // Covers an empty map as well as the end of the walk; `record` then keeps whatever the caller
    // had in it.
    if (m_pos == nullptr) return false;
    int id = 0;
    // GetNextAssoc moves m_pos on as it reads. The key is dropped because the record carries its
    // own m_nPrinterID.
    m_list.GetPrinterMap().GetNextAssoc(m_pos, id, record);
    return true;
}
