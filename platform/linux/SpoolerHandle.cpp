// Printer handles and the calls on them: OpenPrinterW, ClosePrinter, GetPrinterW, SetPrinterW and
// GetPrinterDriverW.
#include <algorithm>

#include "platform/Spooler.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "platform/linux/CupsQueues.h"
#include "platform/linux/BuiltInModules.h"
#include "platform/linux/DriverProfile.h"
#include "platform/linux/PrinterHandle.h"
#include "platform/linux/SpoolerFaultPoints.h"
#include "platform/linux/SpoolerInfo.h"
#include "platform/linux/SpoolerJobs.h"

namespace platform::spooler::detail {

// Copies only what identifies the printer: whether it is a connection, its server, name and object
// id. Everything else is read afresh by Current, so a handle does not carry old settings.
PrinterHandle::PrinterHandle(const PrinterRecord& printer, ACCESS_MASK access, std::u16string datatype,
                             std::vector<BYTE> devMode)
    : m_server(false), m_access(access), m_datatype(std::move(datatype)), m_devMode(std::move(devMode))
{
    m_printer.connection = printer.connection;
    m_printer.server = printer.server;
    m_printer.name = printer.name;
    m_printer.objectId = printer.objectId;
}

// Reads the printer's present record, or gives nothing for a server handle or a printer that is
// gone. Connections are found by server and name, local printers by name and then by object id.
std::optional<PrinterRecord> PrinterHandle::Current()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_server) return std::nullopt;
    if (m_printer.connection) return ReadConnection(m_printer.server, m_printer.name);
    auto record = ReadLocalPrinter(m_printer.name);
    // Suppose "A" was renamed to "B" and a new "A" was added. The lookup by name finds the new
    // "A", its id differs, and the search by id leads back to "B". Without an id the name alone
    // decides.
    if (!m_printer.objectId.empty() && (!record || record->objectId != m_printer.objectId)) {
        record = FindPrinterByObjectId(m_printer.objectId);
        // Remembers the new name, so FullName and the next lookup use it.
        if (record) m_printer.name = record->name;
    }
    return record;
}

// Gives the name as Current last saw it, so a rename shows only after Current has run. A server
// handle has an empty name.
std::u16string PrinterHandle::FullName() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_server ? std::u16string() : m_printer.FullName();
}

// Sets the last error itself, so callers just return on null. The shared pointer keeps the object
// alive for the length of the call even if another thread closes the handle.
std::shared_ptr<PrinterHandle> LookupPrinter(HANDLE handle)
{
    auto printer = handle == nullptr ? nullptr : LookupObjectAs<PrinterHandle>(handle);
    if (!printer) SetLastError(ERROR_INVALID_HANDLE);
    return printer;
}

}  // namespace platform::spooler::detail

using namespace platform::spooler::detail;
namespace faults = platform::spooler::faults;

