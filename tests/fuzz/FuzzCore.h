// The run-time core of the targets that read configuration and printer archives: made once per
// process in the fuzz state directory, with two drivers, a printer, the installer's client key, a
// running configuration with the defaults and a printer list built from the spooler, which the running
// configuration's archives read and write as the service's core hands it.
#pragma once

#include <memory>

#include "foundation/config/Config.h"
#include "classlib/Sync.h"
#include "foundation/config/RunModes.h"
#include "printers/PrinterList.h"

namespace fuzzsupport {

class FuzzCore {
public:
    // The process's one core, made on the first call.
    static FuzzCore& Get();

    CPrinterList& List() { return *m_list; }
    // The running configuration, which the archives read and written are lent.
    const CFullConfiguration* Config() const { return m_pConfig.get(); }

    CCriticalSection m_csConfig;

private:
    FuzzCore();
    CRunModes m_modes;
    std::unique_ptr<CFullConfiguration> m_pConfig;
    std::unique_ptr<CPrinterList> m_list;
};

}  // namespace fuzzsupport
