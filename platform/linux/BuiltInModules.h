// Entry-point tables of the modules the platform offers itself (see platform/Module.h).
#pragma once

#include "platform/Module.h"

namespace platform::modules::builtin {

// "Dnsapi.dll": DnsValidateName_W.
SymbolTable DnsApi();
// "Winspool.drv": OpenPrinter2W, which a caller looks up to open printers without a cache.
SymbolTable Winspool();

}  // namespace platform::modules::builtin
