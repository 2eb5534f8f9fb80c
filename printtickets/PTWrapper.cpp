/*
 * Loads prntvpt.dll at run time and forwards print ticket calls through entry points looked up in
 * it. Connect loads the module and has the pointers filled; Disconnect frees it and clears them,
 * both under one lock. The forwarders check the handle and their own pointer but do not take that
 * lock, so a caller connects first and must not let a Disconnect run beside a call. Their own
 * failure values, 6 and 713, are positive, so SUCCEEDED would accept them: results have to be
 * compared with the expected success codes.
 */
#include "printtickets/PTWrapper.h"

#include "foundation/log/DebugLog.h"

namespace {

// The structured exception code of a C++ exception, for a crash that carries no code of its own.
constexpr DWORD kCppExceptionCode = 0xE06D7363;

// Built before main and destroyed at exit, when its destructor unbinds the module.
CPTWrapper g_ptWrapper;

// The function type comes from the field passed in, so a signature that does not fit the entry
// point is not noticed here. A failed lookup stores null, which the matching forwarder tests
// before it calls.
template <typename F>
bool Bind(HMODULE module, const char* name, F& pointer)
{
    const FARPROC proc = GetProcAddress(module, name);
    pointer = reinterpret_cast<F>(proc);
    return proc != nullptr;
}

}  // namespace

CPTWrapper& ThePTWrapper() { return g_ptWrapper; }

CPTWrapper::CPTWrapper() { ResetFunctionPointers(); }

CPTWrapper::~CPTWrapper() { Disconnect(); }

void CPTWrapper::ResetFunctionPointers()
{
    m_hModule = nullptr;
    m_pPTOpenProvider = nullptr;
    m_pPTCloseProvider = nullptr;
    m_pPTGetPrintCapabilities = nullptr;
    m_pPTConvertDevModeToPrintTicket = nullptr;
    m_pPTConvertPrintTicketToDevMode = nullptr;
    m_pPTMergeAndValidatePrintTicket = nullptr;
    m_pPTReleaseMemory = nullptr;
}

// Later calls return 0 at once, so a user can call this before its first forwarder without
// counting references: there is one load for one FreeLibrary.
DWORD CPTWrapper::Connect()
{
    CSingleLock hold(&m_lock, TRUE);
    if (m_hModule != nullptr) return 0;
    m_hModule = LoadLibraryW(u"prntvpt.dll");
    if (m_hModule == nullptr) {
        // Read before the trace, which may itself change the thread's last error.
        const DWORD error = GetLastError();
        QV_TRACE(1, "CPTWrapper::Connect", "could not load prntvpt.dll - no support for print tickets");
        return error;
    }
    return LoadFunctionPointers();
}

DWORD CPTWrapper::LoadFunctionPointers()
{
    // In the order of the fields; the first one missing stops the lookup.
    const bool all = Bind(m_hModule, "PTOpenProvider", m_pPTOpenProvider) &&
                     Bind(m_hModule, "PTCloseProvider", m_pPTCloseProvider) &&
                     Bind(m_hModule, "PTGetPrintCapabilities", m_pPTGetPrintCapabilities) &&
                     Bind(m_hModule, "PTConvertDevModeToPrintTicket", m_pPTConvertDevModeToPrintTicket) &&
                     Bind(m_hModule, "PTConvertPrintTicketToDevMode", m_pPTConvertPrintTicketToDevMode) &&
                     Bind(m_hModule, "PTMergeAndValidatePrintTicket", m_pPTMergeAndValidatePrintTicket) &&
                     Bind(m_hModule, "PTReleaseMemory", m_pPTReleaseMemory);
    // The chain of && ends at the first failed lookup, so the last error still belongs to that
    // GetProcAddress call.
    if (!all) return GetLastError();
    QV_TRACE(4, "CPTWrapper::LoadFunctionPointers", "all required functions successfully loaded from prntvpt.dll");
    return 0;
}

