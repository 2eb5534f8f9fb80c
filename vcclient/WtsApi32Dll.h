// The remote desktop session library "WTSAPI32.dll": WTSQuerySessionInformationW and WTSFreeMemory.
#pragma once

#include "vcclient/SessionInfoDll.h"

namespace Orvalis::Glydex {

class CWtsApi32Dll : public CSessionInfoDll {
public:
    explicit CWtsApi32Dll(const char16_t* path)
        : CSessionInfoDll(path, u"WtsApi32Dll", "WTSQuerySessionInformationW", "WTSFreeMemory") {}
};

}  // namespace Orvalis::Glydex
