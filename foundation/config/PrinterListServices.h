// The printer list's operations that the running configuration calls when it is loaded or copied
// (the printer list implements them). The list's owner hands this face to the running configuration.
#pragma once

#include "platform/WinTypes.h"

class CPrinterListServices {
public:
    virtual ~CPrinterListServices() = default;
    virtual void SetDefaultPrinterW(LPCWSTR printerName) = 0;
    // The running configuration's SelectedPrinter, UseWDefault and DefaultState, each time it is
    // loaded or copied: the list keeps a copy, since its readers may not take the configuration lock.
    virtual void SetDefaultPrinterSettings(LPCWSTR selectedPrinter, bool useWindowsDefault, bool defaultState) = 0;
    virtual bool UpdateCachingSetting() = 0;
    virtual void EnableAllPrinters(bool enable) = 0;
};
