#include "foundation/system/Util.h"

#include <cstdio>
#include <string>

#include "classlib/String.h"
#include "foundation/log/DebugLog.h"
#include "platform/EventLog.h"
#include "platform/Module.h"
#include "platform/Text.h"
#include "platform/Winsock.h"

namespace {

constexpr UINT kDriverCrashString = 74;
// The text of string 74, for when the program's string table does not hold it.
constexpr const char16_t* kDriverCrashText =
    u"Printer driver of printer '%s' crashed when reading DocumentProperties, ExceptionCode = 0x%x. "
    u"(Hint: add printer driver to BlockProperties value in registry.)";
// The code a structured exception carries when it stands for a C++ exception.
constexpr DWORD kCppExceptionCode = 0xE06D7363;

// 1 for an empty text or one of decimal digits only.
DWORD DigitRule(const std::u16string& text)
{
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return 0;
    }
    return 1;
}

bool IsPortZero(const SOCKADDR_STORAGE& address)
{
    if (address.ss_family == AF_INET) return reinterpret_cast<const SOCKADDR_IN&>(address).sin_port == 0;
    return reinterpret_cast<const SOCKADDR_IN6&>(address).sin6_port == 0;
}

bool ConvertsTo(const std::u16string& text, int family)
{
    SOCKADDR_STORAGE address{};
    INT length = sizeof(address);
    if (WSAStringToAddressW(text.c_str(), family, nullptr, reinterpret_cast<LPSOCKADDR>(&address), &length) != 0) {
        return false;
    }
    return IsPortZero(address);
}

// The converter also takes the short forms ("10.1") and hex or octal parts; only four decimal
// numbers make an address here.
bool HasFourNumbers(const std::u16string& text)
{
    unsigned long parts[4] = {};
    return std::sscanf(platform::Utf16ToUtf8(text).c_str(), "%lu.%lu.%lu.%lu", &parts[0], &parts[1], &parts[2],
                       &parts[3]) == 4;
}

}  // namespace

LONG PDocumentProperties(HWND window, HANDLE printer, LPWSTR deviceName, PDEVMODEW devModeOutput,
                         PDEVMODEW devModeInput, DWORD mode)
{
    DWORD code = 0;
    try {
        return DocumentPropertiesW(window, printer, deviceName, devModeOutput, devModeInput, mode);
    } catch (const platform::DriverCrash& crash) {
        code = crash.code;
    } catch (...) {
        code = kCppExceptionCode;
    }
    const LPCWSTR device = deviceName;
    QV_TRACE(1, "PDocumentProperties", "DocumentProperties EXCEPTION for printer '%s', ExceptionCode = 0x%x.", device, code);
    CString text;
    if (!text.LoadString(kDriverCrashString)) text = kDriverCrashText;
    CDebugLog::LogEvent(EVENTLOG_ERROR_TYPE, text.Utf8(), device, code);
    return -1;
}

DWORD CNetTools::ValidateNetAddrSyntax(CLibraryHandle& dnsApi, LPCWSTR address)
{
    const std::u16string text = address != nullptr ? address : u"";
    WSADATA data{};
    const int startup = WSAStartup(MAKEWORD(2, 2), &data);
    if (startup != 0) {
        QV_TRACE(1, "CNetTools::ValidateNetAddrSyntax", "WSAStartup failed: %d\n", startup);
        // Only a start-up that succeeded is ended: ending another one would take Winsock from under
        // whoever else started it.
        return DigitRule(text);
    }
    DWORD result = 0;
    bool decided = false;
    if (!(ConvertsTo(text, AF_INET) && HasFourNumbers(text)) && !ConvertsTo(text, AF_INET6)) {
        if (auto validate = reinterpret_cast<PFN_DnsValidateName_W>(dnsApi.Bind(u"Dnsapi.dll", "DnsValidateName_W"))) {
            const DNS_STATUS status = validate(text.c_str(), DnsNameValidateTld);
            if (status != 0) {
                result = static_cast<DWORD>(status);
                decided = true;
            }
        } else {
            QV_TRACE(1, "CNetTools::ValidateNetAddrSyntax",
                     "Could not load DnsValidateName_W from Dnsapi.dll, address check disabled...");
        }
    }
    if (!decided) result = DigitRule(text);
    WSACleanup();
    return result;
}
