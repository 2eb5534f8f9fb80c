/*
 * Carries print data over a channel that one of several candidate channel libraries opens. Init
 * walks the candidates, and the first that loads and passes its probe moves into m_library, which
 * the later calls use. The handle given out by Open is the library's own channel handle cast to an
 * integer type, and Read, Write and Close cast it back, so the stream keeps no list of open
 * channels. Whether the route exists is told by m_library, not by the result of Init.
 */
#include "vcclient/ClientStreamVc.h"

#include <memory>

#include "platform/Error.h"
#include "vcclient/Logger.h"

namespace Orvalis::VirtualChannel {

namespace {

constexpr const char16_t* kFile = u"ClientStreamVc";

using Logging::kLogError;

}  // namespace

CClientStreamVc::~CClientStreamVc()
{
    Cleanup();
    m_user.Free();
}

LONG CClientStreamVc::TimeoutSeconds(DWORD milliseconds)
{
    // Zero is tested before the division, which would otherwise turn no limit into no wait. The
    // division drops the remainder: 2500 ms gives 2 seconds and 999 ms gives 0.
    if (milliseconds == 0) return -1;
    return static_cast<LONG>(milliseconds / 1000);
}

bool CClientStreamVc::GetCurrentUser() { return GetCurrentUserName(m_user, *this, kFile); }

bool CClientStreamVc::TryChannelDll(const CChannelLibraryChoice& choice, HMODULE driverModule)
{
    // The local pointer owns the candidate until it is accepted, so a rejected library is
    // destroyed on return. The probe uses m_user, so GetCurrentUser has to succeed first.
    std::unique_ptr<Glydex::CVirtualChannelDll> library(LoadChannelLibrary(choice, driverModule, *this, kFile));
    if (!library || !ProbeChannelLibrary(*library, choice.name, m_user, *this, kFile)) return false;
    m_library.Reset(library.release());
    return true;
}

DWORD CClientStreamVc::Init(HMODULE driverModule)
{
    if (!GetCurrentUser()) return GetError();
    for (const CChannelLibraryChoice& choice : kChannelLibraries) {
        if (TryChannelDll(choice, driverModule)) {
            // Set only on acceptance: while it stays false, Open runs Init again.
            m_initialised = true;
            break;
        }
    }
    return 0;
}

DWORD CClientStreamVc::LibraryFailure(const char* what, bool quiet)
{
    // The thread's last error is read before logging, which could change it; the stored copy is
    // what gets logged and returned.
    SetError(FailureCode(GetLastError()));
    if (!quiet) ORV_VCLOG(kLogError, kFile, what, " failed with error ", GetError());
    return GetError();
}

DWORD CClientStreamVc::Open(StreamHandle* handle)
{
    if (handle == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    if (!m_initialised) {
        if (const DWORD r = Init(m_module); r != 0) return r;
    }
    *handle = 0;
    // Init returns 0 even when it accepted nothing, so its result alone does not prove that there
    // is a library to call.
    if (m_library.IsEmpty()) {
        SetError(kRouteNotAvailable);
        return kRouteNotAvailable;
    }
    HANDLE channel = nullptr;
    if (!m_library->VirtualChannelOpen(&channel, 0, m_user.GetString(), kPrintChannelName, 0)) {
        return LibraryFailure("VirtualChannelOpen", false);
    }
    // A channel without a handle could never be named again.
    if (channel == nullptr) {
        SetError(ERROR_INVALID_HANDLE);
        ORV_VCLOG(kLogError, kFile, "VirtualChannelOpen failed with error ", GetError());
        return GetError();
    }
    *handle = reinterpret_cast<StreamHandle>(channel);
    return 0;
}

DWORD CClientStreamVc::Read(StreamHandle handle, void* buffer, DWORD size, DWORD* count, DWORD milliseconds)
{
    // Cleared ahead of the early returns, so a failed read reports no bytes.
    if (count != nullptr) *count = 0;
    if (m_library.IsEmpty()) {
        SetError(kRouteNotAvailable);
        return kRouteNotAvailable;
    }
    DWORD read = 0;
    if (!m_library->VirtualChannelRead(reinterpret_cast<HANDLE>(handle), TimeoutSeconds(milliseconds), buffer, size,
                                       &read)) {
        const DWORD error = FailureCode(GetLastError());
        // LibraryFailure reads the last error again, so the code examined here is put back first.
        // Aborted and incomplete reads stay out of the log but are still returned as failures.
        SetLastError(error);
        return LibraryFailure("VirtualChannelRead", error == ERROR_OPERATION_ABORTED || error == ERROR_IO_INCOMPLETE);
    }
    if (count != nullptr) *count = read;
    return 0;
}

DWORD CClientStreamVc::Write(StreamHandle handle, const void* data, DWORD length, DWORD)
{
    if (m_library.IsEmpty()) {
        SetError(kRouteNotAvailable);
        return kRouteNotAvailable;
    }
    DWORD written = 0;
    if (m_library->VirtualChannelWrite(reinterpret_cast<HANDLE>(handle), data, length, &written)) return 0;
    return LibraryFailure("VirtualChannelWrite", false);
}

DWORD CClientStreamVc::Close(StreamHandle handle)
{
    if (m_library.IsEmpty()) {
        SetError(kRouteNotAvailable);
        return kRouteNotAvailable;
    }
    if (m_library->VirtualChannelClose(reinterpret_cast<HANDLE>(handle))) return 0;
    return LibraryFailure("VirtualChannelClose", false);
}

DWORD CClientStreamVc::Cleanup()
{
    m_initialised = false;
    if (m_library.IsEmpty()) return 0;
    // The error lives in the library object, so it is fetched before Reset lets go of that object.
    const DWORD result = m_library->Unload() ? 0 : m_library->GetError();
    m_library.Reset();
    return result;
}

}  // namespace Orvalis::VirtualChannel
