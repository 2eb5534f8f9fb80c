// A spooler handle: of the local print server or of one printer. Handles live in the kernel-object
// table, so their values are never reused; nothing waits on them.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Spooler.h"
#include "platform/linux/KernelObject.h"
#include "platform/linux/SpoolerStore.h"

namespace platform::spooler::detail {

class PrinterHandle final : public KernelObject {
public:
    // The local print server.
    explicit PrinterHandle(ACCESS_MASK access) : m_server(true), m_access(access) {}
    PrinterHandle(const PrinterRecord& printer, ACCESS_MASK access, std::u16string datatype,
                  std::vector<BYTE> devMode);

    bool TryAcquire(bool& abandoned) override
    {
        abandoned = false;
        return false;
    }

    bool IsServer() const { return m_server; }
    ACCESS_MASK Access() const { return m_access; }
    const std::u16string& Datatype() const { return m_datatype; }
    const std::vector<BYTE>& DevMode() const { return m_devMode; }

    // The printer as the registry holds it now. A local printer that was renamed since it was opened
    // is found by its object id, and the handle follows it to its new name. Nothing when the printer
    // is gone.
    std::optional<PrinterRecord> Current();
    // The name the printer is known by (the last one seen).
    std::u16string FullName() const;

private:
    bool m_server;
    ACCESS_MASK m_access;
    std::u16string m_datatype;
    std::vector<BYTE> m_devMode;
    mutable std::mutex m_lock;
    PrinterRecord m_printer;  // connection, server, name and object id as last seen
};

// The printer handle behind the value, or null (and ERROR_INVALID_HANDLE) for any other value.
std::shared_ptr<PrinterHandle> LookupPrinter(HANDLE handle);

}  // namespace platform::spooler::detail
