// The registry form of the printer list, under "SOFTWARE\Orvalis\Client" (the hive the configuration's
// HKCU switch prefers): the only reader and writer of these values. An iterator over the stored
// printer records, plus single-printer reads, writes and deletions, the revision and the cached
// property blobs.
//
//   PName_<id>       REG_SZ     "<name>,1" or "<name>,0" (enabled or not)
//   PType_<id>       REG_SZ     "<class>,<driver>"
//   PUsed_<id>       REG_DWORD  high 32 bits of the UTC file time of the last save (with ID caching)
//   PCaps_<id>       REG_SZ     the cached property blob
//   PPort_<id>       REG_SZ     a port text, read and deleted, never written
//   PrintersMask     REG_DWORD  enabled bits for PName_ values without the ",1"/",0" suffix (read only)
//   PrinterRevision  REG_DWORD  the list's revision
//
// Prefixes compare case-sensitively. A walk follows the registry's value order, not the IDs. Each
// iterator belongs to the thread that made it.
#pragma once

#include <set>

#include "classlib/Collections.h"
#include "classlib/String.h"
#include "foundation/registry/QvRegKey.h"
#include "printers/BaseIter.h"
#include "printers/PrinterInfo.h"

inline constexpr const char16_t* kPrinterListKeyPath = u"SOFTWARE\\Orvalis\\Client";

using CPrinterInfoPtrList = CList<const CPrinterInfo*, const CPrinterInfo*>;

class CPrinterSettingIter : public CBaseIter<CPrinterInfo> {
public:
    // The client key of HKEY_CURRENT_USER comes first when the configuration prefers it.
    explicit CPrinterSettingIter(bool userHivePreferred = false);
    ~CPrinterSettingIter() override = default;

    // Opens the key for reading unless it is open.
    bool Initialize() override;
    bool IsValid() override { return m_Key.IsOpen(); }
    // The stored printer at or after the position (a "PName_" REG_SZ value with data), with its
    // "PType_", "PPort_" and "PUsed_" values; the record's other fields are left as they were.
    bool Load(CPrinterInfo* info) override;

    // "PrinterRevision", 0 when it is missing, not a REG_DWORD or the key cannot be opened.
    virtual DWORD GetRevision();
    BOOL SetRevision(DWORD revision);

    // Writes every record in order, skipping null and virtual ones; stops at the first failure.
    BOOL SavePrinters(const CPrinterInfoPtrList& printers);
    BOOL SavePrinter(const CPrinterInfo* info);
    // The stored enabled state and class of the record's ID, and its driver where the record has none.
    BOOL LoadStoredSettings(CPrinterInfo* info);
    // True only when both "PName_" and "PType_" were deleted; the other values go regardless.
    BOOL DeleteStoredPrinter(DWORD printerId);
    // Deletes every stored printer value ("PCaps_", "PrintersMask" and "PrinterRevision" stay). With
    // the ID-caching switch on nothing is deleted.
    void ResetAllPrinters();
    // What ResetAllPrinters deletes, except the values of the IDs kept: the values no saved printer
    // owns any more. Run after the saved printers are written, so an interrupted save loses no stored
    // ID. With the ID-caching switch on nothing is deleted. False when the key cannot be written or a
    // deletion failed.
    BOOL DeleteStalePrinters(const std::set<int>& keptIds);

    BOOL GetPrinterCaps(DWORD printerId, CString& caps);
    BOOL SetPrinterCaps(DWORD printerId, LPCWSTR caps);

    void SetCachePrinterIDs(bool on) { m_bCachePrinterIDs = on; }
    bool GetCachePrinterIDs() const { return m_bCachePrinterIDs; }

protected:
    // Opens the key with at least the rights asked for, in the hive order of the configuration.
    bool OpenKey(bool forWriting);

private:
    // The names of the printer values ResetAllPrinters deletes, in the registry's order.
    bool CollectPrinterValueNames(CStringList& names);
    static bool IsPrinterValue(const CString& name, DWORD type);

    bool m_bCachePrinterIDs = false;
    const bool m_bUserHivePreferred;
    CQvRegKey m_Key;
    int m_nMaskCounter = 0;
    DWORD m_nPrinterMask = 0;
};
