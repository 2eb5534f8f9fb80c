// The record of one printer that the service offers to print servers: kept in the printer list's map,
// read from and written to the registry form of the list, queued by the property cache and carried in
// the configuration archive. A plain value: it owns its texts and copies by value.
#pragma once

#include "classlib/Object.h"
#include "classlib/String.h"
#include "platform/WinTypes.h"

class CArchive;

class CPrinterInfo : public CObject {
    DECLARE_SERIAL(CPrinterInfo)

public:
    CPrinterInfo() = default;
    // Every field but the last-used stamp, which starts at 0: the stamp belongs to the registry
    // value the record was read from, not to the printer.
    CPrinterInfo(const CPrinterInfo& other);
    // Every field but the last-used stamp, which keeps its value.
    CPrinterInfo& operator=(const CPrinterInfo& other);
    ~CPrinterInfo() override = default;

    // The archive form: enabled flag, ID, "class[,driver]", name, reserved text 1 and 2, reserved
    // number, reserved text 3, port. Reading takes any stored schema; one above 1 is reported and the
    // archive flushed, and the record keeps what was read. The archive's own errors pass to the caller.
    void Serialize(CArchive& ar) override;

    // Reads the driver's manufacturer name and hardware ID from the spooler; both stay empty on any
    // failure, which is traced.
    bool UpdatePrinterDriverInfo();

    // Fields in declaration order.
    CString m_strVendor;      // the driver's manufacturer (driver information level 8)
    CString m_strHardwareID;  // the driver's hardware ID (level 8)
    CString m_strName;        // the spooler's name of the printer
    CString m_strClass;       // the administrator's printer class; "$QVPM$" for the preview entry
    CString m_strDriver;
    int m_nPrinterID = 0;
    int m_bEnabled = 0;
    int m_bVirtual = 0;       // the preview entry, with no spooler queue behind it
    CString m_strParam;       // the administrator's parameter (a file printer's target directory)
    int m_nStatusHigh = 0;
    int m_bPostScript = 0;
    int m_bBlocked = 0;       // driver on the blocked-driver list: no property fetch
    int m_bCached = 0;        // the property cache holds a blob for the printer
    CString m_strReserved1;   // carried unchanged by copies and the archive
    CString m_strReserved2;
    int m_nReserved = 0;
    CString m_strReserved3;
    CString m_strPort;        // the registry form's "PPort_<id>" text, when read from there
    DWORD m_dwLastUsed = 0;   // the registry form's "PUsed_<id>", when read from there
};

// The class name in the archive and the schema written.
inline constexpr const char* kPrinterInfoClassName = "CPrinterInfo";
inline constexpr UINT kPrinterInfoSchema = 1;
