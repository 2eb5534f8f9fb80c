// Which client streams the driver uses: the session-in-session pair when that switch is on inside a
// remote session, else the in-process print client library, else the loopback TCP stream.
#pragma once

#include <functional>

#include "platform/Registry.h"
#include "platform/WinTypes.h"
#include "vcclient/ClientStream.h"
#include "vcclient/Types.h"

namespace Orvalis::VirtualChannel {

using ClientStreamSlots = System::Types::CClassPtr<CClientStream>[2];

// Makers of the streams, one per route. A maker returns the new stream (null: it could not be
// allocated); a route whose maker is empty counts as unavailable, so the choice goes on to the next
// route. Tests replace makers with streams of their own.
struct CClientStreamMakers {
    std::function<CClientStream*(HMODULE)> sessionChannel;  // index 0 in a nested session
    std::function<CClientStream*(HMODULE)> sessionRequests; // index 1 in a nested session
    std::function<CClientStream*()> library;                // the in-process print client library
    std::function<CClientStream*()> loopback;               // TCP to the print client program
};

// The makers in use; every route has its stream from the start.
CClientStreamMakers& ClientStreamMakers();

// Fills the empty slots; a stream already in slot 0 keeps everything as it is. False when slot 0
// gets no stream.
bool SelectClientStreams(ClientStreamSlots& streams, HMODULE driverModule);
bool IsSessionInSessionEnabled();
// True when the DWORD `SISActive` was found under the key; `enabled` carries its verdict.
bool ReadSISActive(HKEY root, const char16_t* path, bool& enabled);
bool IsRemoteSession(HMODULE driverModule);

}  // namespace Orvalis::VirtualChannel
