// The archive form of the configuration, the object a configuration client and the service exchange.
#include <memory>

#include "classlib/Archive.h"
#include "foundation/services/AppServices.h"
#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"

// VERSIONABLE_SCHEMA lets objects of an older schema reach Serialize instead of being refused, so
// the version branches there can run.
IMPLEMENT_SERIAL(CConfiguration, CObject, VERSIONABLE_SCHEMA | QV_CONFIGURATION_SCHEMA)

namespace {

// Words that older readers expect at fixed places; their values mean nothing any more.
constexpr DWORD kFillerBeforeTrash = 0;
constexpr DWORD kFillerBeforeSelected = 99;

// The printers of an archive are those of the running configuration's list.
CPrinterArchiveServices* PrinterArchive(const CConfiguration* running)
{
    return running != nullptr ? running->GetPrinterArchive() : nullptr;
}

// A count from the peer that is beyond what this side accepts ends the read before anything is
// made for it.
void CheckCount(DWORD count, DWORD limit, const char* what)
{
    if (count <= limit) return;
    QV_TRACE(1, "CConfiguration::Serialize", "Configuration archive announces %u %s, more than %u accepted.", count,
             what, limit);
    AfxThrowArchiveException(CArchiveException::genericException);
}

}  // namespace

// Fields carry no tags, so both directions must keep the same order. Loading fills members as it
// goes, and an exception leaves this object partly filled; only the printer records are held back,
// for ApplyArchivedPrinters.
void CConfiguration::Serialize(CArchive& ar)
{
    const CConfiguration* running = LentBy(ar);
    // When the archive lends no configuration, the running one stands in for itself; for another
    // object the pointer stays null and no printers are written.
    if (running == nullptr && IsRunningConfiguration()) running = this;
    if (ar.IsStoring()) {
        CPrinterArchiveServices* printers = PrinterArchive(running);
        std::unique_ptr<CSingleLock> listLock;
        // Lives until the return below, so the lock spans both the count and the records.
        if (printers != nullptr) listLock = std::make_unique<CSingleLock>(&printers->GetArchiveLock(), TRUE);
        const DWORD printerCount = printers != nullptr ? printers->GetArchivePrinterCount() : 0;

        // The leading zero lands in the reader's m_nConnectAckFlags; the zero after printerCount
        // is the external module count, so no module records follow.
        ar << DWORD{0} << m_bAdminOnly << m_bRegistryError << m_nBandwidth << m_nBillingID << m_nPacketSize
           << printerCount << DWORD{0} << m_nPort << m_nStartDelay << kFillerBeforeTrash << m_nTrashInterval
           << m_nDefaultState << m_nUseWDefault << kFillerBeforeSelected << m_strSelectedPrinter << m_nReserved;
        if (printers != nullptr) printers->StorePrintersToArchive(ar);

        ar << static_cast<DWORD>(m_PrinterClasses.GetCount());
        for (POSITION pos = m_PrinterClasses.GetHeadPosition(); pos != nullptr;) ar << m_PrinterClasses.GetNext(pos);
        ar.WriteObject(&m_ConnInfo);
        ar.WriteObject(m_pModVer.get());
        ar << m_nSendProperties << m_strCertName << m_strReserved << m_nCertStore;

        CMainWindowServices* window = GetMainWindowServices();
        // Storing changes this object too: the status text is worked out afresh each time, and
        // only state 1 of an existing main window counts as connected.
        m_strConnectionStatus = GetConnectionStatusText(window != nullptr && window->GetConnectionState() == 1);
        ar << m_strConnectionStatus;
        return;
    }

    const CRunModes* modes = running != nullptr ? running->GetRunModes() : nullptr;

    // Kept before nested objects are read, because those have schemas of their own and the later
    // branches depend on this one.
    m_nVersion = ar.GetObjectSchema();
    DWORD printerCount = 0;
    DWORD externCount = 0;
    DWORD filler = 0;
    ar >> m_nConnectAckFlags >> m_bAdminOnly >> m_bRegistryError >> m_nBandwidth >> m_nBillingID >> m_nPacketSize
        >> printerCount >> externCount >> m_nPort >> m_nStartDelay >> filler >> m_nTrashInterval >> m_nDefaultState
        >> m_nUseWDefault >> filler >> m_strSelectedPrinter >> m_nReserved;

    CheckCount(printerCount, QV_MAX_ARCHIVE_PRINTERS, "printers");
    CheckCount(externCount, QV_MAX_ARCHIVE_EXTERN_MODULES, "external modules");
    // Nothing of the printer list changes here: a later part of the archive may still be bad.
    std::unique_ptr<CArchivedPrinters> archived;
    CPrinterArchiveServices* printers = PrinterArchive(running);
    if (printers != nullptr) {
        archived = printers->ReadPrintersFromArchive(printerCount, ar);
        if (archived == nullptr) AfxThrowArchiveException(CArchiveException::genericException);
    } else if (printerCount != 0) {
        QV_TRACE(1, "CConfiguration::Serialize", "No printer list to take the printers of the archive.");
        // Without a list nothing consumes the records, and the reads after them would start at the
        // wrong place; a count of zero passes.
        AfxThrowArchiveException(CArchiveException::genericException);
    }

    // Read only to move past them; each record is dropped at once.
    for (DWORD i = 0; i < externCount; ++i) ar.ReadOwnedObject<CExternModul>();

    DWORD classCount = 0;
    ar >> classCount;
    CheckCount(classCount, QV_MAX_ARCHIVE_PRINTER_CLASSES, "printer classes");
    for (DWORD i = 0; i < classCount; ++i) {
        CString printerClass;
        ar >> printerClass;
        m_PrinterClasses.AddTail(printerClass);
    }

    // Below schema 2 neither nested object is present, schema 2 has only the connection settings,
    // and later ones have both.
    if (m_nVersion < 2) {
        QV_TRACE(4, "CConfiguration::Serialize", "Remote listener does not support connection mode.");
        if (running != nullptr) m_ConnInfo = running->m_ConnInfo;
    } else {
        std::unique_ptr<CQVConnInfo> connInfo = ar.ReadOwnedObject<CQVConnInfo>();
        if (connInfo != nullptr) m_ConnInfo = *connInfo;
    }

    if (m_nVersion > 2) {
        std::unique_ptr<CQVModVer> modVer = ar.ReadOwnedObject<CQVModVer>();
        // Only the configuration instance shows the service's modules; a service keeps its own.
        if (modVer != nullptr && modes != nullptr && modes->m_bGUIMode != 0) {
            m_pModVer = std::move(modVer);
            m_pModVer->SetPreviewLoader(m_pPreview);
        }
    }

    DWORD sendProperties = 0;
    if (m_nVersion >= 4) ar >> sendProperties;
    UpdateSendPrinterProps(sendProperties);

    // From here each schema adds one field. An archive of schema 6, for example, supplies the
    // certificate name and m_strReserved, takes m_nCertStore from the running configuration (or
    // keeps its value when there is none) and ends with an empty status text.
    if (m_nVersion >= 5) {
        ar >> m_strCertName;
    } else if (running != nullptr) {
        m_strCertName = running->m_strCertName;
    }
    if (m_nVersion >= 6) {
        ar >> m_strReserved;
    } else if (running != nullptr) {
        m_strReserved = running->m_strReserved;
    }
    if (m_nVersion >= 7) {
        ar >> m_nCertStore;
    } else if (running != nullptr) {
        m_nCertStore = running->m_nCertStore;
    }
    if (m_nVersion >= 8) {
        ar >> m_strConnectionStatus;
    } else {
        m_strConnectionStatus.Empty();
    }
    // Reached only when every read succeeded; an exception earlier frees the records with the
    // local pointer.
    m_pArchivedPrinters = std::move(archived);
}

BOOL CConfiguration::ApplyArchivedPrinters(const CConfiguration* running)
{
    // Moving the records out makes them apply at most once: a second call finds none and returns
    // TRUE. Without a printer list they are dropped and the result is FALSE.
    std::unique_ptr<CArchivedPrinters> archived = std::move(m_pArchivedPrinters);
    if (archived == nullptr) return TRUE;
    CPrinterArchiveServices* printers = PrinterArchive(running);
    return printers != nullptr ? printers->RestoreArchivedPrinters(*archived) : FALSE;
}
