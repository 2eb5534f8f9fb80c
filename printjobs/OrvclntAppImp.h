// The run-time core: the one process-wide object that owns the service's run-time state. So far it
// holds the running configuration with its lock, the mode flags, the printer list's place and the
// preview loader; listeners, connections and the passes over them join it with the print job service.
#pragma once

#include "foundation/AppServices.h"
#include "foundation/Config.h"
#include "printjobs/VuVoveHandler.h"

class COrvclntAppImp : public CAppCoreServices {
public:
    COrvclntAppImp();
    ~COrvclntAppImp() override;

    // Creates the running configuration once (with its registry initialisation) and returns it.
    CFullConfiguration* CreateConfiguration();

    CPreviewLoader& GetPreviewLoader() override { return m_VuVove; }
    CPrinterListServices* GetPrinterListServices() override { return nullptr; }

private:
    CVuVove m_VuVove;
};
