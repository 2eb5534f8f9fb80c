// Saving the printer list to its registry form, the revision that print servers poll, the list a
// configuration client sends in the configuration archive, and the re-read with its difference.
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "classlib/Archive.h"
#include "foundation/log/DebugLog.h"
#include "platform/RegistryTransaction.h"
#include "printers/ConfigChangedMessage.h"
#include "printers/PrinterList.h"
#include "printers/PrinterSettingIter.h"

BOOL CPrinterList::SaveToRegistry(BOOL notify)
{
    CSingleLock lock(&m_csList, TRUE);
    if (m_Settings.NoPersistence) return TRUE;
    QV_TRACE(4, "CPrinterList::SaveToRegistry", "Saving printer list...");

    const std::unique_ptr<CPrinterSettingIter> iter(CreateSettingIter());
    BOOL saved = FALSE;
    if (iter != nullptr) {
        iter->SetCachePrinterIDs(m_Settings.CachePrinterIDs);
        CPrinterInfoPtrList records;
        std::set<int> savedIds;
        for (POSITION pos = m_PrinterMap.GetStartPosition(); pos != nullptr;) {
            int id = 0;
            CPrinterInfoHolder record;
            m_PrinterMap.GetNextAssoc(pos, id, record);
            records.AddTail(record.Get());
            if (!record->m_bVirtual) savedIds.insert(record->m_nPrinterID);
        }
        // One registry transaction: a save that fails or is killed half-way leaves the old list as it
        // was, and readers in other processes never see a mix. Without one (the store refused to
        // begin) every printer is still written before anything is deleted, so each stored printer
        // keeps its ID and the next save finishes the job.
        platform::registry::Transaction transaction;
        saved = iter->SavePrinters(records) && iter->DeleteStalePrinters(savedIds) &&
                        (transaction.Status() != ERROR_SUCCESS || transaction.Commit() == ERROR_SUCCESS)
                    ? TRUE
                    : FALSE;
    }
    if (!saved) {
        QV_TRACE(4, "CPrinterList::SaveToRegistry", "Saving printer list failed!");
        return FALSE;
    }
    QV_TRACE(4, "CPrinterList::SaveToRegistry", "Printer list saved!");
    if (notify) PostConfigChangedToOthers(OwnNotifierWindow());
    return TRUE;
}

BOOL CPrinterList::SaveToRegistryAndNotify()
{
    CSingleLock lock(&m_csList, TRUE);
    return SaveToRegistry(TRUE);
}

DWORD CPrinterList::GetRevision()
{
    CSingleLock lock(&m_csList, TRUE);
    QV_TRACE(4, "CPrinterList::GetRevision", "Current setting revision (%d).", static_cast<int>(m_nRevision));
    return m_nRevision;
}

void CPrinterList::UpdateRevision()
{
    // Under the list lock whoever calls: the configuration pages advance it too, from their thread.
    CSingleLock lock(&m_csList, TRUE);
    // 0 and 1 never come back after a wrap: servers take them for "no list yet".
    m_nRevision = m_nRevision == 0xFFFFFFFFu ? 2 : m_nRevision + 1;
    if (m_Settings.NoPersistence) return;
    const std::unique_ptr<CPrinterSettingIter> iter(CreateSettingIter());
    if (iter != nullptr && iter->SetRevision(m_nRevision)) {
        QV_TRACE(4, "CPrinterList::UpdateRevision", "Revision updated to %u.", m_nRevision);
    } else {
        QV_TRACE(1, "CPrinterList::UpdateRevision", "SetPersistentRevision failed.");
    }
}

namespace {

// The records of one archive, read and checked apart from the list.
class CArchivedPrinterRecords : public CArchivedPrinters {
public:
    std::vector<CPrinterInfoHolder> records;
};

}  // namespace

