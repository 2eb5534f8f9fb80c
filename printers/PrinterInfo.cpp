/*
 * Copies, serializes and completes the record of one printer. Serialize carries only part of the
 * record and folds the driver into the class text, which loading splits again. The vendor and
 * hardware ID do not travel: loading empties them, and UpdatePrinterDriverInfo reads them from the
 * spooler under the record's printer name, so the name must be set before that call.
 */
#include "printers/PrinterInfo.h"

#include <new>

#include "classlib/Archive.h"
#include "foundation/log/DebugLog.h"
#include "foundation/common/ArrayPtr.h"
#include "foundation/common/WinHandle.h"
#include "platform/Spooler.h"

// VERSIONABLE_SCHEMA lets a record with another schema number reach Serialize, which compares the
// number itself.
IMPLEMENT_SERIAL(CPrinterInfo, CObject, VERSIONABLE_SCHEMA | kPrinterInfoSchema)

namespace {

// Driver information beyond this size is taken as a broken answer, not as data.
constexpr DWORD kMaxDriverInfoSize = 1000000;

using CPrinterHandleHolder = CWinHandle<HANDLE, &ClosePrinter>;

}  // namespace

// A copy starts with m_dwLastUsed at 0, whatever the source holds. Members are listed by hand here
// and in the assignment operator, so a new field has to be added to both.
CPrinterInfo::CPrinterInfo(const CPrinterInfo& other)
    : CObject(other),
      m_strVendor(other.m_strVendor),
      m_strHardwareID(other.m_strHardwareID),
      m_strName(other.m_strName),
      m_strClass(other.m_strClass),
      m_strDriver(other.m_strDriver),
      m_nPrinterID(other.m_nPrinterID),
      m_bEnabled(other.m_bEnabled),
      m_bVirtual(other.m_bVirtual),
      m_strParam(other.m_strParam),
      m_nStatusHigh(other.m_nStatusHigh),
      m_bPostScript(other.m_bPostScript),
      m_bBlocked(other.m_bBlocked),
      m_bCached(other.m_bCached),
      m_strReserved1(other.m_strReserved1),
      m_strReserved2(other.m_strReserved2),
      m_nReserved(other.m_nReserved),
      m_strReserved3(other.m_strReserved3),
      m_strPort(other.m_strPort),
      m_dwLastUsed(0)
{
}

CPrinterInfo& CPrinterInfo::operator=(const CPrinterInfo& other)
{
    if (&other == this) return *this;
    m_strVendor = other.m_strVendor;
    m_strHardwareID = other.m_strHardwareID;
    m_strName = other.m_strName;
    m_strClass = other.m_strClass;
    m_strDriver = other.m_strDriver;
    m_nPrinterID = other.m_nPrinterID;
    m_bEnabled = other.m_bEnabled;
    m_bVirtual = other.m_bVirtual;
    m_strParam = other.m_strParam;
    m_nStatusHigh = other.m_nStatusHigh;
    m_bPostScript = other.m_bPostScript;
    m_bBlocked = other.m_bBlocked;
    m_bCached = other.m_bCached;
    m_strReserved1 = other.m_strReserved1;
    m_strReserved2 = other.m_strReserved2;
    m_nReserved = other.m_nReserved;
    m_strReserved3 = other.m_strReserved3;
    m_strPort = other.m_strPort;
    // m_dwLastUsed is not assigned: the target keeps its own value, unlike a newly constructed
    // copy, which gets 0.
    return *this;
}

