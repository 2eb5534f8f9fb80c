// The machine's print system: the queues of the server libcups uses (the default one, or the one
// CUPS_SERVER names) shown as local printers, their capabilities as driver profiles, and jobs
// streamed to them. A queue is a printer whose port is "CUPS:<queue>"; a registry printer may name a
// queue as its port too.
//
// Every call works without a server: the queues are then simply none, one trace line says so when
// the server goes away and one when it comes back. A server that does not answer is asked again after
// a pause, so a dead server costs each caller at most one connection time-out in that pause.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Spooler.h"
#include "platform/linux/SpoolerStore.h"

namespace platform::spooler::detail {

inline constexpr char16_t kCupsPortPrefix[] = u"CUPS:";

// The queue a port names ("CUPS:<queue>"), or nothing.
std::optional<std::string> CupsQueueOfPort(std::u16string_view port);

// The server's queues as printer records (port "CUPS:<queue>"), in the server's order; queues whose
// names cannot be printer names are left out with a trace line.
std::vector<PrinterRecord> CupsPrinters();
std::optional<PrinterRecord> CupsPrinter(std::u16string_view name);
// The server's default queue, as a printer name.
std::optional<std::u16string> CupsDefaultPrinter();
// Whether a print system server has answered this process since it started.
bool CupsServerSeen();
// A text that changes whenever a queue is added, removed or changes state or settings (for the change
// notifications); empty without a server.
std::string CupsChangeStamp();

// The capabilities of the queue behind `printer` as a driver profile named after its driver.
// ERROR_UNKNOWN_PRINTER_DRIVER when the port names no queue, ERROR_INVALID_PRINTER_NAME when the
// server does not know it, RPC_S_SERVER_UNAVAILABLE without a server.
DWORD CupsDriverProfile(const PrinterRecord& printer, DriverProfile& profile);

// One document sent to a queue. The job is created on the server at the first Write or at Finish,
// so that the owner and the document name set after StartDocPrinter are the ones the server records.
class CupsJob {
public:
    CupsJob(std::string queue, std::u16string datatype);
    ~CupsJob();  // cancels a job that was neither finished nor cancelled
    CupsJob(const CupsJob&) = delete;
    CupsJob& operator=(const CupsJob&) = delete;

    // ERROR_SUCCESS or the Windows error; the server's own text goes to the trace.
    DWORD Write(const BYTE* data, size_t size, const std::u16string& user, const std::u16string& document);
    DWORD Finish(const std::u16string& user, const std::u16string& document);
    void Cancel();
    // The bytes a Write now takes without waiting: what the buffer toward the server has free once the
    // server's job exists (0 before, and after the job ended).
    size_t RoomAtOnce() const;
    // The server's job id once created, else 0.
    int Id() const;
    // JOB_STATUS_* of the server's job (0 before it exists).
    DWORD Status();

private:
    struct State;
    DWORD Create(const std::u16string& user, const std::u16string& document);
    std::unique_ptr<State> m_state;
};

// A line for the sink platform::spooler::SetTraceSink set.
void SpoolerTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace platform::spooler::detail