BOOL CPrinterList::RestoreFromArchiveStream(DWORD count, CArchive& ar)
{
    std::unique_ptr<CArchivedPrinters> archived;
    try {
        archived = ReadPrintersFromArchive(count, ar);
    } catch (const std::exception& e) {
        QV_TRACE(1, "CPrinterList::RestoreFromArchiveStream", "Got invalid printer from stream!");
        QV_TRACE(1, "CPrinterList::RestoreFromArchiveStream", "%s", e.what());
        return FALSE;
    }
    return archived != nullptr ? RestoreArchivedPrinters(*archived) : FALSE;
}

std::unique_ptr<CArchivedPrinters> CPrinterList::ReadPrintersFromArchive(DWORD count, CArchive& ar)
{
    QV_TRACE(4, "CPrinterList::RestoreFromArchiveStream", "Restoring (%d) printers from CArchive stream...",
             static_cast<int>(count));

    // The peer's records are read and checked apart from the list, which changes only when all of
    // them are good: a broken archive leaves the running list, its revision and its registry form as
    // they were. The archive bounds every text by the bytes that arrive and refuses unknown classes,
    // overlong class names and a record sent twice (a back-reference); the count costs nothing until
    // records arrive for it.
    auto archived = std::make_unique<CArchivedPrinterRecords>();
    for (DWORD i = 0; i < count; ++i) {
        std::unique_ptr<CPrinterInfo> record = ar.ReadOwnedObject<CPrinterInfo>();
        if (record == nullptr || !IsValidPrinterId(static_cast<DWORD>(record->m_nPrinterID))) {
            QV_TRACE(1, "CPrinterList::RestoreFromArchiveStream", "Got invalid printer from stream!");
            return nullptr;
        }
        archived->records.emplace_back(record.release());
    }
    return archived;
}

BOOL CPrinterList::RestoreArchivedPrinters(const CArchivedPrinters& printers)
{
    const auto* archived = dynamic_cast<const CArchivedPrinterRecords*>(&printers);
    if (archived == nullptr) return FALSE;
    CSingleLock lock(&m_csList, TRUE);
    ResetPrinterList();
    m_strDefaultPrinter.Empty();
    for (const CPrinterInfoHolder& record : archived->records) EnterRecord(record);
    UpdateRevision();
    SaveToRegistry(TRUE);
    return TRUE;
}

DWORD CPrinterList::GetArchivePrinterCount()
{
    CSingleLock lock(&m_csList, TRUE);
    return static_cast<DWORD>(m_PrinterMap.GetCount());
}

void CPrinterList::StorePrintersToArchive(CArchive& ar)
{
    CPrinterListIterator records(*this);
    CPrinterInfoHolder record;
    while (records.Next(record)) ar.WriteObject(record.Get());
}

void CPrinterList::ReloadAndDiff(CPrinterInfoList& added, CPrinterInfoList& removed)
{
    added.RemoveAll();
    removed.RemoveAll();
    CSingleLock lock(&m_csList, TRUE);

    const bool diff = !m_Settings.AddRemoveDetectionEnabled;
    std::map<int, CPrinterInfoHolder> before;
    if (diff) {
        for (POSITION pos = m_PrinterMap.GetStartPosition(); pos != nullptr;) {
            int id = 0;
            CPrinterInfoHolder record;
            m_PrinterMap.GetNextAssoc(pos, id, record);
            before.emplace(id, record);
        }
    }

    // Initialize stops the watchers and waits for their threads, and a watcher may be inside a report
    // that waits for the list lock: the lock is let go for the rebuild and taken again for the diff.
    lock.Unlock();
    Initialize(nullptr, FALSE);
    if (!diff) return;
    lock.Lock();

    for (const auto& [id, old] : before) {
        CPrinterInfoHolder now;
        if (!m_PrinterMap.Lookup(id, now) || now->m_strName.CompareNoCase(old->m_strName) != 0) removed.AddTail(*old);
    }
    for (POSITION pos = m_PrinterMap.GetStartPosition(); pos != nullptr;) {
        int id = 0;
        CPrinterInfoHolder now;
        m_PrinterMap.GetNextAssoc(pos, id, now);
        const auto old = before.find(id);
        if (old == before.end() || now->m_strName.CompareNoCase(old->second->m_strName) != 0) added.AddTail(*now);
    }
}
