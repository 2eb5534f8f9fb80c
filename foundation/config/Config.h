// The configuration: the one object every component asks for settings. CConfiguration holds what a
// remote configuration client may see and change, with the connection-service settings and the module
// versions; CFullConfiguration adds what only the local registry supplies, the two registry writers and
// the load and save logic.
//
// Settings live under "SOFTWARE\Orvalis\Client" in HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER, with
// group-policy values under "SOFTWARE\Policies\Orvalis\Client" in both hives. A policy value always
// wins; for the rest the machine's DWORD "HKCU" decides which client key comes first, and some values
// are read from HKEY_LOCAL_MACHINE only.
//
// The configuration takes no lock of its own: the run-time core's configuration lock serialises its
// reloads with the lookups that combine it with the printer list. The core marks its running
// configuration and hands it the process's modes, the preview loader and the printer list's faces.
#pragma once

#include <atomic>
#include <memory>

#include "classlib/Collections.h"
#include "classlib/Object.h"
#include "classlib/String.h"
#include "foundation/services/AppServices.h"
#include "foundation/services/PreviewLoader.h"
#include "foundation/registry/MyReg.h"
#include "foundation/config/QVConnInfo.h"
#include "foundation/config/PrinterArchiveServices.h"
#include "foundation/config/PrinterListServices.h"
#include "foundation/config/QVModVer.h"
#include "foundation/config/RunModes.h"
#include "foundation/registry/RegKeyEx.h"

inline constexpr const char16_t* QV_DEFAULT_PRINTER_CLASSES = u"PCL5,PS,TXT";

// Connect acknowledge flag announcing mobile optimisation.
constexpr DWORD QV_CONNACK_MOBILEOPT = 128;

// MaxPacketSize (HKLM only): 64 MiB unless set between 4 KiB and 1 GiB.
constexpr DWORD QV_DEFAULT_MAX_PACKET_SIZE = 64u * 1024 * 1024;
constexpr DWORD QV_MIN_MAX_PACKET_SIZE = 4u * 1024;
constexpr DWORD QV_LIMIT_MAX_PACKET_SIZE = 1024u * 1024 * 1024;

// The configuration archive's class schema; the version of an object read is the schema stored.
constexpr UINT QV_CONFIGURATION_SCHEMA = 8;
// Limits of what a configuration archive may announce, checked before anything is read for them.
constexpr DWORD QV_MAX_ARCHIVE_PRINTERS = 65536;
constexpr DWORD QV_MAX_ARCHIVE_EXTERN_MODULES = 1024;
constexpr DWORD QV_MAX_ARCHIVE_PRINTER_CLASSES = 1024;

class CConfiguration : public CObject {
    DECLARE_SERIAL(CConfiguration)

public:
    CConfiguration();
    CConfiguration(const CConfiguration&) = delete;
    CConfiguration& operator=(const CConfiguration&) = delete;
    ~CConfiguration() override;

    // Takes over every value a configuration client may change. The running configuration of a
    // service keeps its own registry-error flag.
    void CopyFrom(const CConfiguration& source);
    BOOL UpdateSendPrinterProps(BOOL value);
    // The Windows default printer when UseWDefault is set, else SelectedPrinter.
    CString GetDefaultPrinterName() const;
    static CString GetWindowsDefaultPrinter();
    CString GetConnectionStatusText(BOOL connected) const;
    BOOL IsConnServiceSupported() const;
    // "<client ID>:<key>@<server>[:<port>]" switches the connection service on with those settings;
    // anything else changes nothing.
    void SetConnectionString(LPCWSTR text);

    // Whether this object is the run-time core's running configuration; the core says so when it
    // makes it. Not copied by CopyFrom.
    bool IsRunningConfiguration() const { return m_bRunning; }
    void SetRunning(bool running) { m_bRunning = running; }
    // The modes the process runs in, which the configuration modes' behaviour depends on (the status
    // text, the registry-error flag of copies, the module versions read); null behaves as a service.
    // The core hands them to its running configuration; not copied by CopyFrom.
    void SetRunModes(const CRunModes* modes) { m_pModes = modes; }
    const CRunModes* GetRunModes() const { return m_pModes; }
    // The loader the module versions ask for the preview component (null: no component); handed on
    // to the module-version record, also to one CopyFrom makes.
    void SetPreviewLoader(CPreviewLoader* preview);
    // The running configuration the reader or writer of an archive lends the objects in it (the
    // archive's document); null when none is lent. A running configuration that stores or loads
    // itself without one stands for itself.
    static const CConfiguration* LentBy(const CArchive& ar);
    // The printer list's faces, handed to the running configuration by the list's owner while the list
    // lives (null: none). Only the running configuration calls the list; every archive of a
    // configuration carries the printers of the running configuration's list. Not copied by CopyFrom.
    void SetPrinterList(CPrinterListServices* printers, CPrinterArchiveServices* archive);
    CPrinterArchiveServices* GetPrinterArchive() const { return m_pPrinterArchive.load(); }
    CPrinterListServices* GetPrinterList() const { return m_pPrinterList.load(); }
    // Gives the printer list this object's SelectedPrinter, UseWDefault and DefaultState; the running
    // configuration does so whenever it is loaded or copied.
    void ShareDefaultPrinterSettings(CPrinterListServices& printers) const;

