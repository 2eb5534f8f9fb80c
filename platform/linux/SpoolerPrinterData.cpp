// Printer data: SetPrinterDataW, GetPrinterDataW and DeletePrinterDataW, on values under the printer's
// own key, so that renaming (which copies the key's tree) and removing the printer take them along.
#include <cstring>
#include <string>
#include <vector>

#include "platform/Spooler.h"
#include "platform/linux/PrinterHandle.h"
#include "platform/linux/SpoolerFaultPoints.h"
#include "platform/linux/SpoolerStore.h"

using namespace platform::spooler::detail;
namespace faults = platform::spooler::faults;

namespace {

constexpr char16_t kPrinterDataKey[] = u"PrinterDriverData";

// The printer behind the handle and the checks every call shares; ERROR_SUCCESS or the error to give.
DWORD OpenPrinterRecord(HANDLE printer, LPWSTR valueName, bool writing, PrinterRecord& record)
{
    auto handle = LookupPrinter(printer);
    if (!handle || handle->IsServer()) return ERROR_INVALID_HANDLE;
    if (valueName == nullptr || valueName[0] == u'\0') return ERROR_INVALID_PARAMETER;
    if (writing) {
        if (auto error = faults::detail::FailureFor(faults::Call::SetPrinterData, handle->FullName())) return *error;
    }
    auto current = handle->Current();
    if (!current) return ERROR_INVALID_PRINTER_NAME;
    if (writing && (current->connection || (handle->Access() & PRINTER_ACCESS_ADMINISTER) == 0)) {
        return ERROR_ACCESS_DENIED;
    }
    record = std::move(*current);
    return ERROR_SUCCESS;
}

std::u16string DataPath(const PrinterRecord& record)
{
    return std::u16string(kPrintersPath) + u"\\" + record.name + u"\\" + kPrinterDataKey;
}

}  // namespace

DWORD SetPrinterDataW(HANDLE printer, LPWSTR valueName, DWORD type, LPBYTE data, DWORD cbData)
{
    PrinterRecord record;
    if (DWORD rc = OpenPrinterRecord(printer, valueName, true, record); rc != ERROR_SUCCESS) return rc;
    if (data == nullptr && cbData != 0) return ERROR_INVALID_PARAMETER;
    // The data key is made below the printer's open key, so a printer removed meanwhile is not made
    // again as a key without values.
    RegKey printerKey;
    LSTATUS rc = printerKey.Open(HKEY_LOCAL_MACHINE, std::u16string(kPrintersPath) + u"\\" + record.name,
                                 KEY_READ | KEY_WRITE);
    if (rc != ERROR_SUCCESS) return rc == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_PRINTER_NAME : static_cast<DWORD>(rc);
    RegKey key;
    rc = key.Create(printerKey.Get(), kPrinterDataKey);
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    const std::u16string name(valueName);
    return static_cast<DWORD>(RegSetValueExW(key.Get(), name.c_str(), 0, type, data, cbData));
}

DWORD GetPrinterDataW(HANDLE printer, LPWSTR valueName, LPDWORD pType, LPBYTE data, DWORD nSize, LPDWORD pcbNeeded)
{
    if (pcbNeeded == nullptr) return ERROR_INVALID_PARAMETER;
    *pcbNeeded = 0;
    PrinterRecord record;
    if (DWORD rc = OpenPrinterRecord(printer, valueName, false, record); rc != ERROR_SUCCESS) return rc;
    RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, DataPath(record)) != ERROR_SUCCESS) return ERROR_FILE_NOT_FOUND;
    DWORD type = 0;
    std::vector<BYTE> bytes;
    if (!key.Raw(valueName, type, bytes)) return ERROR_FILE_NOT_FOUND;
    if (pType != nullptr) *pType = type;
    *pcbNeeded = static_cast<DWORD>(bytes.size());
    if (data == nullptr || nSize < bytes.size()) return ERROR_MORE_DATA;
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    return ERROR_SUCCESS;
}

DWORD DeletePrinterDataW(HANDLE printer, LPWSTR valueName)
{
    PrinterRecord record;
    if (DWORD rc = OpenPrinterRecord(printer, valueName, true, record); rc != ERROR_SUCCESS) return rc;
    RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, DataPath(record), KEY_READ | KEY_WRITE) != ERROR_SUCCESS) return ERROR_FILE_NOT_FOUND;
    return static_cast<DWORD>(key.DeleteValue(valueName));
}
