// The used-ID set of the printer list and the choice of new printer IDs. Bit i of the set stands for
// ID i+1. After a reset the set covers at least 2000 IDs and holds the reserved ones; it grows as IDs
// beyond it are used and never shrinks while the list lives.
#include <memory>
#include <set>

#include "foundation/services/AppServices.h"
#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"
#include "printers/PrinterIter.h"
#include "printers/PrinterList.h"
#include "printers/PrinterSettingIter.h"

namespace {

constexpr DWORD kMinimumCoveredIds = 2000;
// How far beyond a stored ID the scratch set of stored IDs grows at once.
constexpr DWORD kStoredIdSlack = 10;

DWORD BitOf(DWORD printerId)
{
    return printerId - 1;
}

}  // namespace

void CPrinterList::ResetUsedIds()
{
    m_UsedIds.ClearAll();
    const int highest = m_Settings.PrinterStartId > m_Settings.PreviewPrinterId ? m_Settings.PrinterStartId
                                                                                : m_Settings.PreviewPrinterId;
    const DWORD covered = highest <= static_cast<int>(kMinimumCoveredIds) ? kMinimumCoveredIds : static_cast<DWORD>(highest);
    if (m_UsedIds.GetSize() < covered) m_UsedIds.SetSize(covered);

    const DWORD startId = static_cast<DWORD>(m_Settings.PrinterStartId);
    if (startId > 1) m_UsedIds.SetRange(BitOf(1), BitOf(startId - 1));
    if (m_Settings.PreviewPrinterId > 0) m_UsedIds.SetBit(BitOf(static_cast<DWORD>(m_Settings.PreviewPrinterId)));
}

BOOL CPrinterList::IsReservedId(DWORD printerId) const
{
    if (printerId < static_cast<DWORD>(m_Settings.PrinterStartId)) return TRUE;
    return m_Settings.PreviewPrinterId > 0 && printerId == static_cast<DWORD>(m_Settings.PreviewPrinterId) ? TRUE : FALSE;
}

void CPrinterList::MarkIdUsed(DWORD printerId)
{
    if (!IsValidPrinterId(printerId)) return;
    if (BitOf(printerId) >= m_UsedIds.GetSize()) m_UsedIds.SetSize(printerId);
    m_UsedIds.SetBit(BitOf(printerId));
}

BOOL CPrinterList::IsIdUsed(DWORD printerId) const
{
    return IsValidPrinterId(printerId) && m_UsedIds.IsSet(BitOf(printerId)) ? TRUE : FALSE;
}

void CPrinterList::FreeId(DWORD printerId)
{
    // A reserved ID is kept from automatic choices whatever became of the printer that held it.
    if (!IsValidPrinterId(printerId) || IsReservedId(printerId)) return;
    m_UsedIds.ClearBit(BitOf(printerId));
}

bool CPrinterList::IsIdHeldByPrinter(DWORD printerId) const
{
    if (m_Settings.PreviewPrinterId > 0 && printerId == static_cast<DWORD>(m_Settings.PreviewPrinterId)) return true;
    CPrinterInfoHolder holder;
    return m_PrinterMap.Lookup(static_cast<int>(printerId), holder) != FALSE;
}

DWORD CPrinterList::GenerateNewId(LPCWSTR printerName, BOOL& foundStored)
{
    foundStored = FALSE;
    CBitfield stored(m_UsedIds.GetSize());

    if (m_Settings.CachePrinterIDs) {
        const std::unique_ptr<CPrinterSettingIter> iter(CreateSettingIter());
        if (iter == nullptr || !iter->Initialize()) {
            QV_TRACE(1, "CPrinterList::GenerateNewId", "Initializing registry printer enumerator failed.");
        } else {
            CPrinterInfo record;
            for (bool more = iter->First(&record); more; more = iter->Next(&record)) {
                const DWORD id = static_cast<DWORD>(record.m_nPrinterID);
                if (!IsValidPrinterId(id)) continue;
                if (BitOf(id) >= stored.GetSize()) stored.SetSize(id + kStoredIdSlack);
                stored.SetBit(BitOf(id));
                if (printerName == nullptr || record.m_strName != printerName) continue;
                // The printer's own stored ID is its own even when the ID lies in the reserved range
                // (the start ID was raised after it was stored); only another printer of the list
                // holding it keeps it from coming back.
                if (IsIdHeldByPrinter(id)) {
                    QV_TRACE(1, "CPrinterList::GenerateNewId",
                             "found already used registry ID %d. registry ID not used for printer <%s>",
                             static_cast<int>(id), printerName);
                    continue;
                }
                MarkIdUsed(id);
                foundStored = TRUE;
                QV_TRACE(4, "CPrinterList::GenerateNewId", "found cached registry ID %d for printer <%s>",
                         static_cast<int>(id), printerName);
                return id;
            }
        }
    }

    const DWORD lowest = m_UsedIds.FirstClearInBoth(stored, 0);
    if (lowest < m_UsedIds.GetSize()) {
        m_UsedIds.SetBit(lowest);
        QV_TRACE(4, "CPrinterList::GenerateNewId", "Found free id %i.", static_cast<int>(lowest + 1));
        return lowest + 1;
    }

    // Beyond the covered IDs: the next one that no stored printer keeps, so that an ID stored for a
    // printer that is gone is not handed to another printer.
    const DWORD candidateBit = stored.FirstClear(m_UsedIds.GetSize());
    if (candidateBit >= QV_LAST_PRINTER_ID) return QV_NO_PRINTER_ID;
    const DWORD candidate = candidateBit + 1;
    m_UsedIds.SetSize(candidate);
    m_UsedIds.SetBit(candidateBit);
    QV_TRACE(4, "CPrinterList::GenerateNewId", "Generated new id %i.", static_cast<int>(candidate));
    return candidate;
}

BOOL CPrinterList::ClearCachedPrinterIDs(const CString& server, bool userHivePreferred)
{
    // The printers are looked for where the list looks for them: on the configuration's print
    // server, so a stored printer of a cluster's server is not taken for a gone one.
    CPrinterIter system(server);
    CPrinterSettingIter stored(userHivePreferred);
    if (!stored.Initialize()) {
        QV_TRACE(1, "CPrinterList::ClearCachedPrinterIDs",
                 "Initializing registry printer enumerator for ClearCachedPrinterIDs failed.");
        return FALSE;
    }
    if (!system.Initialize()) {
        QV_TRACE(1, "CPrinterList::ClearCachedPrinterIDs",
                 "Initializing system printer enumerator for ClearCachedPrinterIDs failed.");
        return FALSE;
    }

    std::set<DWORD> gone;
    CPrinterInfo record;
    for (bool more = stored.First(&record); more; more = stored.Next(&record)) {
        if (system.FindAndRemoveFromIterScope(record.m_strName, nullptr)) continue;
        const DWORD id = static_cast<DWORD>(record.m_nPrinterID);
        if (IsValidPrinterId(id)) gone.insert(id);
    }

    BOOL result = TRUE;
    for (DWORD id : gone) {
        QV_TRACE(4, "CPrinterList::ClearCachedPrinterIDs", "Deleting printer %d from printer cache",
                 static_cast<int>(id));
        if (!stored.DeleteStoredPrinter(id)) result = FALSE;
    }
    QV_TRACE(4, "CPrinterList::ClearCachedPrinterIDs", "Finished ClearCachedPrinterIDs.");
    return result;
}
