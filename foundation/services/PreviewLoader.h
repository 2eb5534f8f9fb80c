// The preview component loader as the lower layers see it (the run-time core's loader implements
// it). Its owner hands it to those that load or ask the component: the running configuration for
// the module versions, the printer list for the property requests.
#pragma once

#include <mutex>

#include "platform/WinTypes.h"

class CPreviewLoader {
public:
    virtual ~CPreviewLoader() = default;
    // Null while no module is loaded.
    virtual HMODULE GetModule() const = 0;
    virtual BOOL IsExtendedInterface() const = 0;
    virtual BOOL Load(LPCWSTR moduleName) = 0;
};

// Every caller that loads the preview component when none is loaded holds this lock for the check and
// the load, so threads that arrive together load it once and never unload one another's module.
std::mutex& PreviewLoadLock();
