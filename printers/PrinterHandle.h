// Owns one spooler handle of a printer, opened past the spooler's client-side cache where the spooler
// offers that ("OpenPrinter2W" with PRINTER_OPTION_NO_CACHE), so that driver data, device modes and
// print capabilities read through it are the server's current state. Lives on the stack of the code
// that uses the printer; one thread, no lock.
#pragma once

#include "platform/Module.h"
#include "platform/WinTypes.h"

struct PRINTER_DEFAULTSW;

class CPrinterHandle {
public:
    CPrinterHandle() = default;
    CPrinterHandle(const CPrinterHandle&) = delete;
    CPrinterHandle& operator=(const CPrinterHandle&) = delete;
    // Closes the handle, then unloads the spooler module when it was loaded.
    virtual ~CPrinterHandle();

    // Closes what is open and opens "\\server\printer", or the printer alone without a server name.
    // An empty printer name answers false and leaves an open handle alone.
    virtual BOOL Open(LPCWSTR serverName, LPCWSTR printerName, DWORD access);
    // The spooler's transceiver interface of a port monitor or of a port.
    virtual BOOL OpenXcvMonitor(LPCWSTR serverName, LPCWSTR monitorName, DWORD access);
    virtual BOOL OpenXcvPort(LPCWSTR serverName, LPCWSTR portName, DWORD access);
    virtual void Close();

    HANDLE GetHandle() const { return m_hPrinter; }
    operator HANDLE() const { return m_hPrinter; }

private:
    BOOL OpenXcv(LPCWSTR serverName, LPCWSTR kind, LPCWSTR objectName, DWORD access);
    BOOL OpenPrinterNoCache(LPWSTR fullName, HANDLE* printer, PRINTER_DEFAULTSW* defaults);

    HANDLE m_hPrinter = nullptr;
    HMODULE m_hSpooler = nullptr;
};
