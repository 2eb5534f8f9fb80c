// Watches the user's default printer: the "Device" value of the user's Windows settings key, whose
// text up to its first comma names the printer. A new name is reported to the printer list with the
// name before it.
#pragma once

#include "classlib/String.h"
#include "foundation/common/QvThread.h"
#include "foundation/registry/QvRegKey.h"
#include "printers/observation/ObserverListeners.h"

class CDefaultPrinter : public CQvThread {
public:
    CDefaultPrinter();
    ~CDefaultPrinter() override;

    // The user's default printer name. FALSE when the key or the value is missing; a value without
    // text gives an empty name.
    static BOOL GetDefaultPrinterName(CString& name);

    // Takes the current default printer as the known one and reports changes from now on. FALSE for a
    // null listener or when the key cannot be opened or watched, or the thread cannot start.
    BOOL StartObserve(CDefaultPrinterListener* listener);
    // Ends the thread; not from within a report.
    void StopObserve();

protected:
    bool OnEvent(DWORD index, HANDLE event) override;

private:
    CQvRegKey m_key;
    // Only the watcher's thread touches it once the thread runs.
    CString m_strDefaultPrinter;
    CDefaultPrinterListener* m_pListener = nullptr;
};
