// What the fuzz targets share: a state directory made once per process (the registry, the spooler and
// named objects live in it, so nothing of the machine's own is touched), the way a target reports a
// broken property of the code under test, and the input as wide text. The archive targets write and
// read archives with the printer tests' StoreBytes and LoadBytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/WinTypes.h"

namespace fuzzsupport {


// A fresh state directory for the whole run, made on the first call and removed at exit.
const std::string& StateDirectory();

// A property the target checks does not hold: the message on stderr, then abort, which libFuzzer
// reports as a crash with the input that caused it.
[[noreturn]] void Broken(const char* target, const std::string& what);

// The input's bytes as UTF-16LE units (an odd last byte is left out).
std::u16string Utf16Le(const std::uint8_t* data, std::size_t size);

}  // namespace fuzzsupport