namespace {

// Compares the whole text without regard to case: "raw" is accepted, "RAW " with a trailing space
// is not.
bool KnownDatatype(std::u16string_view datatype)
{
    static const char16_t* const known[] = {u"RAW",          u"RAW [FF appended]", u"RAW [FF auto]", u"NT EMF 1.003",
                                            u"NT EMF 1.006", u"NT EMF 1.007",      u"NT EMF 1.008", u"TEXT",
                                            u"XPS_PASS"};
    return std::any_of(std::begin(known), std::end(known),
                       [&](const char16_t* k) { return platform::CompareNoCase(k, datatype) == 0; });
}

// "\\<this computer>" and "\\<this computer>\" name the print server itself.
bool NamesLocalServer(std::u16string_view name)
{
    if (name.size() < 3 || name[0] != u'\\' || name[1] != u'\\') return false;
    auto rest = name.substr(2);
    // Drops one trailing backslash, so "\\pc\" counts like "\\pc". In "\\pc\laser" a backslash
    // remains and the name is taken for a printer's.
    if (!rest.empty() && rest.back() == u'\\') rest.remove_suffix(1);
    return rest.find(u'\\') == std::u16string_view::npos && IsLocalServer(rest);
}

// The start of a call of the two-call protocol on a printer handle: the record, or nothing with the
// last error set.
std::optional<PrinterRecord> OpenRecord(HANDLE printer, faults::Call call, std::shared_ptr<PrinterHandle>& handle);

std::optional<PrinterRecord> InfoCallRecord(HANDLE printer, bool knownLevel, LPDWORD pcbNeeded, faults::Call call,
                                            std::shared_ptr<PrinterHandle>& handle)
{
    if (pcbNeeded == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    *pcbNeeded = 0;
    // Looked up here only to settle the order of errors: a bad handle is reported before a bad
    // level. Both come before the fault check in OpenRecord, so such calls do not use up a fault.
    if (!LookupPrinter(printer)) return std::nullopt;
    if (!knownLevel) {
        SetLastError(ERROR_INVALID_LEVEL);
        return std::nullopt;
    }
    return OpenRecord(printer, call, handle);
}

// The open printer's record, or nothing with the last error set.
std::optional<PrinterRecord> OpenRecord(HANDLE printer, faults::Call call, std::shared_ptr<PrinterHandle>& handle)
{
    handle = LookupPrinter(printer);
    if (!handle) return std::nullopt;
    // A server handle is valid but has no printer record, so the printer calls refuse it.
    if (handle->IsServer()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return std::nullopt;
    }
    if (auto error = faults::detail::FailureFor(call, handle->FullName())) {
        SetLastError(*error);
        return std::nullopt;
    }
    auto record = handle->Current();
    // The handle is still good here, but its printer has been removed since it was opened.
    if (!record) SetLastError(ERROR_INVALID_PRINTER_NAME);
    return record;
}

}  // namespace

// An empty or null name, or this computer's name, opens the print server; any other name must
// resolve to a printer. The out handle is cleared early, so a later failure leaves it null.
BOOL OpenPrinterW(LPWSTR printerName, HANDLE* printer, LPPRINTER_DEFAULTSW defaults)
{
    if (printer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *printer = nullptr;
    std::u16string name = printerName == nullptr ? std::u16string() : std::u16string(printerName);
    if (auto error = faults::detail::FailureFor(faults::Call::OpenPrinter, name)) {
        SetLastError(*error);
        return FALSE;
    }
    std::u16string datatype;
    std::vector<BYTE> devMode;
    ACCESS_MASK access = 0;
    if (defaults != nullptr) {
        if (defaults->pDatatype != nullptr) {
            datatype = defaults->pDatatype;
            // Checked before the name is resolved, so a bad datatype is reported even when the
            // printer does not exist either.
            if (!KnownDatatype(datatype)) {
                SetLastError(ERROR_INVALID_DATATYPE);
                return FALSE;
            }
        }
        // Copies the bytes, so the caller may free its DEVMODE after the call. An extent of 0
        // leaves the handle without one and is not an error here, unlike in SetPrinterW.
        if (size_t extent = DevModeExtent(defaults->pDevMode)) {
            auto* bytes = reinterpret_cast<const BYTE*>(defaults->pDevMode);
            devMode.assign(bytes, bytes + extent);
        }
        access = defaults->DesiredAccess;
    }
    std::shared_ptr<PrinterHandle> handle;
    // A server handle gets only the access mask; a datatype or DEVMODE passed along is checked but
    // not kept. An access of 0 becomes the plain right to enumerate, or to use a printer.
    if (name.empty() || NamesLocalServer(name)) {
        handle = std::make_shared<PrinterHandle>(access == 0 ? SERVER_ACCESS_ENUMERATE : access);
    } else {
        auto record = FindPrinter(name);
        if (!record) {
            SetLastError(ERROR_INVALID_PRINTER_NAME);
            return FALSE;
        }
        handle = std::make_shared<PrinterHandle>(*record, access == 0 ? PRINTER_ACCESS_USE : access, std::move(datatype),
                                                 std::move(devMode));
    }
    *printer = platform::InsertObject(std::move(handle));
    return TRUE;
}

BOOL OpenPrinter2W(LPCWSTR printerName, HANDLE* printer, LPPRINTER_DEFAULTSW defaults, PRINTER_OPTIONSW* options)
{
    if (options != nullptr && options->cbSize < sizeof(PRINTER_OPTIONSW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Nothing is cached on this side, so every handle sees the spooler's current state.
    std::u16string name = printerName == nullptr ? std::u16string() : std::u16string(printerName);
    // OpenPrinterW takes a writable string, so it gets the local copy. Null stays null. Beyond
    // their size check, the options have no effect.
    return OpenPrinterW(printerName == nullptr ? nullptr : name.data(), printer, defaults);
}

BOOL ClosePrinter(HANDLE printer)
{
    auto handle = LookupPrinter(printer);
    if (!handle) return FALSE;
    // An injected failure returns before the abort and the close, so the handle and its job stay
    // as they were.
    if (auto error = faults::detail::FailureFor(faults::Call::ClosePrinter, handle->FullName())) {
        SetLastError(*error);
        return FALSE;
    }
    // A job left unfinished is not printed in part.
    AbortDocumentOfHandle(printer);
    // Comes last, so that the abort above still works on an open handle.
    return CloseHandle(printer);
}

// Reads the record and the default printer anew on each call, so the size query and the call that
// follows can see different states.
BOOL GetPrinterW(HANDLE printer, DWORD level, LPBYTE printerInfo, DWORD cbBuf, LPDWORD pcbNeeded)
{
    std::shared_ptr<PrinterHandle> handle;
    auto record = InfoCallRecord(printer, IsPrinterLevel(level), pcbNeeded, faults::Call::GetPrinter, handle);
    if (!record) return FALSE;
    PrinterView view = MakeView(std::move(*record), level, ReadDefaultPrinter());
    return PackInfo(
        faults::Call::GetPrinter, handle->FullName(), PrinterRecordSize(level),
        [&](InfoWriter& w) { WritePrinterInfo(w, 0, level, view); }, printerInfo, cbBuf, pcbNeeded);
}

// Level 0 changes the status, level 8 the printer's default DEVMODE and level 9 the user's own.
// The branches leave their result in rc, which the end turns into the last error.
BOOL SetPrinterW(HANDLE printer, DWORD level, LPBYTE printerInfo, DWORD command)
{
    std::shared_ptr<PrinterHandle> handle;
    auto record = OpenRecord(printer, faults::Call::SetPrinter, handle);
    if (!record) return FALSE;
    // Rests on the access mask kept when the handle was opened; rights are not worked out again
    // here.
    bool administer = (handle->Access() & PRINTER_ACCESS_ADMINISTER) != 0;
    LSTATUS rc = ERROR_SUCCESS;
    switch (level) {
    case 0: {
        // Connections are refused because SetPrinterStatus looks the name up among this computer's
        // printers, where it could hit a different one.
        if (!administer || record->connection) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        // Pause and resume change one bit of the present value and keep the others: status 2
        // becomes 3 when paused and 2 again when resumed.
        DWORD status = record->status;
        switch (command) {
        case PRINTER_CONTROL_PAUSE: status |= PRINTER_STATUS_PAUSED; break;
        case PRINTER_CONTROL_RESUME: status &= ~PRINTER_STATUS_PAUSED; break;
        case PRINTER_CONTROL_PURGE: break;  // no jobs are kept
        case PRINTER_CONTROL_SET_STATUS:
            if (printerInfo == nullptr) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            // Here the buffer holds the complete new status, which replaces the old one. Copying
            // the bytes makes no demand on the buffer's alignment.
            std::memcpy(&status, printerInfo, sizeof status);
            break;
        default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
        }
        rc = platform::spooler::SetPrinterStatus(record->name, status);
        break;
    }
    case 8:
    case 9: {
        if (printerInfo == nullptr || command != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        LPDEVMODEW devMode = nullptr;
        std::memcpy(&devMode, printerInfo, sizeof devMode);  // both levels hold just the pointer
        size_t extent = DevModeExtent(devMode);
        // A null DEVMODE is allowed and goes on with size 0; a pointer whose extent comes out as 0
        // is refused.
        if (devMode != nullptr && extent == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // Only the shared default needs the administer right; a user's own settings can be written
        // through a handle without it.
        if (level == 8) {
            if (!administer) {
                SetLastError(ERROR_ACCESS_DENIED);
                return FALSE;
            }
            rc = WriteDefaultDevMode(*record, devMode, devMode == nullptr ? 0 : extent);
        } else {
            rc = WriteUserDevMode(*record, devMode, devMode == nullptr ? 0 : extent);
        }
        break;
    }
    default: SetLastError(ERROR_INVALID_LEVEL); return FALSE;
    }
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return FALSE;
    }
    return TRUE;
}

BOOL GetPrinterDriverW(HANDLE printer, LPWSTR environment, DWORD level, LPBYTE driverInfo, DWORD cbBuf,
                       LPDWORD pcbNeeded)
{
    std::shared_ptr<PrinterHandle> handle;
    auto record = InfoCallRecord(printer, IsDriverLevel(level), pcbNeeded, faults::Call::GetPrinterDriver, handle);
    if (!record) return FALSE;
    std::u16string env = environment == nullptr ? std::u16string() : std::u16string(environment);
    if (!env.empty()) {
        RegKey environments;
        // Tells an unknown environment apart from a driver missing in a known one. A null or empty
        // environment skips the test and goes on as an empty string.
        if (environments.Open(HKEY_LOCAL_MACHINE, std::u16string(kEnvironmentsPath) + u"\\" + env) != ERROR_SUCCESS) {
            SetLastError(ERROR_INVALID_ENVIRONMENT);
            return FALSE;
        }
    }
    platform::spooler::DriverProfile driver;
    DWORD rc = record->driverName.empty() ? ERROR_UNKNOWN_PRINTER_DRIVER
                                          : ReadDriverValues(record->driverName, env, driver);
    // A printer on a CUPS port may have no driver in the registry, so its profile is then made
    // from the queue. Other errors, and printers on other ports, keep the first result.
    if (rc == ERROR_UNKNOWN_PRINTER_DRIVER && CupsQueueOfPort(record->portName)) {
        rc = CupsDriverProfile(*record, driver);
    }
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return FALSE;
    }
    return PackInfo(
        faults::Call::GetPrinterDriver, handle->FullName(), DriverRecordSize(level),
        [&](InfoWriter& w) { WriteDriverInfo(w, level, driver); }, driverInfo, cbBuf, pcbNeeded);
}

namespace platform::modules::builtin {

SymbolTable Winspool()
{
    // The typed pointer makes the compiler check the signature before Proc takes it, so a changed
    // parameter list fails to build instead of failing at the call.
    BOOL (*open)(LPCWSTR, HANDLE*, LPPRINTER_DEFAULTSW, PRINTER_OPTIONSW*) = &OpenPrinter2W;
    return SymbolTable{{"OpenPrinter2W", Proc(open)}};
}

}  // namespace platform::modules::builtin