DWORD CPTWrapper::Disconnect()
{
    CSingleLock hold(&m_lock, TRUE);
    DWORD result = 0;
    // Without a module nothing is freed and the result stays 0, so the destructor may run after an
    // explicit Disconnect.
    if (m_hModule != nullptr && !FreeLibrary(m_hModule)) {
        result = GetLastError();
        QV_TRACE(1, "CPTWrapper::Disconnect", "error occured when freeing prntvpt.dll: %d", result);
    }
    // Done even when FreeLibrary failed, so that no forwarder uses an entry point of a module that
    // may be gone and a later Connect loads afresh.
    ResetFunctionPointers();
    return result;
}

HRESULT CPTWrapper::PTOpenProvider(LPCWSTR printerName, DWORD version, HPTPROVIDER* provider)
{
    if (m_hModule == nullptr || m_pPTOpenProvider == nullptr) return ERROR_INVALID_HANDLE;
    return m_pPTOpenProvider(printerName, version, provider);
}

HRESULT CPTWrapper::PTCloseProvider(HPTPROVIDER provider)
{
    if (m_hModule == nullptr || m_pPTCloseProvider == nullptr) return ERROR_INVALID_HANDLE;
    return m_pPTCloseProvider(provider);
}

HRESULT CPTWrapper::PTGetPrintCapabilities(HPTPROVIDER provider, IStream* printTicket, IStream* capabilities,
                                           BSTR* errorMessage)
{
    if (m_hModule == nullptr || m_pPTGetPrintCapabilities == nullptr) return ERROR_INVALID_HANDLE;
    // This call runs the printer driver's own code, which may crash; the crash must not end the service.
    DWORD code = 0;
    // This is the one forwarder with a guard; what the others throw goes through to their callers.
    try {
        return m_pPTGetPrintCapabilities(provider, printTicket, capabilities, errorMessage);
    } catch (const platform::DriverCrash& crash) {
        code = crash.code;
    } catch (...) {
        code = kCppExceptionCode;
    }
    QV_TRACE(1, "CPTWrapper::PTGetPrintCapabilities",
             "m_pPTGetPrintCapabilities EXCEPTION', ExceptionCode = 0x%x.", code);
    // A result of its own lets CPrintTicket::GetPrintCapabilities tell a crash from an ordinary
    // failure and write an event log entry.
    return kDriverCrashed;
}

HRESULT CPTWrapper::PTConvertDevModeToPrintTicket(HPTPROVIDER provider, ULONG devModeSize, PDEVMODEW devMode,
                                                  EPrintTicketScope scope, IStream* printTicket)
{
    if (m_hModule == nullptr || m_pPTConvertDevModeToPrintTicket == nullptr) return ERROR_INVALID_HANDLE;
    return m_pPTConvertDevModeToPrintTicket(provider, devModeSize, devMode, scope, printTicket);
}

HRESULT CPTWrapper::PTConvertPrintTicketToDevMode(HPTPROVIDER provider, IStream* printTicket,
                                                  EDefaultDevmodeType baseType, EPrintTicketScope scope,
                                                  ULONG* devModeSize, PDEVMODEW* devMode, BSTR* errorMessage)
{
    if (m_hModule == nullptr || m_pPTConvertPrintTicketToDevMode == nullptr) return ERROR_INVALID_HANDLE;
    return m_pPTConvertPrintTicketToDevMode(provider, printTicket, baseType, scope, devModeSize, devMode, errorMessage);
}

HRESULT CPTWrapper::PTMergeAndValidatePrintTicket(HPTPROVIDER provider, IStream* baseTicket, IStream* deltaTicket,
                                                  EPrintTicketScope scope, IStream* resultTicket, BSTR* errorMessage)
{
    if (m_hModule == nullptr || m_pPTMergeAndValidatePrintTicket == nullptr) return ERROR_INVALID_HANDLE;
    return m_pPTMergeAndValidatePrintTicket(provider, baseTicket, deltaTicket, scope, resultTicket, errorMessage);
}

HRESULT CPTWrapper::PTReleaseMemory(LPVOID buffer)
{
    if (m_hModule == nullptr || m_pPTReleaseMemory == nullptr) return ERROR_INVALID_HANDLE;
    return m_pPTReleaseMemory(buffer);
}
