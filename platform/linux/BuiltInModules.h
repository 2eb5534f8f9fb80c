// Entry-point tables of the modules the platform offers itself (see platform/Module.h).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/Module.h"

namespace platform::modules::builtin {

// "advapi32.dll": NotifyServiceStatusChange, bound at run time by the spooler observer
// (platform/ServiceControl.h).
SymbolTable AdvApi32();
// "Dnsapi.dll": DnsValidateName_W.
SymbolTable DnsApi();
// "Winspool.drv": OpenPrinter2W, which a caller looks up to open printers without a cache.
SymbolTable Winspool();
// "prntvpt.dll": the print ticket API of platform/PrintTicketApi.h.
SymbolTable PrntVpt();
// "Secur32.dll": InitSecurityInterfaceW, the security support provider interface with its TLS package
// (platform/Sspi.h).
SymbolTable Secur32();
// "crypt32.dll": the certificate store calls of platform/Crypt.h.
SymbolTable Crypt32();

// Test doubles of libraries outside this system, offered only when chosen (platform/OutsideLibraries.h):
// the print client library (the multi-session form adds the Ex entry points), channel library 0, 1
// or 2 (with or without its session information), and the session library of a remote session.
SymbolTable PrintClient(bool multiSession);
SymbolTable ChannelLibrary(int slot, bool withSessionInformation);
SymbolTable RemoteSession();
// The doubles that the environment chooses (ORV_OUTSIDE_LIBRARIES), configured and ready to join the
// module table as it is built.
std::vector<std::pair<std::u16string, SymbolTable>> ChosenOutsideLibraries();

}  // namespace platform::modules::builtin