    // The configuration archive: storing writes this object with the running printer list and the
    // object's connection settings and module versions; loading reads the archive's version, values,
    // printer records, connection settings and module versions. The printer records read are kept
    // in the object, not applied: ApplyArchivedPrinters hands them to the printer list once the whole
    // archive is known to be good. A record that is not valid, or a count beyond the limits, throws
    // CArchiveException like a truncated archive does.
    void Serialize(CArchive& ar) override;
    // TRUE when nothing was kept or the running configuration's printer list took the records; the
    // records are gone either way.
    BOOL ApplyArchivedPrinters(const CConfiguration* running);
    BOOL HasArchivedPrinters() const { return m_pArchivedPrinters != nullptr ? TRUE : FALSE; }

    // Fields in the order the configuration archive carries them.
    DWORD m_nVersion = 8;
    DWORD m_nConnectAckFlags = 0;
    CStringList m_PrinterClasses{10};
    DWORD m_bAdminOnly = 0;
    CString m_strSelectedPrinter;
    DWORD m_nDefaultState = 1;
    DWORD m_nUseWDefault = 1;
    DWORD m_nTrashInterval = 1;
    DWORD m_nConnectionCleanupInterval = 10;
    DWORD m_nBandwidth = 0;
    DWORD m_nPort = 4000;
    DWORD m_nBillingID = 0;
    DWORD m_nStartDelay = 0;
    DWORD m_nPacketSize = 0;
    // Set when the registry was found unusable; Load and Save then refuse for the object's life.
    DWORD m_bRegistryError = 0;
    // Travel only with copies and the archive.
    DWORD m_nReserved = 0;
    DWORD m_nSendProperties = 1;
    CString m_strCertName;
    CString m_strReserved;
    DWORD m_nCertStore = 0;
    // The status line a service sent in its archive.
    CString m_strConnectionStatus;
    CQVConnInfo m_ConnInfo;
    std::unique_ptr<CQVModVer> m_pModVer;

private:
    // Printer records of the last archive read into this object; not copied by CopyFrom.
    std::unique_ptr<CArchivedPrinters> m_pArchivedPrinters;
    bool m_bRunning = false;
    const CRunModes* m_pModes = nullptr;
    CPreviewLoader* m_pPreview = nullptr;
    // Handed and withdrawn by the list's owner while other threads read the configuration.
    std::atomic<CPrinterListServices*> m_pPrinterList{nullptr};
    std::atomic<CPrinterArchiveServices*> m_pPrinterArchive{nullptr};
};

class CFullConfiguration : public CConfiguration {
public:
    // With initialise set, creates the registry writers and reads the values read once per process.
    explicit CFullConfiguration(BOOL initialise);
    ~CFullConfiguration() override;

    // TRUE when at least one key was read.
    virtual BOOL Load();
    // TRUE when the values were written; the object then shows what the registry yields.
    virtual BOOL Save();
    virtual CFullConfiguration* GetFullConfiguration() { return this; }
    virtual BOOL LoadFromHKLMOnly();
    virtual BOOL SaveAdditionalValues(CMyRegistry* writer);

    // Pieces of a (multi-)string value into the list; FALSE only for a null list.
    BOOL GetRegistryStringList(CRegKeyExPolicy& keys, LPCWSTR valueName, LPCWSTR defaultText, CStringList* list);
    // The failover cluster's name when this computer is a cluster node, else empty.
    void GetConfigServer(CString& server);
    DWORD SetDefPrinterStateInRegistry(DWORD value, BOOL apply);
    BOOL IsDefPrintStateOn() const { return m_nDefPrintState == 1 ? TRUE : FALSE; }
    DWORD IsMobileOptActive() const;
    DWORD GetConnectAckFlags();

    // Computers allowed to use remote configuration: NUL-terminated names ended by an empty one; null
    // when the value is not set.
    LPCWSTR GetRmtConf() const { return m_pRmtConf.get(); }

    CStringList m_BoundIPs{10};
    DWORD m_nPreviewPrinter = 0;
    DWORD m_nDefPrintState = 0;
    DWORD m_nNewID = 0;
    DWORD m_bWatchPrinters = 1;
    DWORD m_bSetIDList = 1;
    DWORD m_bCachePrinterProperties = 0;
    DWORD m_nMaxCacheWorkerThreads = 10;
    DWORD m_nPropertyRequestTimeout = 120;
    CString m_strCustomMapperFile;
    DWORD m_bTryImpersonification = 0;
    DWORD m_bRestrictGUI = 0;
    CStringList m_BlockProperties{10};
    std::unique_ptr<char16_t[]> m_pRmtConf;
    DWORD m_bCachePrinterIDs = 0;
    DWORD m_bHKCUPreferred = 0;
    DWORD m_nWebSocketPort = 0;
    // Declared HKLM first, so the HKCU writer goes first at destruction.
    std::unique_ptr<CMyRegistry> m_pRegHKLM;
    std::unique_ptr<CMyRegistry> m_pRegHKCU;
    DWORD m_nMobileOpt = 0;
    // The largest compressed or original packet size a print job may announce (bytes); a packet above
    // it is refused before anything is allocated for it.
    DWORD m_nMaxPacketSize = QV_DEFAULT_MAX_PACKET_SIZE;

private:
    void CFullConfigurationInitFromRegistry();
    void ParsePrinterClasses(const CString& text);
    CString JoinPrinterClasses() const;
};
