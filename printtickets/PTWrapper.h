// The print ticket API of "prntvpt.dll", bound at run time so that the service starts and runs where it
// is missing. The forwarders answer ERROR_INVALID_HANDLE (6) without calling anything while the module
// or their entry point is missing; PTGetPrintCapabilities runs the printer driver's code and turns its
// crash into 713.
#pragma once

#include "classlib/Sync.h"
#include "platform/Module.h"
#include "platform/PrintTicketApi.h"

class CPTWrapper {
public:
    // The answer of PTGetPrintCapabilities when the driver crashed inside it.
    static constexpr HRESULT kDriverCrashed = 713;

    CPTWrapper();
    CPTWrapper(const CPTWrapper&) = delete;
    CPTWrapper& operator=(const CPTWrapper&) = delete;
    virtual ~CPTWrapper();

    // 0 once bound (also when an earlier lookup failed: the missing entry points then answer 6); else
    // the error of the failed load or of the first missing entry point.
    DWORD Connect();
    // 0, or the error of FreeLibrary; handle and entry points are reset in every case.
    DWORD Disconnect();
    // 0, or the last error of the first entry point that is missing; it and all after it stay null.
    DWORD LoadFunctionPointers();

    HRESULT PTOpenProvider(LPCWSTR printerName, DWORD version, HPTPROVIDER* provider);
    HRESULT PTCloseProvider(HPTPROVIDER provider);
    HRESULT PTGetPrintCapabilities(HPTPROVIDER provider, IStream* printTicket, IStream* capabilities,
                                   BSTR* errorMessage);
    HRESULT PTConvertDevModeToPrintTicket(HPTPROVIDER provider, ULONG devModeSize, PDEVMODEW devMode,
                                          EPrintTicketScope scope, IStream* printTicket);
    HRESULT PTConvertPrintTicketToDevMode(HPTPROVIDER provider, IStream* printTicket, EDefaultDevmodeType baseType,
                                          EPrintTicketScope scope, ULONG* devModeSize, PDEVMODEW* devMode,
                                          BSTR* errorMessage);
    HRESULT PTMergeAndValidatePrintTicket(HPTPROVIDER provider, IStream* baseTicket, IStream* deltaTicket,
                                          EPrintTicketScope scope, IStream* resultTicket, BSTR* errorMessage);
    HRESULT PTReleaseMemory(LPVOID buffer);

private:
    using PFN_PTOpenProvider = HRESULT (*)(LPCWSTR, DWORD, HPTPROVIDER*);
    using PFN_PTCloseProvider = HRESULT (*)(HPTPROVIDER);
    using PFN_PTGetPrintCapabilities = HRESULT (*)(HPTPROVIDER, IStream*, IStream*, BSTR*);
    using PFN_PTConvertDevModeToPrintTicket = HRESULT (*)(HPTPROVIDER, ULONG, PDEVMODEW, EPrintTicketScope, IStream*);
    using PFN_PTConvertPrintTicketToDevMode = HRESULT (*)(HPTPROVIDER, IStream*, EDefaultDevmodeType,
                                                          EPrintTicketScope, ULONG*, PDEVMODEW*, BSTR*);
    using PFN_PTMergeAndValidatePrintTicket = HRESULT (*)(HPTPROVIDER, IStream*, IStream*, EPrintTicketScope,
                                                          IStream*, BSTR*);
    using PFN_PTReleaseMemory = HRESULT (*)(LPVOID);

    void ResetFunctionPointers();

    CCriticalSection m_lock;
    HMODULE m_hModule = nullptr;
    PFN_PTOpenProvider m_pPTOpenProvider = nullptr;
    PFN_PTCloseProvider m_pPTCloseProvider = nullptr;
    PFN_PTGetPrintCapabilities m_pPTGetPrintCapabilities = nullptr;
    PFN_PTConvertDevModeToPrintTicket m_pPTConvertDevModeToPrintTicket = nullptr;
    PFN_PTConvertPrintTicketToDevMode m_pPTConvertPrintTicketToDevMode = nullptr;
    PFN_PTMergeAndValidatePrintTicket m_pPTMergeAndValidatePrintTicket = nullptr;
    PFN_PTReleaseMemory m_pPTReleaseMemory = nullptr;
};

// The process's binding, used by the translation and by the job side; unbound until its first Connect,
// freed at process exit.
CPTWrapper& ThePTWrapper();
