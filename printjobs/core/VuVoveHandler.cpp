/*
 * Loads a preview DLL at run time and forwards calls to it through function pointers. Load finds
 * the module, binds its exports and keeps it only if the six required ones exist; three more are
 * optional. Each QVEMF method tests its own pointer and returns a fixed result when it is null, so
 * callers may call before Load, after Unload or with an optional export missing. Unload puts every
 * pointer and flag back to the empty state, and both Load and the destructor rely on it.
 */
#include "printjobs/core/VuVoveHandler.h"

#include <memory>
#include <new>
#include <string_view>

#include "foundation/log/DebugLog.h"
#include "foundation/system/ModuleFinder.h"
#include "platform/MessageBox.h"
#include "platform/Module.h"
#include "platform/Resources.h"
#include "platform/Text.h"

namespace {

// Caption of the service's boxes.
constexpr UINT IDS_CAPTION = 10;
constexpr DWORD kPathChars = 32767;
// The preview component's own module; its version decides what the service uses of it.
constexpr const char16_t* kPreviewModule = u"vuvove.dll";

// The name's file name part is the component's, in any case.
bool IsPreviewModule(std::u16string_view name)
{
    // Only the part after the last slash or backslash is compared, so "bin/VUVOVE.DLL" matches and
    // "vuvove.dll.old" does not.
    const std::size_t slash = name.find_last_of(u"\\/");
    if (slash != std::u16string_view::npos) name.remove_prefix(slash + 1);
    return platform::CompareNoCase(name, kPreviewModule) == 0;
}

// Gives null for a missing export. The cast is unchecked, so T must match the export's real
// signature.
template <typename T>
T Bind(HMODULE module, const char* name)
{
    return reinterpret_cast<T>(GetProcAddress(module, name));
}

}  // namespace

CVuVove::~CVuVove()
{
    Unload();
}

BOOL CVuVove::Load(LPCWSTR moduleName)
{
    // A null or empty name leaves a component loaded earlier in place; any other name unloads it
    // first, even if the new one then fails to load.
    if (moduleName == nullptr || moduleName[0] == u'\0') return FALSE;
    Unload();

    HMODULE module = nullptr;
    CString path;
    CModuleFinder(moduleName).FindModule(module, path, GetModuleHandleW(nullptr));
    if (module == nullptr) {
        QV_TRACE(1, "CVuVove::Load", "LoadLibrary for '%s' failed with error %u", moduleName, GetLastError());
        return FALSE;
    }
    // About 64 KB, too much for the stack. If the allocation or the query fails, the path from
    // FindModule is kept.
    if (auto buffer = std::unique_ptr<char16_t[]>(new (std::nothrow) char16_t[kPathChars])) {
        if (GetModuleFileNameW(module, buffer.get(), kPathChars) != 0) path = buffer.get();
    }

    m_pOpenJob = Bind<PFN_QVEMFOpenJob>(module, "QVEMFOpenJob");
    m_pWriteData = Bind<PFN_QVEMFWriteData>(module, "QVEMFWriteData");
    m_pCloseJob = Bind<PFN_QVEMFCloseJob>(module, "QVEMFCloseJob");
    m_pCloseView = Bind<PFN_QVEMFCloseView>(module, "QVEMFCloseView");
    m_pGetLastError = Bind<PFN_QVEMFGetLastError>(module, "QVEMFGetLastError");
    m_pGetDLLVersion = Bind<PFN_QVEMFGetDLLVersion>(module, "QVEMFGetDLLVersion");
    // Stored before the exports are checked, so that Unload can free the module when one is
    // missing.
    m_hModule = module;
    m_strPath = path;
    if (m_pOpenJob == nullptr || m_pWriteData == nullptr || m_pCloseJob == nullptr || m_pCloseView == nullptr ||
        m_pGetLastError == nullptr || m_pGetDLLVersion == nullptr) {
        // Closing views of a component that cannot close them makes no sense: forget before freeing.
        m_pCloseView = nullptr;
        // This empties m_strPath too, which is why the messages below use the local path.
        Unload();
        QV_TRACE(1, "CVuVove::Load", "VuVove '%s' does not support required interface.", path);
        CString caption;
        const BOOL haveCaption = caption.LoadString(IDS_CAPTION);
        const std::u16string text = platform::WSprintf("File '%s' has invalid VUVove interface.", path);
        QVMessageBox(text.c_str(), haveCaption ? caption.GetString() : nullptr,
                     MB_OK | MB_ICONERROR | MB_SERVICE_NOTIFICATION, IDOK, TRUE);
        return FALSE;
    }
    // A missing optional export is no error; the forwarding methods below stand in with their
    // fixed results.
    m_pJobGetLastError = Bind<PFN_QVEMFJobGetLastError>(module, "QVEMFJobGetLastError");
    m_pWriteDataAsync = Bind<PFN_QVEMFWriteDataAsync>(module, "QVEMFWriteDataAsync");
    m_pIsJobActive = Bind<PFN_QVEMFIsJobActive>(module, "QVEMFIsJobActive");

    m_nVersion = m_pGetDLLVersion();
    QV_TRACE(4, "CVuVove::Load", "VuVove = %s / Version = %X", path, m_nVersion);
    // The version numbers are the preview component's own: another module of this interface keeps
    // what it offers and is never taken as extended.
    if (IsPreviewModule(moduleName)) {
        if (m_nVersion < 2) {
            QV_TRACE(4, "CVuVove::Load",
                     "VUVove supports instable async interface -> fallback to synchronous interface.");
            m_pWriteDataAsync = nullptr;
            m_pIsJobActive = nullptr;
        }
        m_bExtendedInterface = m_nVersion > 3 ? TRUE : FALSE;
    }
    return TRUE;
}

