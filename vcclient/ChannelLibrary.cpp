/*
 * Brings one entry of the channel library table to a loaded library of the right version, and
 * tests whether a print channel can be opened through it. LoadChannelLibrary hands its caller a
 * library, and ProbeChannelLibrary works on such a library together with the name that
 * GetCurrentUserName fills in. All three report failure by their return value and leave the code
 * in the caller's error handler; log lines carry the caller's file name.
 */
#include "vcclient/ChannelLibrary.h"

#include <memory>
#include <new>

#include "platform/Error.h"
#include "platform/Security.h"
#include "vcclient/Logger.h"
#include "vcclient/ModuleFinder.h"

namespace Orvalis::VirtualChannel {

using Logging::kLogError;
using Logging::kLogInformation;

bool GetCurrentUserName(System::Types::CWideBuffer& user, System::Types::CErrorHandler& errors, const char16_t* file)
{
    user.Clear();
    DWORD count = 0;
    // This call has no buffer and is meant to fail: only ERROR_INSUFFICIENT_BUFFER leaves the
    // needed size in `count`, terminator included, so "anna" gives 5.
    if (GetUserNameW(nullptr, &count) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        errors.SetError(FailureCode(GetLastError()));
        ORV_VCLOG(kLogError, file, "GetUserName failed with error ", errors.GetError());
        return false;
    }
    char16_t* const room = user.GetBuffer(count);
    if (room == nullptr) {
        errors.SetError(ERROR_NOT_ENOUGH_MEMORY);
        ORV_VCLOG(kLogError, file, "Allocation of ", count, " characters failed");
        return false;
    }
    if (!GetUserNameW(room, &count)) {
        errors.SetError(FailureCode(GetLastError()));
        user.Clear();
        ORV_VCLOG(kLogError, file, "GetUserName failed with error ", errors.GetError());
        return false;
    }
    ORV_VCLOG(kLogInformation, file, "Current user is ", user);
    return true;
}

Glydex::CVirtualChannelDll* LoadChannelLibrary(const CChannelLibraryChoice& choice, HMODULE driverModule,
                                               System::Types::CErrorHandler& errors, const char16_t* file)
{
    if (choice.name == nullptr || choice.name[0] == 0) {
        errors.SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    System::Types::CWideBuffer path;
    Glydex::CModuleFinder finder(choice.name);
    finder.FindModule(path, driverModule, false);
    // The unique_ptr holds the library through the checks, so each early return destroys it; only
    // the release at the end passes ownership to the caller.
    std::unique_ptr<Glydex::CVirtualChannelDll> library(new (std::nothrow) Glydex::CVirtualChannelDll(path.GetString()));
    if (!library) {
        errors.SetError(ERROR_NOT_ENOUGH_MEMORY);
        ORV_VCLOG(kLogError, file, "Allocation of channel instance failed");
        return nullptr;
    }
    if (!library->Load()) {
        errors.SetError(library->GetError());
        return nullptr;
    }
    const DWORD version = library->GetDllVersion();
    ORV_VCLOG(kLogInformation, file, "Module Version of ", choice.name, " is ", version);
    // The match is exact, not a minimum: for an entry with 0x3002, a library reporting 0x3003 is
    // refused just like one reporting 0x3001.
    if (version != choice.version) {
        errors.SetError(kUnsupportedChannelVersion);
        ORV_VCLOG(kLogError, file, "This channel version is not supported");
        return nullptr;
    }
    return library.release();
}

bool ProbeChannelLibrary(Glydex::CVirtualChannelDll& library, const char16_t* name,
                         const System::Types::CWideBuffer& user, System::Types::CErrorHandler& errors,
                         const char16_t* file)
{
    HANDLE channel = nullptr;
    if (!library.VirtualChannelOpen(&channel, 0, user.GetString(), kPrintChannelName, 0)) {
        // The code is stored before logging, which could change the last error; a last error of 0
        // becomes 31.
        errors.SetError(FailureCode(GetLastError()));
        ORV_VCLOG(kLogError, file, "VirtualChannelOpen on ", name, " failed with error ", errors.GetError());
        return false;
    }
    ORV_VCLOG(kLogInformation, file, "VirtualChannelOpen on ", name, " successful");
    library.VirtualChannelClose(channel);
    return true;
}

}  // namespace Orvalis::VirtualChannel
