// Entry-point tables of the modules the platform offers itself (see platform/Module.h).
#pragma once

#include "platform/Module.h"

namespace platform::modules::builtin {

// "Dnsapi.dll": DnsValidateName_W.
SymbolTable DnsApi();

}  // namespace platform::modules::builtin
