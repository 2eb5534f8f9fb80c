// A program the virtual channel client starts: the print client, when nobody listens on its port.
// The object holds the started process's handles; the program keeps running when the object goes.
#pragma once

#include "platform/Shell.h"
#include "platform/WinTypes.h"
#include "vcclient/Types.h"

namespace Orvalis::System {

class CProcess : public Types::CErrorHandler {
public:
    CProcess() = default;
    CProcess(const CProcess&) = delete;
    CProcess& operator=(const CProcess&) = delete;
    ~CProcess() override;

    // Starts exactly the program at the path: its command line is the path in double quotes. A null
    // startup information is a zeroed one of the right size.
    bool Create(const char16_t* path, LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                bool inheritHandles, DWORD creationFlags, LPVOID environment, const char16_t* currentDirectory,
                LPSTARTUPINFOW startupInfo);
    // 0xFFFFFFFF when no process is held or the call fails.
    DWORD GetExitCode() const;
    bool IsRunning() const { return GetExitCode() == STILL_ACTIVE; }
    bool Kill(UINT exitCode);
    bool Wait(DWORD milliseconds);
    DWORD GetProcessId() const { return m_info.dwProcessId; }

private:
    void CloseHandles();

    PROCESS_INFORMATION m_info{};
};

}  // namespace Orvalis::System
