/*
 * Starts a child program and keeps its handles and ids in m_info, the one piece of state the
 * methods share. Create fills it and CloseHandles empties it, so an object holds at most one
 * process at a time. Kill and Wait first go through IsRunning and GetExitCode, and return false
 * without a new last error when nothing is held or the process has already ended.
 */
#include "vcclient/Process.h"

#include "platform/Error.h"
#include "platform/Sync.h"
#include "vcclient/Buffer.h"
#include "vcclient/Logger.h"

namespace Orvalis::System {
namespace {

using namespace Orvalis::Logging;

constexpr const char16_t* kFile = u"Process";

}  // namespace

CProcess::~CProcess() { CloseHandles(); }

// Zeroing m_info after closing makes a second call harmless and lets GetProcessId return 0 again.
void CProcess::CloseHandles()
{
    if (m_info.hThread != nullptr) CloseHandle(m_info.hThread);
    if (m_info.hProcess != nullptr) CloseHandle(m_info.hProcess);
    m_info = PROCESS_INFORMATION{};
}

bool CProcess::Create(const char16_t* path, LPSECURITY_ATTRIBUTES processAttributes,
                      LPSECURITY_ATTRIBUTES threadAttributes, bool inheritHandles, DWORD creationFlags,
                      LPVOID environment, const char16_t* currentDirectory, LPSTARTUPINFOW startupInfo)
{
    if (path == nullptr || path[0] == 0) {
        SetError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // The path is checked before this, so a bad argument leaves the held process alone; from here
    // on the old handles are gone even if the new start fails.
    CloseHandles();
    Types::CWideBuffer commandLine;
    // CreateProcessW may write into its command line, hence the own buffer. The quotes keep a path
    // with spaces together as one argument.
    commandLine.Format("\"%s\"", path);
    ORV_VCLOG(kLogInformation, kFile, "Creating process: ", commandLine);
    STARTUPINFOW defaults{};
    defaults.cb = sizeof(defaults);
    if (!CreateProcessW(path, commandLine.GetData(), processAttributes, threadAttributes, inheritHandles ? TRUE : FALSE,
                        creationFlags, environment, currentDirectory, startupInfo != nullptr ? startupInfo : &defaults,
                        &m_info)) {
        // A plain assignment makes no system call, so GetLastError below still reads the code of
        // CreateProcessW.
        m_info = PROCESS_INFORMATION{};
        SetError(GetLastError());
        ORV_VCLOG(kLogError, kFile, "CreateProcess failed with error ", GetError());
        return false;
    }
    return true;
}

DWORD CProcess::GetExitCode() const
{
    DWORD code = 0;
    // The failure value differs from STILL_ACTIVE, so IsRunning is false when no process is held.
    if (m_info.hProcess == nullptr || !GetExitCodeProcess(m_info.hProcess, &code)) return 0xFFFFFFFF;
    return code;
}

bool CProcess::Kill(UINT exitCode)
{
    if (!IsRunning()) return false;
    ORV_VCLOG(kLogInformation, kFile, "Killing process...");
    // TerminateProcess only starts the termination and may return before the process is gone. The
    // handles stay held, so the exit code can still be read afterwards.
    if (TerminateProcess(m_info.hProcess, exitCode)) return true;
    SetError(GetLastError());
    ORV_VCLOG(kLogError, kFile, "TerminateProcess failed with error ", GetError());
    return false;
}

bool CProcess::Wait(DWORD milliseconds)
{
    if (!IsRunning()) return false;
    ORV_VCLOG(kLogInformation, kFile, "Waiting for process...");
    const DWORD waited = WaitForSingleObject(m_info.hProcess, milliseconds);
    SetError(GetLastError());
    ORV_VCLOG(kLogInformation, kFile, "Waiting for process finished");
    // A time-out gives WAIT_TIMEOUT and so returns false too, with the process still held.
    if (waited == WAIT_OBJECT_0) return true;
    ORV_VCLOG(kLogError, kFile, "WaitForSingleObject failed with error ", GetError());
    return false;
}

}  // namespace Orvalis::System
