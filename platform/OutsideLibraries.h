// Test doubles of the libraries outside this system that the virtual channel client binds at run
// time: the in-process print client library "DuDiza.dll" (single-session or multi-session), the
// maker's three nested-session channel libraries, and the session library "WTSAPI32.dll" of a remote
// desktop session. None of them is present until a test (or tools/vchost) offers it; offered, it is a
// built-in module that LoadLibraryW finds by its name, with the version, entry points and failures
// chosen here. Offering again replaces the choice; handles loaded before keep working on the state.
//
// The environment variable ORV_OUTSIDE_LIBRARIES offers them to every module table of a process as
// it is built, also to the one a driver library carries of its own (tools/vchost sets it before it
// loads a driver): entries separated by ';', each a library name and options after ':' separated by
// ',': "multi" (the multi-session print client), "port=N", "version=N" (a channel library's; decimal
// or 0x hexadecimal), "client=NAME" (the client name a session answers). For example
// "DuDiza.dll:multi,port=4000;QVICAW32.dll:version=0x3004,port=4000;WTSAPI32.dll:client=THIN07".
//
// A connection of the print client or of a channel either relays its bytes over TCP to a print port
// on 127.0.0.1 (as the print client's own listener would take them) or, without a port, echoes what
// it is sent. Reads never wait longer than their time-out asks and answer "nothing" with a count of 0.
#pragma once

#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace platform::outside {

struct PrintClientFake {
    bool multiSession = false;          // also OpenDLLEx, SendDLLEx, ReceiveDLLEx, CloseDLLEx
    std::string missingEntryPoint;      // an entry point left out of the library
    WORD printPort = 0;                 // 0: echo
    DWORD initializeResult = 1;         // InitializeDLL (0 fails)
    DWORD openResult = 0;               // OpenDLL's code; nonzero makes OpenDLLEx fail too
    DWORD sendResult = 0;               // likewise for SendDLL and SendDLLEx
    DWORD receiveResult = 0;            // likewise for ReceiveDLL and ReceiveDLLEx
    DWORD closeResult = 0;              // likewise for CloseDLL and CloseDLLEx
    DWORD finalizeResult = 1;           // FinalizeDLL (0 fails)
    DWORD lastError = 0;                // what a failing call leaves as the last error
};

struct ChannelLibraryFake {
    DWORD version = 0x3002;             // GetDllVersion
    std::string missingEntryPoint;
    WORD printPort = 0;                 // where the outer session's print channel leads; 0: echo
    DWORD openError = 0;                // VirtualChannelOpen fails with it (0: works)
    DWORD readError = 0;
    DWORD writeError = 0;
    DWORD closeError = 0;
    bool withSessionInformation = true; // VirtualChannelQuerySessionInformation and ...FreeMemory
    DWORD queryError = 0;
    WORD clientProtocol = 2;            // the answer to class 16, two bytes
    std::u16string clientName = u"VCHOST";  // the answer to class 10, with its terminator
    std::string information;            // the answer to any other class
};

// The print client library under "DuDiza.dll".
void OfferPrintClient(const PrintClientFake& fake);
void WithdrawPrintClient();
// One of "qvpcoipw32.dll", "QVICAW32.dll" and "QVRDPW32.dll"; false for any other name.
bool OfferChannelLibrary(const std::u16string& name, const ChannelLibraryFake& fake);
void WithdrawChannelLibrary(const std::u16string& name);
// "WTSAPI32.dll" of a remote desktop session: class 10 answers the client name.
void OfferRemoteSession(const std::u16string& clientName);
void WithdrawRemoteSession();
// All of the above withdrawn, their connections closed and the calls forgotten.
void WithdrawAll();

// The calls the fakes were given, in order, such as "OpenDLL", "SendDLL 3", "OpenDLLEx",
// "VirtualChannelOpen QVICAW32.dll VEVEZER", "VirtualChannelRead QVICAW32.dll -1".
std::vector<std::string> Calls();
void ClearCalls();
// Connections open in the fakes, and buffers they handed out that were not freed.
int OpenConnections();
int UnfreedBuffers();

}  // namespace platform::outside