void CPrinterInfo::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        // The driver travels behind the class in one text, which is how older peers read it.
        CString classAndDriver = m_strClass;
        // Class "A" with driver "B" is written as "A,B"; without a driver the class goes out
        // alone, with no comma.
        if (!m_strDriver.IsEmpty()) classAndDriver += u"," + m_strDriver;
        // The order of these fields is the stream format and has to match the reads below one for
        // one.
        ar << m_bEnabled << m_nPrinterID << classAndDriver << m_strName << m_strReserved1 << m_strReserved2
           << m_nReserved << m_strReserved3 << m_strPort;
        return;
    }

    const UINT schema = ar.GetObjectSchema();
    // None of these three is a field of the stream. Emptying them keeps values of an earlier use
    // out of the loaded record; the driver is set again below only if the class text has a comma.
    m_strDriver.Empty();
    m_strVendor.Empty();
    m_strHardwareID.Empty();
    ar >> m_bEnabled >> m_nPrinterID >> m_strClass >> m_strName >> m_strReserved1 >> m_strReserved2 >> m_nReserved
        >> m_strReserved3 >> m_strPort;
    if (schema > kPrinterInfoSchema) {
        QV_TRACE(1, "CPrinterInfo::Serialize",
                 "printer infos from remote client are stored in an unknown version! Stop reading from archive");
        // The fields read so far are kept, and the class text is still split below.
        ar.Flush();
    }
    const int comma = m_strClass.Find(u',');
    if (comma >= 0) {
        // The first comma divides the text: "A,B,C" gives driver "B,C" and class "A". The driver
        // has to be cut out first, because the next line shortens the text it comes from.
        m_strDriver = m_strClass.Mid(comma + 1);
        m_strClass = m_strClass.Left(comma);
    }
}

bool CPrinterInfo::UpdatePrinterDriverInfo()
{
    // Emptied before anything can fail, so a false return leaves both empty and not with the
    // values of an earlier call.
    m_strVendor.Empty();
    m_strHardwareID.Empty();

    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_READ};
    HANDLE opened = nullptr;
    std::u16string name = m_strName.Str();
    if (!OpenPrinterW(name.data(), &opened, &defaults)) {
        QV_TRACE(1, "CPrinterInfo::UpdatePrinterDriverInfo",
                 "Could not open printer to retrieve manufacturer name: '%s'", m_strName);
        return false;
    }
    // From here on the holder closes the printer on every return path.
    const CPrinterHandleHolder printer(opened);

    DWORD needed = 0;
    // The first call passes no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER,
    // leaving the required size in needed; another error ends the update. Level 8 must be the same
    // in both calls and match the DRIVER_INFO_8W cast below.
    if (!GetPrinterDriverW(printer, nullptr, 8, nullptr, 0, &needed)) {
        const DWORD error = GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER) {
            QV_TRACE(1, "CPrinterInfo::UpdatePrinterDriverInfo", "GetPrinterDriver for Vendor failed with error %d.",
                     static_cast<int>(error));
            return false;
        }
    }
    // Guards the allocation: a size of 0 is refused, and so is 1000000 itself, which makes 999999
    // the largest size accepted.
    if (needed == 0 || needed >= kMaxDriverInfoSize) {
        QV_TRACE(1, "CPrinterInfo::UpdatePrinterDriverInfo",
                 "GetPrinterDriver for Vendor returned invalid printer info size %d.", static_cast<int>(needed));
        return false;
    }
    // The nothrow form gives null when memory runs out, so that case ends in a trace and false
    // like the other failures.
    const Orvalis::System::Types::CArrayPtr<BYTE> buffer(new (std::nothrow) BYTE[needed]());
    if (buffer == nullptr) {
        QV_TRACE(1, "CPrinterInfo::UpdatePrinterDriverInfo", "Allocating %u bytes for Vendor failed with error.",
                 needed);
        return false;
    }
    if (!GetPrinterDriverW(printer, nullptr, 8, buffer, needed, &needed)) {
        QV_TRACE(1, "CPrinterInfo::UpdatePrinterDriverInfo", "GetPrinterDriver for Vendor failed with error %d.",
                 static_cast<int>(GetLastError()));
        return false;
    }
    const auto* info = reinterpret_cast<const DRIVER_INFO_8W*>(buffer.Get());
    // The text pointers in the structure lead into buffer, so they are good only until it is
    // released on return.
    m_strVendor = info->pszMfgName;
    m_strHardwareID = info->pszHardwareID;
    QV_TRACE(4, "CPrinterInfo::UpdatePrinterDriverInfo", "Found vendor name '%s' for '%s'.", m_strVendor, m_strName);
    QV_TRACE(4, "CPrinterInfo::UpdatePrinterDriverInfo", "Found hardware ID '%s' for '%s'.", m_strHardwareID,
             m_strName);
    return true;
}
