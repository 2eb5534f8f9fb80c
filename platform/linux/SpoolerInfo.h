// The spooler's information buffers: an array of fixed structures at the start, then the texts and
// device modes they point to, all inside the caller's buffer. Each buffer is laid out twice by the same
// code: once without a buffer to learn its size, once into the buffer.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/Spooler.h"
#include "platform/linux/SpoolerFaultPoints.h"
#include "platform/linux/SpoolerStore.h"

namespace platform::spooler::detail {

class InfoWriter {
public:
    // `buffer` null: sizing only. The fixed part holds `fixedBytes`.
    InfoWriter(LPBYTE buffer, size_t fixedBytes) : m_buffer(buffer), m_end(fixedBytes) {}

    LPWSTR Text(std::u16string_view text);
    // Null for no text.
    LPWSTR OptionalText(const std::optional<std::u16string>& text) { return text ? Text(*text) : nullptr; }
    // NUL-separated texts ending with one more NUL.
    LPWSTR MultiText(const std::vector<std::u16string>& texts);
    // Null for no device mode.
    LPDEVMODEW DevMode(const std::vector<BYTE>& devMode);

    template <typename T>
    void Fixed(size_t index, const T& record)
    {
        if (m_buffer != nullptr) std::memcpy(m_buffer + index * sizeof(T), &record, sizeof(T));
    }

    size_t Size() const { return m_end; }

private:
    void* Reserve(size_t bytes, size_t alignment);

    LPBYTE m_buffer;
    size_t m_end;
};

// What one printer's record at a level shows.
struct PrinterView {
    PrinterRecord record;
    bool isDefault = false;
    std::vector<BYTE> devMode;      // levels 2 and 8: the printer's settings (empty: none)
    std::vector<BYTE> userDevMode;  // level 9: the calling user's own settings (empty: none)
};

// The view of a printer at a level: its settings read from its driver where the level shows them.
// `defaultPrinter` is the calling user's default printer's name.
PrinterView MakeView(PrinterRecord record, DWORD level, const std::optional<std::u16string>& defaultPrinter);

// Printer levels 1, 2, 4, 5, 6, 8 and 9; the size of a record, 0 for another level.
bool IsPrinterLevel(DWORD level);
size_t PrinterRecordSize(DWORD level);
void WritePrinterInfo(InfoWriter& w, size_t index, DWORD level, const PrinterView& view);

// Driver levels 1, 2, 3, 4, 6 and 8.
bool IsDriverLevel(DWORD level);
size_t DriverRecordSize(DWORD level);
void WriteDriverInfo(InfoWriter& w, DWORD level, const DriverProfile& driver);

// Lays a buffer out with `write(writer)`, which calls Fixed for each record, in the two-call protocol:
// FALSE with ERROR_INSUFFICIENT_BUFFER and the size when the buffer is missing or too small; TRUE with
// size 0 when there is nothing to report.
template <typename Write>
BOOL PackInfo(faults::Call call, std::u16string_view printer, size_t fixedBytes, Write&& write, LPBYTE buffer,
              DWORD cbBuf, LPDWORD pcbNeeded)
{
    InfoWriter sizing(nullptr, fixedBytes);
    write(sizing);
    if (sizing.Size() > 0xFFFFFFFFu) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    DWORD real = static_cast<DWORD>(sizing.Size());
    if (real == 0) {
        *pcbNeeded = 0;
        return TRUE;
    }
    bool fail = false;
    DWORD needed = faults::detail::NeededSize(call, printer, real, buffer == nullptr ? 0 : cbBuf, fail);
    *pcbNeeded = needed;
    if (buffer == nullptr || cbBuf < real || fail) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    InfoWriter writing(buffer, fixedBytes);
    write(writing);
    return TRUE;
}

}  // namespace platform::spooler::detail
