// What a property request reads beyond the printer's driver: the running configuration's custom
// mapper file and whether the preview component offers its extended interface. The printer list
// answers it from what its owner handed it and lends it to each request it makes; a request without
// one has no mapper file and no preview.
#pragma once

#include "classlib/String.h"
#include "classlib/Sync.h"

class CFullConfiguration;
class CPreviewLoader;

class CPropertyRequestEnvironment {
public:
    virtual ~CPropertyRequestEnvironment() = default;
    // Copied under the configuration lock, since the running configuration may be reloaded by another
    // thread at any time.
    virtual CString CopyCustomMapperFile() = 0;
    // Loads the preview component's base module first when none is loaded.
    virtual bool PreviewOffersExtendedInterface() = 0;
};

// The service's answers: the running configuration's text under its lock, the preview through its
// loader. Each may be null (no text, no preview); their owner keeps them alive while this lives.
class CServicePropertyEnvironment : public CPropertyRequestEnvironment {
public:
    CServicePropertyEnvironment(CCriticalSection* configLock, const CFullConfiguration* config, CPreviewLoader* preview)
        : m_pConfigLock(configLock), m_pConfig(config), m_pPreview(preview)
    {
    }
    CString CopyCustomMapperFile() override;
    // Property requests run on many threads at once; the loader's lock makes the check and the load
    // one step, so the module is loaded once however many arrive together.
    bool PreviewOffersExtendedInterface() override;

private:
    CCriticalSection* const m_pConfigLock;
    const CFullConfiguration* const m_pConfig;
    CPreviewLoader* const m_pPreview;
};
