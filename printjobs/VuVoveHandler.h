// The loader of the outside preview component, one per process. Until module loading is part of the
// platform no component can be loaded: the loader stays empty and every Load fails as a missing
// library does.
#pragma once

#include "foundation/AppServices.h"

class CVuVove : public CPreviewLoader {
public:
    HMODULE GetModule() const override { return m_hModule; }
    BOOL IsExtendedInterface() const override { return m_bExtendedInterface; }
    BOOL Load(LPCWSTR moduleName) override;

private:
    HMODULE m_hModule = nullptr;
    BOOL m_bExtendedInterface = FALSE;
};
