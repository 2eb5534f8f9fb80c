// What the two nested-session streams share: the maker's channel libraries they accept, in the order
// they are tried, the current user's name that a channel is opened for, and the loading of one
// library up to its version check and the probe open of the print channel in the outer session.
#pragma once

#include "platform/WinTypes.h"
#include "vcclient/Buffer.h"
#include "vcclient/Types.h"
#include "vcclient/VirtualChannelDll.h"

namespace Orvalis::VirtualChannel {

// The print connection's channel in the outer session.
constexpr const char* kPrintChannelName = "VEVEZER";
constexpr DWORD kUnsupportedChannelVersion = 1638;  // ERROR_PRODUCT_VERSION

struct CChannelLibraryChoice {
    const char16_t* name;
    DWORD version;  // what GetDllVersion must return
};

// PCoIP, ICA, RDP: the order of the tries.
constexpr CChannelLibraryChoice kChannelLibraries[3] = {
    {u"qvpcoipw32.dll", 0x3002}, {u"QVICAW32.dll", 0x3004}, {u"QVRDPW32.dll", 0x3002}};

// A failed call of an outside library that left no error behind still fails.
inline DWORD FailureCode(DWORD lastError) { return lastError != 0 ? lastError : 31; /* ERROR_GEN_FAILURE */ }

// The calling thread's user into `user`; on failure the error is kept in `errors` and logged under
// `file`.
bool GetCurrentUserName(System::Types::CWideBuffer& user, System::Types::CErrorHandler& errors, const char16_t* file);

// Finds the library beside the driver module, loads it and checks its version. The library when all
// of that worked, else null with the error in `errors` (a refused library is unloaded again).
Glydex::CVirtualChannelDll* LoadChannelLibrary(const CChannelLibraryChoice& choice, HMODULE driverModule,
                                               System::Types::CErrorHandler& errors, const char16_t* file);

// Opens the print channel for the user and closes it again: whether the outer session has it.
bool ProbeChannelLibrary(Glydex::CVirtualChannelDll& library, const char16_t* name,
                         const System::Types::CWideBuffer& user, System::Types::CErrorHandler& errors,
                         const char16_t* file);

}  // namespace Orvalis::VirtualChannel
