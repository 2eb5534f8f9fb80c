/*
 * Passes the stream calls on to the entry points of a print client library loaded into the host's
 * process. Init loads and initialises the library and asks whether it can serve several sessions;
 * that flag then decides in each call between the Ex entry points, which take a connection handle,
 * and the plain ones, where the handle must be this stream's own address. Open, Read, Write and
 * Close need a successful Init first and return ERROR_NOT_ENOUGH_MEMORY without one. Failures of
 * the library in these four come back as the stream's own fixed codes.
 */
#include "vcclient/ClientStreamDll.h"

#include <memory>
#include <new>

#include "platform/Error.h"
#include "vcclient/Buffer.h"
#include "vcclient/ChannelLibrary.h"
#include "vcclient/Logger.h"
#include "vcclient/ModuleFinder.h"

namespace Orvalis::VirtualChannel {

namespace {

constexpr const char16_t* kFile = u"ClientStreamDll";
constexpr DWORD kInitializeMode = 1;

using Logging::kLogError;
using Logging::kLogInformation;

}  // namespace

// Finalises the library while its wrapper still exists; the member's own destruction would come
// too late for that.
CClientStreamDll::~CClientStreamDll() { Cleanup(); }

DWORD CClientStreamDll::Fail(DWORD code)
{
    SetError(code);
    return code;
}

DWORD CClientStreamDll::Init(HMODULE driverModule)
{
    System::Types::CWideBuffer path;
    Glydex::CModuleFinder finder(kPrintClientLibrary);
    finder.FindModule(path, driverModule, false);
    // The library kept from before goes first, so the old and the new one are never initialised
    // side by side. If a later step fails, the stream is left without a library.
    Cleanup();
    // Held locally until InitializeDLL has succeeded. A filled m_library therefore means an
    // initialised library, and Cleanup can finalise whatever it finds there.
    std::unique_ptr<Glydex::CPrintClientDll> library(new (std::nothrow) Glydex::CPrintClientDll(path.GetString()));
    if (!library) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    // A library without an entry point it needs is refused here; it is never called through null.
    if (!library->Load()) return Fail(FailureCode(library->GetError()));
    // Here 0 means failure, whereas OpenDLL, ReceiveDLL, SendDLL and CloseDLL return 0 for
    // success.
    if (library->InitializeDLL(kInitializeMode) == 0) {
        const DWORD error = GetLastError() != 0 ? GetLastError() : kLibraryNotReady;
        ORV_VCLOG(kLogError, kFile, "Initializing Orvalis Client failed with error ", error);
        library->FinalizeDLL();
        return Fail(error);
    }
    m_multiSession = library->IsMultiSessionCapable();
    m_library.Reset(library.release());
    if (m_multiSession) ORV_VCLOG(kLogInformation, kFile, "Orvalis Client supports multiple sessions");
    return 0;
}

DWORD CClientStreamDll::Open(StreamHandle* handle)
{
    if (m_library.IsEmpty()) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    if (handle == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (m_multiSession) {
        HANDLE connection = nullptr;
        // A connection without a handle could never be named again: it counts as a failed open.
        if (m_library->OpenDLLEx(&connection) && connection != nullptr) {
            *handle = reinterpret_cast<StreamHandle>(connection);
            return 0;
        }
        ORV_VCLOG(kLogError, kFile, "OpenDllEx failed with error ", GetLastError());
        return Fail(kLibraryOpenFailed);
    }
    // The plain library names no connection, so the stream's address serves as the handle, and
    // IsSelf checks it in the later calls.
    const DWORD r = m_library->OpenDLL();
    if (r == 0) {
        *handle = reinterpret_cast<StreamHandle>(this);
        return 0;
    }
    ORV_VCLOG(kLogError, kFile, "OpenDll returned ", r);
    return Fail(kLibraryOpenFailed);
}

DWORD CClientStreamDll::Read(StreamHandle handle, void* buffer, DWORD size, DWORD* count, DWORD)
{
    if (m_library.IsEmpty()) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    if (buffer == nullptr || size == 0 || count == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *count = 0;
    if (m_multiSession) {
        // The stream keeps no record of its handles in this mode; the value goes back to the
        // library as Open handed it out. The count is set to 0 again on failure, so an error never
        // comes with a byte count.
        if (m_library->ReceiveDLLEx(reinterpret_cast<HANDLE>(handle), buffer, size, count)) return 0;
        *count = 0;
        return Fail(kLibraryIoFailed);
    }
    if (!IsSelf(handle)) return Fail(ERROR_INVALID_PARAMETER);
    const DWORD r = m_library->ReceiveDLL(buffer, size, count);
    if (r == 0) return 0;
    *count = 0;
    ORV_VCLOG(kLogError, kFile, "ReceiveDll returned ", r);
    return Fail(kLibraryIoFailed);
}

DWORD CClientStreamDll::Write(StreamHandle handle, const void* data, DWORD length, DWORD)
{
    if (m_library.IsEmpty()) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    if (data == nullptr || length == 0) return Fail(ERROR_INVALID_PARAMETER);
    if (m_multiSession) {
        if (m_library->SendDLLEx(reinterpret_cast<HANDLE>(handle), data, length)) return 0;
        ORV_VCLOG(kLogError, kFile, "SendDllEx failed with error ", GetLastError());
        return Fail(kLibraryIoFailed);
    }
    if (!IsSelf(handle)) return Fail(ERROR_INVALID_PARAMETER);
    // SendDLL takes the length before the data, the reverse of SendDLLEx.
    const DWORD r = m_library->SendDLL(length, data);
    if (r == 0) return 0;
    ORV_VCLOG(kLogError, kFile, "SendDll returned ", r);
    return Fail(kLibraryIoFailed);
}

DWORD CClientStreamDll::Close(StreamHandle handle)
{
    if (m_library.IsEmpty()) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    if (m_multiSession) {
        if (m_library->CloseDLLEx(reinterpret_cast<HANDLE>(handle))) return 0;
        ORV_VCLOG(kLogError, kFile, "CloseDllEx failed with error ", GetLastError());
        return Fail(kLibraryIoFailed);
    }
    if (!IsSelf(handle)) return Fail(ERROR_INVALID_PARAMETER);
    const DWORD r = m_library->CloseDLL();
    if (r == 0) return 0;
    ORV_VCLOG(kLogError, kFile, "CloseDll returned ", r);
    return Fail(kLibraryIoFailed);
}

DWORD CClientStreamDll::Cleanup()
{
    if (m_library.IsEmpty()) return 0;
    // Finalising has to come before Unload, because the entry point lies in the module. A failure
    // here is only logged and the unloading goes on, so the result speaks for Unload alone.
    if (m_library->FinalizeDLL() == 0) {
        ORV_VCLOG(kLogError, kFile, "FinalizeDll on Orvalis Client failed with error ", GetLastError());
    }
    const DWORD result = m_library->Unload() ? 0 : m_library->GetError();
    // The wrapper's error was copied into `result` above, since it is gone after this. With
    // m_library empty, a second Cleanup returns 0 at once, which Init and the destructor rely on.
    m_library.Reset();
    m_multiSession = false;
    return result;
}

}  // namespace Orvalis::VirtualChannel
