// EnumPrintersW and the user's default printer.
#include <algorithm>

#include "platform/Spooler.h"
#include "platform/Text.h"
#include "platform/linux/SpoolerFaultPoints.h"
#include "platform/linux/SpoolerInfo.h"
#include "platform/linux/SpoolerStore.h"

using namespace platform::spooler::detail;
namespace faults = platform::spooler::faults;

namespace {

bool IsEnumLevel(DWORD level) { return level == 1 || level == 2 || level == 4 || level == 5; }

// The printers that the flags and the name ask for; false (with the error) for a name that is no
// server known here.
bool SelectPrinters(DWORD flags, LPCWSTR name, std::vector<PrinterRecord>& printers, DWORD& error)
{
    bool local = (flags & PRINTER_ENUM_LOCAL) != 0;
    bool connections = (flags & PRINTER_ENUM_CONNECTIONS) != 0;
    std::u16string server;
    if ((flags & PRINTER_ENUM_NAME) != 0 && name != nullptr && name[0] != u'\0') {
        std::u16string_view n(name);
        // Only the form "\\srv" passes: two backslashes, at least one more character and no
        // further backslash. "\\srv\laser" names a printer and is refused.
        if (n.size() < 3 || n[0] != u'\\' || n[1] != u'\\' || n.substr(2).find(u'\\') != std::u16string_view::npos) {
            error = ERROR_INVALID_NAME;
            return false;
        }
        server.assign(n.substr(2));
    } else if ((flags & PRINTER_ENUM_NAME) != 0) {
        local = true;  // no name: this computer's printers
    }

    // For another server the remaining flags have no effect, because this branch returns before
    // they are looked at. The connections to that server are the answer, and none at all counts as
    // an unknown name.
    if (!server.empty() && !IsLocalServer(server)) {
        // Another print server: what this user is connected to there is all that is known of it.
        for (auto& c : ReadConnections()) {
            if (platform::CompareNoCase(c.server, server) == 0) printers.push_back(std::move(c));
        }
        if (printers.empty()) {
            error = ERROR_INVALID_NAME;
            return false;
        }
        return true;
    }
    // This computer's own name gives the same list as the local flag.
    if (!server.empty()) local = true;
    if (local) printers = ReadLocalPrinters();
    if (connections) {
        for (auto& c : ReadConnections()) printers.push_back(std::move(c));
    }
    // The default flag counts only when neither local printers nor connections are being listed. A
    // default that is unset or no longer resolves leaves the list empty, which is still success.
    if ((flags & PRINTER_ENUM_DEFAULT) != 0 && !local && !connections) {
        if (auto name = ReadDefaultPrinter()) {
            if (auto p = FindPrinter(*name)) printers.push_back(std::move(*p));
        }
    }
    // Narrows what the steps above gathered and adds nothing: with this flag alone the list is
    // empty.
    if ((flags & PRINTER_ENUM_SHARED) != 0) {
        printers.erase(std::remove_if(printers.begin(), printers.end(),
                                      [](const PrinterRecord& p) { return (p.attributes & PRINTER_ATTRIBUTE_SHARED) == 0; }),
                       printers.end());
    }
    return true;
}

}  // namespace

BOOL EnumPrintersW(DWORD flags, LPWSTR name, DWORD level, LPBYTE printerEnum, DWORD cbBuf, LPDWORD pcbNeeded,
                   LPDWORD pcReturned)
{
    if (pcbNeeded == nullptr || pcReturned == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *pcReturned = 0;
    *pcbNeeded = 0;
    if (!IsEnumLevel(level)) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    if (auto error = faults::detail::FailureFor(faults::Call::EnumPrinters, u"")) {
        SetLastError(*error);
        return FALSE;
    }
    std::vector<PrinterRecord> printers;
    DWORD error = ERROR_SUCCESS;
    if (!SelectPrinters(flags, name, printers, error)) {
        SetLastError(error);
        return FALSE;
    }
    // Read once, so that all records of one call are marked against the same default.
    auto defaultPrinter = ReadDefaultPrinter();
    std::vector<PrinterView> views;
    views.reserve(printers.size());
    for (auto& p : printers) views.push_back(MakeView(std::move(p), level, defaultPrinter));

    size_t recordSize = PrinterRecordSize(level);
    // The fixed part is one record per printer, so three printers reserve three times the record
    // size, and the index tells the writer which record to fill. An empty list goes through the
    // same path with a fixed part of 0.
    BOOL ok = PackInfo(
        faults::Call::EnumPrinters, u"", views.size() * recordSize,
        [&](InfoWriter& w) {
            for (size_t i = 0; i < views.size(); ++i) WritePrinterInfo(w, i, level, views[i]);
        },
        printerEnum, cbBuf, pcbNeeded);
    // On failure the count stays 0 as set at the start, while pcbNeeded has gone to PackInfo for
    // the size.
    if (ok) *pcReturned = static_cast<DWORD>(views.size());
    return ok;
}

// Counts characters, not bytes, and includes the terminator: "Laser" needs 6, so a buffer of 5
// fails and 6 is reported back.
BOOL GetDefaultPrinterW(LPWSTR buffer, LPDWORD pcchBuffer)
{
    if (pcchBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (auto error = faults::detail::FailureFor(faults::Call::GetDefaultPrinter, u"")) {
        SetLastError(*error);
        return FALSE;
    }
    auto name = ReadDefaultPrinter();
    if (!name) {
        *pcchBuffer = 0;
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    DWORD needed = static_cast<DWORD>(name->size() + 1);
    // A null buffer is a size query whatever count comes with it.
    if (buffer == nullptr || *pcchBuffer < needed) {
        *pcchBuffer = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::copy(name->begin(), name->end(), buffer);
    buffer[name->size()] = u'\0';
    *pcchBuffer = needed;
    return TRUE;
}

// With a null or empty name, keeps the present default if it still resolves, otherwise takes the
// first local printer, then the first connection. With a name, only that printer will do.
BOOL SetDefaultPrinterW(LPCWSTR printer)
{
    std::optional<PrinterRecord> chosen;
    if (printer == nullptr || printer[0] == u'\0') {
        if (auto current = ReadDefaultPrinter()) {
            // A default whose printer has gone does not return here but falls through to the
            // search for a new one.
            if (FindPrinter(*current)) return TRUE;
        }
        auto local = ReadLocalPrinters();
        if (!local.empty()) {
            chosen = std::move(local.front());
        } else {
            auto connections = ReadConnections();
            if (!connections.empty()) chosen = std::move(connections.front());
        }
    } else {
        chosen = FindPrinter(printer);
    }
    if (!chosen) {
        SetLastError(ERROR_INVALID_PRINTER_NAME);
        return FALSE;
    }
    // Writes the full name from the record, not the caller's spelling.
    LSTATUS rc = WriteDefaultPrinter(chosen->FullName());
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return FALSE;
    }
    return TRUE;
}
