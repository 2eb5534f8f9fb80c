// This computer's name, as the account names of the tests carry it.
#pragma once

#include <string>

#include "platform/System.h"

namespace testsupport {

inline std::u16string ComputerName()
{
    char16_t name[32] = {};
    DWORD size = 32;
    return GetComputerNameW(name, &size) ? std::u16string(name) : std::u16string();
}

}  // namespace testsupport
