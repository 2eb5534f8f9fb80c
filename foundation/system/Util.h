// Small utilities of the service: the guarded call into a printer driver's DocumentPropertiesW, and
// the syntax check of a server address.
#pragma once

#include "foundation/system/LibraryHandle.h"
#include "platform/Dns.h"
#include "platform/Spooler.h"
#include "platform/WinTypes.h"

// DocumentPropertiesW with exactly these arguments. A driver that crashes inside the call does not
// take the service down: the crash is traced, reported to the event log as an error, and the result
// is -1, which callers treat like any failure of the call.
LONG PDocumentProperties(HWND window, HANDLE printer, LPWSTR deviceName, PDEVMODEW devModeOutput,
                         PDEVMODEW devModeInput, DWORD mode);

class CNetTools {
public:
    CNetTools() = default;
    CNetTools(const CNetTools&) = delete;
    CNetTools& operator=(const CNetTools&) = delete;

    // 0 when the text is a numeric IPv4 address of four numbers, an IPv6 address (both without a
    // port) or a host name the system's DNS name check accepts; otherwise the DNS check's error
    // code, or 1 for an empty text or one of digits only. Without Winsock or without the DNS check
    // only the digit rule is applied.
    DWORD ValidateNetAddrSyntax(LPCWSTR address) { return ValidateNetAddrSyntax(m_DnsApi, address); }
    // The same with the caller's holder, into which "Dnsapi.dll" and DnsValidateName_W are loaded on
    // first use (a failure is tried again next time); the holder keeps them until it is freed.
    static DWORD ValidateNetAddrSyntax(CLibraryHandle& dnsApi, LPCWSTR address);

private:
    // "Dnsapi.dll", freed with the object.
    CLibraryHandle m_DnsApi;
};
