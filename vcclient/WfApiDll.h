// The ICA session library "WFAPI64.dll": WFQuerySessionInformationW and WFFreeMemory.
#pragma once

#include "vcclient/SessionInfoDll.h"

namespace Orvalis::Glydex {

class CWfApiDll : public CSessionInfoDll {
public:
    explicit CWfApiDll(const char16_t* path)
        : CSessionInfoDll(path, u"WfApiDll", "WFQuerySessionInformationW", "WFFreeMemory") {}
};

}  // namespace Orvalis::Glydex
