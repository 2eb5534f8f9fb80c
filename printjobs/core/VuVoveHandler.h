// The loader of the outside preview component, one per process (the run-time core holds it). EMF jobs
// are shown and printed by that component; the service finds it by name with the module finder, binds
// its entry points and keeps its version, which decides what the service may use of the component
// "vuvove.dll" (another module of the same interface keeps what it offers and is never extended):
// - below 2 the asynchronous write and the job-activity test are left unused (their early forms were
//   not reliable), whether the component offers them or not;
// - above 2 it takes jobs with job-header flag bit 4;
// - above 3 it counts as extended, which the printer properties announce to the server.
// Job events come back from the component as message 1025 to the window named in the job record
// (wParam the event, lParam the job handle).
#pragma once

#include <cstddef>

#include "classlib/String.h"
#include "foundation/services/AppServices.h"
#include "foundation/services/PreviewLoader.h"
#include "platform/WinTypes.h"
#include "platform/Window.h"


// The job record handed to QVEMFOpenJob; its layout is part of the component's interface.
struct QVEMFJOBINFO {
    DWORD dwSize = sizeof(QVEMFJOBINFO);  // always 64
    DWORD dwReserved = 0;
    LPCWSTR pPrinterName = nullptr;
    LPCWSTR pDocumentName = nullptr;
    LPCWSTR pUserName = nullptr;
    HWND hNotifyWindow = nullptr;
    void* pDevMode = nullptr;  // the job's DEVMODE in global memory, or none
    BYTE Reserved[16] = {};
};
static_assert(sizeof(QVEMFJOBINFO) == 64, "the preview component reads a 64-byte job record");
static_assert(offsetof(QVEMFJOBINFO, pPrinterName) == 8 && offsetof(QVEMFJOBINFO, hNotifyWindow) == 32 &&
                  offsetof(QVEMFJOBINFO, pDevMode) == 40,
              "the preview component reads the job record at fixed offsets");

// Job events posted with message 1025.
constexpr UINT WM_QVEMF_JOB_EVENT = 1025;
constexpr WPARAM QVEMF_EVENT_STOP_PRESSED = 1;
constexpr WPARAM QVEMF_EVENT_WRITE_COMPLETE = 2;
constexpr WPARAM QVEMF_EVENT_WRITE_ERROR = 4;
constexpr WPARAM QVEMF_EVENT_PRINTED = 5;
constexpr WPARAM QVEMF_EVENT_FAILED = 6;
constexpr WPARAM QVEMF_EVENT_VIEW_CLOSED = 18;

// QVEMFGetLastError's answer when there is no error to report.
constexpr int QVEMF_NO_ERROR_TO_REPORT = -2;

// The open mode of QVEMFOpenJob: 5, plus 256 times the two option bits of the job's private DEVMODE part.
constexpr int QVEMF_OPEN_MODE = 5;

// The entry points, as the component exports them.
using PFN_QVEMFOpenJob = HANDLE (*)(int openMode, QVEMFJOBINFO* jobInfo);
using PFN_QVEMFWriteData = BOOL (*)(HANDLE job, const BYTE* data, DWORD length);
using PFN_QVEMFWriteDataAsync = BOOL (*)(HANDLE job, const BYTE* data, DWORD length);
using PFN_QVEMFCloseJob = void (*)(HANDLE job);
using PFN_QVEMFCloseView = void (*)(HANDLE job);
using PFN_QVEMFGetLastError = int (*)();
using PFN_QVEMFJobGetLastError = int (*)(HANDLE job);
using PFN_QVEMFIsJobActive = BOOL (*)(HANDLE job);
using PFN_QVEMFGetDLLVersion = UINT (*)();

class CVuVove : public CPreviewLoader {
public:
    CVuVove() = default;
    CVuVove(const CVuVove&) = delete;
    CVuVove& operator=(const CVuVove&) = delete;
    ~CVuVove() override;

    HMODULE GetModule() const override { return m_hModule; }
    BOOL IsExtendedInterface() const override { return m_bExtendedInterface; }
    // Unloads what is loaded, then finds and loads the component and binds its entry points. FALSE for
    // an empty name, a module that does not load, and one that lacks a required entry point (the user
    // is told of that one); the loader is then empty.
    BOOL Load(LPCWSTR moduleName) override;
    // Closes the views (QVEMFCloseView with 0), frees the module and forgets every entry point.
    void Unload();

    // 0 while nothing is loaded.
    UINT GetDLLVersion() const { return m_nVersion; }
    const CString& GetModulePath() const { return m_strPath; }

    // The entry points; each is harmless while nothing is loaded (a failure result, nothing called).
    HANDLE QVEMFOpenJob(int openMode, QVEMFJOBINFO* jobInfo);
    BOOL QVEMFWriteData(HANDLE job, const BYTE* data, DWORD length);
    // Only with HasWriteDataAsync.
    BOOL QVEMFWriteDataAsync(HANDLE job, const BYTE* data, DWORD length);
    void QVEMFCloseJob(HANDLE job);
    void QVEMFCloseView(HANDLE job);
    int QVEMFGetLastError();
    // 0 without the entry point, which tells the caller to ask QVEMFGetLastError.
    int QVEMFJobGetLastError(HANDLE job);
    // Only with HasIsJobActive.
    BOOL QVEMFIsJobActive(HANDLE job);

    // Bound, and allowed by the component's version.
    BOOL HasWriteDataAsync() const { return m_pWriteDataAsync != nullptr ? TRUE : FALSE; }
    BOOL HasIsJobActive() const { return m_pIsJobActive != nullptr ? TRUE : FALSE; }
    BOOL HasJobGetLastError() const { return m_pJobGetLastError != nullptr ? TRUE : FALSE; }

private:
    HMODULE m_hModule = nullptr;
    BOOL m_bExtendedInterface = FALSE;
    UINT m_nVersion = 0;
    CString m_strPath;
    PFN_QVEMFOpenJob m_pOpenJob = nullptr;
    PFN_QVEMFWriteData m_pWriteData = nullptr;
    PFN_QVEMFWriteDataAsync m_pWriteDataAsync = nullptr;
    PFN_QVEMFCloseJob m_pCloseJob = nullptr;
    PFN_QVEMFCloseView m_pCloseView = nullptr;
    PFN_QVEMFGetLastError m_pGetLastError = nullptr;
    PFN_QVEMFJobGetLastError m_pJobGetLastError = nullptr;
    PFN_QVEMFIsJobActive m_pIsJobActive = nullptr;
    PFN_QVEMFGetDLLVersion m_pGetDLLVersion = nullptr;
};
