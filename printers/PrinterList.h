// The service's list of the printers it offers to print servers, one per process, owned by the
// run-time core: one record per printer keyed by a stable printer ID, built by merging the list
// stored in the registry (CPrinterSettingIter) with the spooler's printers (CPrinterIter).
//
// The list lock guards the settings, the printer map, the property cache, the default printer name
// and the revision. It is recursive, so an operation may call another on the same thread. Lock order:
// the run-time core's configuration lock, then the list lock, then the blocked-driver map's lock.
// Code outside the list that walks the map does so through CPrinterListIterator, which holds the lock.
//
// The files: PrinterList.cpp (settings, building, lookups), PrinterIds.cpp (the used-ID set and the
// choice of new IDs), PrinterListStore.cpp (saving, restoring, revision).
#pragma once

#include <atomic>
#include <memory>
#include <set>

#include "classlib/Collections.h"
#include "classlib/String.h"
#include "classlib/Sync.h"
#include "foundation/config/PrinterArchiveServices.h"
#include "foundation/config/PrinterListServices.h"
#include "foundation/files/AdvancedMemFile.h"
#include "foundation/config/RunModes.h"
#include "foundation/services/AppServices.h"
#include "foundation/services/PreviewLoader.h"
#include "foundation/common/ClassPtr.h"
#include "printers/Bitfield.h"
#include "printers/ConfigChangeNotifier.h"
#include "printers/PrinterInfo.h"
#include "printers/PrinterProperty.h"
#include "printers/observation/CacheController.h"
#include "printers/observation/DefaultPrinter.h"
#include "printers/observation/NetworkPrinterPreferenceObserver.h"
#include "printers/observation/ObserverListeners.h"
#include "printers/observation/PrinterObserver.h"
#include "printers/observation/PrinterPreferenceObserver.h"

class CArchive;
class CPrinterSettingIter;
class CSpoolerObserver;

// IDs are 1 .. 0x7FFFFFFE. 0x7FFFFFFF says that no ID is left; 0xFFFFFFFF given to the property and
// status queries means the default printer.
constexpr DWORD QV_FIRST_PRINTER_ID = 1;
constexpr DWORD QV_LAST_PRINTER_ID = 0x7FFFFFFE;
constexpr DWORD QV_NO_PRINTER_ID = 0x7FFFFFFF;
constexpr DWORD QV_DEFAULT_PRINTER_ID = 0xFFFFFFFF;

inline bool IsValidPrinterId(DWORD id)
{
    return id >= QV_FIRST_PRINTER_ID && id <= QV_LAST_PRINTER_ID;
}

// The preview printer entry's class and its name's string.
inline constexpr const char16_t* QV_PREVIEW_PRINTER_CLASS = u"$QVPM$";
constexpr UINT IDS_PREVIEW_PRINTER = 57683;

using CPrinterInfoHolder = Orvalis::System::Types::CClassPtr<CPrinterInfo>;
using CPrinterMap = CMap<int, int, CPrinterInfoHolder, const CPrinterInfoHolder&>;
using CPropertyBlobHolder = Orvalis::System::Types::CClassPtr<CAdvMemFile>;
using CPropertyCache = CMap<int, int, CPropertyBlobHolder, const CPropertyBlobHolder&>;
using CPrinterInfoList = CList<CPrinterInfo, const CPrinterInfo&>;

// The list's settings, copied from the running configuration; the names are the ones the list traces.
struct CPrinterListSettings {
    bool CachingEnabled = true;
    bool AddRemoveDetectionEnabled = true;
    bool ChangeDetectionEnabled = true;
    bool IgnoreSystemPrinters = false;
    // Nothing of the list is written to the registry (SetIDList 0, and the /GUI instance).
    bool NoPersistence = false;
    DWORD MaxWorkerThreadCount = 10;
    int PrinterStartId = 1;
    int PreviewPrinterId = 0;
    CString PreviewPrinter;
    bool DefaultPrinterState = true;
    CString ConfigServer;
    CStringList BlockedDrivers{10};
    bool CachePrinterIDs = false;
    // The running configuration's default printer settings. The service thread rewrites the
    // configuration under the configuration lock, which the list's readers (under the list lock) may
    // not take, so the list reads its own copy; whoever loads or copies the running configuration
    // refreshes it (SetDefaultPrinterSettings).
    CString SelectedPrinter;
    bool UseWDefault = true;
    bool DefaultState = true;
};

class CFullConfiguration;

