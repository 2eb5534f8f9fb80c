/*
 * Opens printers, port monitors and ports through one path: the Xcv variants build a name and hand
 * it to Open, which adds the server prefix and calls OpenPrinterNoCache. That looks up
 * OpenPrinter2W at run time and uses OpenPrinterW when the lookup fails. An object holds at most
 * one printer handle at a time, while a spooler module that offers the function stays loaded
 * across opens until destruction.
 */
#include "printers/PrinterHandle.h"

#include <string>

#include "classlib/String.h"
#include "foundation/log/DebugLog.h"
#include "platform/Spooler.h"

namespace {

using OpenPrinter2Function = BOOL (*)(LPCWSTR, HANDLE*, LPPRINTER_DEFAULTSW, PRINTER_OPTIONSW*);

}  // namespace

CPrinterHandle::~CPrinterHandle()
{
    Close();
    if (m_hSpooler != nullptr) {
        FreeLibrary(m_hSpooler);
        m_hSpooler = nullptr;
    }
}

BOOL CPrinterHandle::Open(LPCWSTR serverName, LPCWSTR printerName, DWORD access)
{
    if (printerName == nullptr || *printerName == 0) return FALSE;
    Close();

    CString fullName;
    if (serverName != nullptr && *serverName != 0) {
        fullName.Format("\\\\%s\\%s", serverName, printerName);
    } else {
        fullName = printerName;
    }
    QV_TRACE(4, "CPrinterHandle::Open", "Opening printer/monitor/port '%s' with access %u.", fullName, access);

    PRINTER_DEFAULTSW defaults{nullptr, nullptr, access};
    // The open call takes a writable string, so the name gets a buffer of its own.
    std::u16string name = fullName.Str();
    if (!OpenPrinterNoCache(name.data(), &m_hPrinter, &defaults)) {
        QV_TRACE(1, "CPrinterHandle::Open", "Opening printer failed with error %u.", GetLastError());
        // Whatever the failed call left here must not reach ClosePrinter later.
        m_hPrinter = nullptr;
        return FALSE;
    }
    return TRUE;
}

BOOL CPrinterHandle::OpenXcv(LPCWSTR serverName, LPCWSTR kind, LPCWSTR objectName, DWORD access)
{
    CString name;
    // Kind XcvMonitor and object "Local Port" give ",XcvMonitor Local Port"; with server "srv",
    // Open turns that into "\\srv\,XcvMonitor Local Port". A null object name leaves nothing after
    // the space.
    name.Format(",%s %s", kind, objectName != nullptr ? objectName : u"");
    return Open(serverName, name, access);
}

BOOL CPrinterHandle::OpenXcvMonitor(LPCWSTR serverName, LPCWSTR monitorName, DWORD access)
{
    return OpenXcv(serverName, u"XcvMonitor", monitorName, access);
}

BOOL CPrinterHandle::OpenXcvPort(LPCWSTR serverName, LPCWSTR portName, DWORD access)
{
    return OpenXcv(serverName, u"XcvPort", portName, access);
}

void CPrinterHandle::Close()
{
    if (m_hPrinter == nullptr) return;
    if (!ClosePrinter(m_hPrinter)) {
        QV_TRACE(1, "CPrinterHandle::Close", "ClosePrinter failed with error %u.", GetLastError());
    }
    m_hPrinter = nullptr;
}

BOOL CPrinterHandle::OpenPrinterNoCache(LPWSTR fullName, HANDLE* printer, PRINTER_DEFAULTSW* defaults)
{
    if (m_hSpooler == nullptr) m_hSpooler = LoadLibraryW(u"Winspool.drv");
    if (m_hSpooler != nullptr) {
        const auto openPrinter2 = reinterpret_cast<OpenPrinter2Function>(GetProcAddress(m_hSpooler, "OpenPrinter2W"));
        if (openPrinter2 != nullptr) {
            PRINTER_OPTIONSW options{sizeof(PRINTER_OPTIONSW), PRINTER_OPTION_NO_CACHE};
            // A failure of this call is returned as it is; the cached open below serves only when
            // the module or the function is not found.
            return openPrinter2(fullName, printer, defaults, &options);
        }
        FreeLibrary(m_hSpooler);
        // Back to null, so the destructor does not free the module twice and the next open tries
        // the lookup again.
        m_hSpooler = nullptr;
    }
    // Without the uncached open the spooler's cached state is still better than no printer.
    QV_TRACE(1, "CPrinterHandle::OpenPrinterNoCache", "Error, could not use OpenPrinter2!");
    return OpenPrinterW(fullName, printer, defaults);
}