// May be called repeatedly: without a module it only clears the fields again.
void CVuVove::Unload()
{
    if (m_hModule != nullptr) {
        // Must come before FreeLibrary, as the function lives in the module being freed.
        if (m_pCloseView != nullptr) m_pCloseView(nullptr);
        FreeLibrary(m_hModule);
    }
    m_hModule = nullptr;
    m_bExtendedInterface = FALSE;
    m_nVersion = 0;
    m_strPath.Empty();
    m_pOpenJob = nullptr;
    m_pWriteData = nullptr;
    m_pWriteDataAsync = nullptr;
    m_pCloseJob = nullptr;
    m_pCloseView = nullptr;
    m_pGetLastError = nullptr;
    m_pJobGetLastError = nullptr;
    m_pIsJobActive = nullptr;
    m_pGetDLLVersion = nullptr;
}

HANDLE CVuVove::QVEMFOpenJob(int openMode, QVEMFJOBINFO* jobInfo)
{
    return m_pOpenJob != nullptr ? m_pOpenJob(openMode, jobInfo) : nullptr;
}

BOOL CVuVove::QVEMFWriteData(HANDLE job, const BYTE* data, DWORD length)
{
    return m_pWriteData != nullptr ? m_pWriteData(job, data, length) : FALSE;
}

BOOL CVuVove::QVEMFWriteDataAsync(HANDLE job, const BYTE* data, DWORD length)
{
    // FALSE also covers a component without the asynchronous interface, so the result alone does
    // not tell a failed write from a missing function.
    return m_pWriteDataAsync != nullptr ? m_pWriteDataAsync(job, data, length) : FALSE;
}

void CVuVove::QVEMFCloseJob(HANDLE job)
{
    QV_TRACE(8, "CVuVove::QVEMFCloseJob", "QVEMFCloseJob called for %p", job);
    if (m_pCloseJob != nullptr) m_pCloseJob(job);
}

void CVuVove::QVEMFCloseView(HANDLE job)
{
    if (m_pCloseView != nullptr) m_pCloseView(job);
}

int CVuVove::QVEMFGetLastError()
{
    return m_pGetLastError != nullptr ? m_pGetLastError() : QVEMF_NO_ERROR_TO_REPORT;
}

int CVuVove::QVEMFJobGetLastError(HANDLE job)
{
    // Without this optional export the result is 0 whatever happened to the job.
    return m_pJobGetLastError != nullptr ? m_pJobGetLastError(job) : 0;
}

BOOL CVuVove::QVEMFIsJobActive(HANDLE job)
{
    // Without the test the job counts as active: only the component can tell it is gone.
    return m_pIsJobActive != nullptr ? m_pIsJobActive(job) : TRUE;
}