// What the printer list's owner hands it when it makes it: the running configuration with its lock,
// the process's modes and the preview loader. Each may be null: without a configuration the list keeps
// its default settings, without modes it behaves as a service's, without a loader no request sees a
// preview. The owner keeps them alive for as long as the list lives.
struct CPrinterListEnvironment {
    CCriticalSection* ConfigLock = nullptr;
    CFullConfiguration* Config = nullptr;
    const CRunModes* Modes = nullptr;
    CPreviewLoader* Preview = nullptr;
};

// The listener faces, in this order: the cache controller, the printer observer, the default printer
// watcher, the two per-user settings watchers and the configuration-change notifier report through
// them, each on its own thread (the notifier on the thread that made the list).
class CPrinterList : public CCacheEventListener,
                     public CPrinterObserverListener,
                     public CDefaultPrinterListener,
                     public CPreferenceListener,
                     public CConfigChangesSink,
                     public CPrinterListServices,
                     public CPrinterArchiveServices {
public:
    CPrinterList() : CPrinterList(CPrinterListEnvironment{}) {}
    explicit CPrinterList(const CPrinterListEnvironment& environment);
    CPrinterList(const CPrinterList&) = delete;
    CPrinterList& operator=(const CPrinterList&) = delete;
    // Stops everything, waiting for the workers, and frees the members.
    virtual ~CPrinterList();

    // ---- Settings and building (PrinterList.cpp)

    // Copies the settings from the running configuration (none: they stay). Takes the configuration
    // lock and then the list lock, so the caller holds the list lock not.
    virtual BOOL CopyPrinterListConfigFromAppConfig();
    // The registry iterator the list reads and writes its stored form with; the caller owns it.
    virtual CPrinterSettingIter* CreateSettingIter();

    // Stops, rebuilds, advances the revision, sets the default printer (a null name leaves it),
    // starts caching and observation and saves without notification. A failed build ends stopped.
    // It stops the watchers and waits for their threads, which may be waiting for the list lock inside
    // a report: never called with the list lock held.
    BOOL Initialize(LPCWSTR defaultPrinterName, BOOL keepRunning);
    // Fills the map from the registry and the spooler. The caller holds the list lock.
    BOOL BuildPrinterList();
    // Empties the map and the property cache and resets the used IDs.
    void ResetPrinterList();
    // Stops the background work and empties the list; with `wait` also waits for the workers.
    void StopAll(BOOL wait);

    // A copy of the record of that ID, or of the record with exactly that name (letter case counts).
    BOOL GetPrinterInfo(DWORD printerId, CPrinterInfo* info);
    BOOL GetPrinterInfo(LPCWSTR printerName, CPrinterInfo* info);
    // The list's own default printer name, else the configuration's default printer, else the user's
    // Windows default printer. Takes no lock: every caller holds the list lock.
    BOOL GetDefaultPrinterName(CString& name);
    // 0 when the default printer is not in the list.
    DWORD GetDefaultPrinterId();
    // UNC names ("\\server\share") compare the server part without letter case and the rest exactly;
    // anything else compares exactly.
    static BOOL ComparePrinterNames(LPCWSTR first, LPCWSTR second);
    // A record has exactly that name. The caller holds the list lock.
    BOOL IsPrinterInList(LPCWSTR printerName);
    void UpdateBlockedFlag(CPrinterInfo& info);
    void SetBlockedDrivers();

    // ---- Printer IDs (PrinterIds.cpp). All but ClearCachedPrinterIDs run under the list lock.

    // Clears the used IDs and marks the reserved ones: 1 .. PrinterStartId-1 and PreviewPrinterId.
    void ResetUsedIds();
    // A new ID, marked as used; QV_NO_PRINTER_ID when none is left. With CachePrinterIDs every ID
    // stored in the registry is avoided, and a printer stored under `printerName` gets its stored ID
    // back (`foundStored`) unless another printer of the list holds it.
    DWORD GenerateNewId(LPCWSTR printerName, BOOL& foundStored);
    // The ID of a printer that left the map becomes free, unless it is reserved.
    void FreeId(DWORD printerId);
    // The ID is marked in the used-ID set (a reserved ID is, without a record).
    BOOL IsIdUsed(DWORD printerId) const;
    BOOL IsReservedId(DWORD printerId) const;
    // Deletes the stored values of every stored printer the spooler no longer has (the spooler of the
    // configuration's print server, as the list enumerates it). Takes no list lock.
    // Looks for the printers on `server` (the configuration's print server) and uses the client key
    // the configuration prefers.
    static BOOL ClearCachedPrinterIDs(const CString& server, bool userHivePreferred);

    // ---- Saving, restoring and the revision (PrinterListStore.cpp)

    // Writes every record, then deletes the stored values no record owns any more; with `notify`
    // tells the other processes' notifier windows. The caller holds the list lock.
    BOOL SaveToRegistry(BOOL notify);
    BOOL SaveToRegistryAndNotify();
    DWORD GetRevision();
    // Advances the revision (never to 0 or 1 after a wrap) and stores it.
    void UpdateRevision();
    // Reads `count` records from the archive and, only when every one is good, replaces the list with
    // them, advances the revision and saves with notification. Otherwise the list stays as it was.
    BOOL RestoreFromArchiveStream(DWORD count, CArchive& ar);
    // The configuration archive's faces of the two steps above (the records apart from the list
    // first, the list replaced later) and of the writer's walk over the map.
    CCriticalSection& GetArchiveLock() override { return m_csList; }
    DWORD GetArchivePrinterCount() override;
    void StorePrintersToArchive(CArchive& ar) override;
    std::unique_ptr<CArchivedPrinters> ReadPrintersFromArchive(DWORD count, CArchive& ar) override;
    BOOL RestoreArchivedPrinters(const CArchivedPrinters& printers) override;
    // Rebuilds the list; without add/remove detection reports the printers that came and went. The
    // lock is not held over the rebuild (see Initialize), so the caller must not hold it either.
    void ReloadAndDiff(CPrinterInfoList& added, CPrinterInfoList& removed);

    // ---- Properties, status and per-printer settings (PrinterListProps.cpp)

    // The printer's property blob as the options ask for it, from the cache when it holds one, else
    // from the driver with the list lock released meanwhile. QV_DEFAULT_PRINTER_ID: the default printer.
    bool GetPrinterProps(DWORD printerId, CAdvMemFile* blob, const PropertyRequestOptions& options);
    // The record's status-high word; with `reset` bit 0 of it is cleared afterwards.
    bool GetPrinterStatusHigh(DWORD printerId, DWORD* value, bool reset);
    // The spooler's status of the printer, asked without the list lock.
    bool GetPrinterStatusLow(DWORD printerId, DWORD* value);
    // Changes the record of that ID when its name is exactly `printerName`; the caller saves.
    void SetPrinterInfo(DWORD printerId, LPCWSTR printerName, bool enabled, LPCWSTR printerClass, LPCWSTR param);
    // Sets the list's own default printer name (empty: follow the configuration or the user).
    void SetDefaultPrinterW(LPCWSTR printerName) override;
    // The running configuration's SelectedPrinter, UseWDefault and DefaultState, as the list keeps
    // them. Takes the list lock; the caller may hold the configuration lock.
    void SetDefaultPrinterSettings(LPCWSTR selectedPrinter, bool useWindowsDefault, bool defaultState) override;
    // The caller holds the list lock.
    void CacheNewDefaultPrinter(LPCWSTR printerName);
    void EnableAllPrinters(bool enable) override;
    // The caller holds the list lock for these four.
    bool UpdateCache(bool keepRunning);
    BOOL StartCachingAndObservation(BOOL keepRunning);
    bool RestartChangeObserver();
    bool StartAllChangeObserversIfNeeded();
    bool UpdateCachingSetting() override;

    // ---- Change reports and notifications (PrinterListChanges.cpp)

    void UpdateCacheEntry(DWORD printerId, const CString& printerName, const CPrinterProperty& properties) override;
    void PrinterChanged(DWORD printerId, LPCWSTR printerName, LPCWSTR newName, DWORD rootCause) override;
    BOOL IsReady() override { return TRUE; }
    void PrinterDeleted(const CDeletedPrinterList& deleted) override;
    void PrinterAdded(const CAddedPrinterList& added) override;
    void PrinterAddedAndDeleted(const CAddedPrinterList& added, const CDeletedPrinterList& deleted) override;
    void DefaultPrinterChanged(const CString& oldName, const CString& newName) override;
    void PrinterPreferenceChanged(const CString& printerName) override;
    void OnConfigChanged() override;
    // Windows of this process that get WM_PRINTERLIST_CHANGED, each once, in registration order.
    void RegisterWindow(HWND window, bool add);
    // The caller holds the list lock.
    void NotifyRegisteredWindows();
    void CheckForChangedDriver(LPCWSTR printerName, const CPrinterInfo& record);
    static bool GetPrinterDriverDirectly(LPCWSTR printerName, CString& driver, CString& vendor);

    // For tests, which cannot wait the observer's quiet period of 6 s for every report.
    CPrinterObserver& GetPrinterObserver() { return m_PrinterObserver; }
    CCacheController& GetCacheController() { return m_CacheController; }
    // Whether the property cache holds a blob for the ID, and its length. Under the list lock.
    bool GetCachedBlobLength(DWORD printerId, ULONGLONG& length);
    HWND GetNotifierWindow() const { return OwnNotifierWindow(); }

    // ---- For code that reads the list

    CCriticalSection& GetLock() { return m_csList; }
    // The caller holds the list lock while it uses the map.
    const CPrinterMap& GetPrinterMap() const { return m_PrinterMap; }
    const CPrinterListSettings& GetSettings() const { return m_Settings; }
    // The name SetDefaultPrinterW gave, under the list lock.
    CString GetOwnDefaultPrinterName();


private:
    BOOL IsConfigurationMode() const { return m_Env.Modes != nullptr ? m_Env.Modes->IsConfigurationMode() : FALSE; }
    bool IsGUIInstance() const { return m_Env.Modes != nullptr && m_Env.Modes->m_bGUIMode != 0; }

    // Steps of Initialize after the stop, under the list lock; FALSE leaves whatever had started.
    BOOL RebuildAndStart(LPCWSTR defaultPrinterName, BOOL keepRunning);
    // Stops the watchers, the observer and the property requests; never with the list lock held by a
    // caller that then waits for their threads.
    void StopObservers();
    static void WaitForWorkers();
    // Adds one entry of an added-printers report; false when no ID is left (the report then stops).
    bool AddReportedPrinter(const CString& entry, bool restoreStored, bool defaultGetsCached);
    // Removes one entry of a deleted-printers report.
    void RemoveReportedPrinter(const _tagShortPrinterInfo& entry, bool compareDrivers, bool alwaysFreeId);
    // The end of an add or delete report: observe anew, advance, save with notification, tell windows.
    void FinishMembershipChange();
    // Puts a renamed default printer into the configuration's SelectedPrinter; without the list lock.
    void FollowRenameInConfiguration(const CString& newName);
    // Copies the blob, whole or as the options ask for. False when the extraction fails.
    static bool CopyRequestedParts(CMemFile& source, CAdvMemFile& destination, const PropertyRequestOptions& options);

    // Enters the record under its ID and marks the ID as used.
    void EnterRecord(const CPrinterInfoHolder& record);
    void MarkIdUsed(DWORD printerId);
    // A printer of the list (or the preview entry) owns the ID.
    bool IsIdHeldByPrinter(DWORD printerId) const;
    // A record for the preview printer entry when the settings ask for one.
    BOOL AddPreviewPrinter();
    // The list's own notifier window, which its saves never notify.
    HWND OwnNotifierWindow() const;

    const CPrinterListEnvironment m_Env;
    // What the list's property requests read.
    CServicePropertyEnvironment m_RequestEnvironment;
    CCriticalSection m_csList;
    // Set while StopAll runs: a watcher's report that reaches the list then starts no observer,
    // because one started after the observers were stopped would never be stopped or waited for.
    std::atomic<bool> m_stopping{false};
    CPrinterListSettings m_Settings;
    CBitfield m_UsedIds;
    CPrinterMap m_PrinterMap;
    CPropertyCache m_PropertyCache;
    CString m_strDefaultPrinter;
    DWORD m_nRevision = 2;
    CList<HWND, HWND> m_RegisteredWindows{10};
    CCacheController m_CacheController;
    CPrinterObserver m_PrinterObserver;
    CDefaultPrinter m_DefaultPrinter;
    CPrinterPreferenceObserver m_PreferenceObserver;
    CNetworkPrinterPreferenceObserver m_NetworkPreferenceObserver;
    CConfigChangeNotifier m_Notifier;
    CMap<CString, const CString&, DWORD, DWORD> m_BlockedDrivers{10};
    CCriticalSection m_csBlockedDrivers;
    // Made at the first start of observation; runs until the list is destroyed.
    std::unique_ptr<CSpoolerObserver> m_pSpoolerObserver;
};

// Walks the printer map under the list lock: the lock is held from construction to destruction, and
// each step hands out a holder of the record, which keeps it alive while the caller reads it.
class CPrinterListIterator {
public:
    explicit CPrinterListIterator(CPrinterList& list);
    CPrinterListIterator(const CPrinterListIterator&) = delete;
    CPrinterListIterator& operator=(const CPrinterListIterator&) = delete;

    // The next record in ascending ID order; false after the last.
    bool Next(CPrinterInfoHolder& record);
    int GetCount() const { return m_list.GetPrinterMap().GetCount(); }

private:
    CPrinterList& m_list;
    CSingleLock m_lock;
    POSITION m_pos;
};
