/*
 * Reads the spooler's level 2 printer records into one buffer, then lets the caller strike entries
 * out and walk the rest. Initialize has to succeed first, because the other calls answer false
 * while there is no buffer. FindAndRemoveFromIterScope strikes an entry out by clearing its name
 * pointer, and Load skips entries without a name. Load and GetDriverName share the position
 * m_nIndex, so after a successful Load both speak of the same entry.
 */
#include "printers/PrinterIter.h"

#include <new>

#include "foundation/log/DebugLog.h"
#include "platform/Spooler.h"
#include "platform/Text.h"

namespace {

constexpr DWORD kEnumFlags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;

// A printer added between the size call and the data call makes the data call ask for more room; the
// snapshot is then taken again with the new size. Printers that keep appearing faster than they can be
// read end the attempts, so a runaway installer cannot hold the build forever.
constexpr int kMaxEnumAttempts = 10;

}  // namespace

CPrinterIter::CPrinterIter(LPCWSTR serverName) : m_strServerName(serverName)
{
    QV_TRACE(4, "CPrinterIter::CPrinterIter", "Printer iterator for server '%s' created.", m_strServerName);
}

PRINTER_INFO_2W* CPrinterIter::Entries() const
{
    // The spooler puts the array at the start of the buffer and the texts its entries point to
    // behind it, so entries and names live only as long as m_pBuffer.
    return reinterpret_cast<PRINTER_INFO_2W*>(m_pBuffer.Get());
}

bool CPrinterIter::Initialize()
{
    if (IsValid()) return true;
    QV_TRACE(4, "CPrinterIter::Initialize", "Reading printer information...");

    std::u16string server = m_strServerName.Str();
    LPWSTR serverArgument = server.empty() ? nullptr : server.data();
    DWORD needed = 0;
    DWORD returned = 0;
    // Asks only for the size: with printers present the call fails and leaves the byte count in
    // `needed`. Success with 0 bytes means there is nothing to read, so no buffer is made.
    if (EnumPrintersW(kEnumFlags, serverArgument, 2, nullptr, 0, &needed, &returned)) {
        m_nReturned = returned;
        if (needed == 0) {
            QV_TRACE(4, "CPrinterIter::Initialize", "No printers present.");
            return true;
        }
        QV_TRACE(1, "CPrinterIter::Initialize", "EnumPrinters failed with error %u.", GetLastError());
        return false;
    }
    m_nReturned = returned;
    if (needed == 0) {
        QV_TRACE(1, "CPrinterIter::Initialize", "EnumPrinters failed with error %u.", GetLastError());
        return false;
    }

    for (int attempt = 1;; ++attempt) {
        m_pBuffer = nullptr;
        m_pBuffer = new (std::nothrow) BYTE[needed]();
        if (m_pBuffer == nullptr) {
            QV_TRACE(1, "CPrinterIter::Initialize", "Allocating %u bytes failed.", needed);
            m_nReturned = 0;
            return false;
        }
        DWORD nowNeeded = 0;
        if (EnumPrintersW(kEnumFlags, serverArgument, 2, m_pBuffer, needed, &nowNeeded, &returned)) {
            // The entries must lie inside what the spooler filled; anything else is not a snapshot.
            if (static_cast<ULONGLONG>(returned) * sizeof(PRINTER_INFO_2W) <= needed) {
                m_nReturned = returned;
                return true;
            }
            QV_TRACE(1, "CPrinterIter::Initialize", "EnumPrinters failed with error %u.",
                     static_cast<DWORD>(ERROR_INVALID_DATA));
            m_pBuffer = nullptr;
            m_nReturned = 0;
            return false;
        }
        const DWORD error = GetLastError();
        m_pBuffer = nullptr;
        m_nReturned = 0;
        // Only a buffer that has become too small earns another round; other errors end the read
        // with no buffer and a count of 0.
        if (error == ERROR_INSUFFICIENT_BUFFER && nowNeeded > 0 && attempt < kMaxEnumAttempts) {
            QV_TRACE(4, "CPrinterIter::Initialize",
                     "Printers changed while they were read (%u bytes needed instead of %u); reading them again.",
                     nowNeeded, needed);
            // The size never shrinks between rounds: after 4000 bytes, a report of 4600 gives
            // 4600, while a report of 3000 keeps 4000.
            if (nowNeeded > needed) needed = nowNeeded;
            continue;
        }
        QV_TRACE(1, "CPrinterIter::Initialize", "EnumPrinters failed with error %u.", error);
        return false;
    }
}

bool CPrinterIter::Load(CStringW* name)
{
    if (name == nullptr || !IsValid()) return false;
    PRINTER_INFO_2W* entries = Entries();
    // The position is left on the entry found, not behind it, so that GetDriverName can still read
    // that entry.
    for (; m_nIndex < m_nReturned; ++m_nIndex) {
        if (entries[m_nIndex].pPrinterName != nullptr) {
            *name = entries[m_nIndex].pPrinterName;
            return true;
        }
    }
    return false;
}

bool CPrinterIter::FindAndRemoveFromIterScope(LPCWSTR printerName, CStringW* driverName)
{
    if (printerName == nullptr || !IsValid()) return false;
    PRINTER_INFO_2W* entries = Entries();
    for (DWORD i = 0; i < m_nReturned; ++i) {
        if (entries[i].pPrinterName == nullptr) continue;
        if (platform::CompareNoCase(entries[i].pPrinterName, printerName) != 0) continue;
        QV_TRACE(4, "CPrinterIter::FindAndRemoveFromIterScope", "Removing printer '%s' from iterator scope.",
                 printerName);
        if (driverName != nullptr) *driverName = entries[i].pDriverName;
        // The entry keeps its slot and its driver name, and m_nReturned still counts it.
        entries[i].pPrinterName = nullptr;
        return true;
    }
    return false;
}

bool CPrinterIter::GetDriverName(CStringW* driverName)
{
    if (driverName == nullptr || !IsValid() || m_nReturned == 0 || m_nIndex >= m_nReturned) return false;
    *driverName = Entries()[m_nIndex].pDriverName;
    return true;
}
