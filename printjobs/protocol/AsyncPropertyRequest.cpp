#include "printjobs/protocol/AsyncPropertyRequest.h"

#include <map>
#include <mutex>

#include "foundation/services/AppServices.h"
#include "printjobs/core/ConnectionContext.h"
#include "foundation/log/DebugLog.h"
#include "foundation/ui/MainWindowMessages.h"
#include "foundation/common/WorkerCounter.h"
#include "printers/PrinterList.h"
#include "printjobs/protocol/Proto.h"
#include "printjobs/protocol/ThreadAnswerWindow.h"

IMPLEMENT_DYNCREATE(CAsyncPropertyRequest, CWinThread)

namespace {

constexpr const char16_t* kAnswerWindowClass = u"OrvPropertyRequestAnswer";
constexpr int kFirstRequestNumber = 11;
constexpr int kLastRequestNumber = 0x7FFF;

std::atomic<int> g_lastRequest{kFirstRequestNumber - 1};
Orvalis::System::Types::CWorkerCounter g_running;

// Protocol objects with a property request under way, by request number. Each object is entered and
// taken out by its own thread, which is also the only thread its answer window runs on.
std::mutex g_waitingLock;
std::map<int, CProto*> g_waiting;

CProto* FindWaiting(int request)
{
    std::lock_guard<std::mutex> hold(g_waitingLock);
    auto it = g_waiting.find(request);
    return it == g_waiting.end() ? nullptr : it->second;
}

LRESULT AnswerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_PROPERTY_REQUEST_DONE) {
        if (CProto* proto = FindWaiting(static_cast<int>(lParam))) proto->NotifyPropertyRequestFinished();
        return 0;
    }
    if (message == WM_TIMER) {
        // The time-out's tick comes once: the timer goes, whether a connection still waits or not.
        KillTimer(window, wParam);
        if (CProto* proto = FindWaiting(static_cast<int>(wParam))) proto->NotifyPropertyRequestTimeout();
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

std::once_flag g_answerClass;
thread_local CThreadAnswerWindow t_answerWindow(kAnswerWindowClass, AnswerWindowProc, g_answerClass);

}  // namespace

CAsyncPropertyRequest::CAsyncPropertyRequest() = default;
CAsyncPropertyRequest::~CAsyncPropertyRequest() = default;

CAsyncPropertyRequest::Launch CAsyncPropertyRequest::Start(const std::shared_ptr<CPropertyRequestData>& data)
{
    // Counted from here, so a shut-down that comes before the thread runs still waits for it; the
    // count is given back when the worker has posted, whether its connection is still there or not.
    if (!g_running.TryAdd(kMaxRunning)) return Launch::Busy;
    CWinThread* thread =
        AfxBeginThread(RUNTIME_CLASS(CAsyncPropertyRequest), THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    if (thread == nullptr) {
        g_running.Done();
        return Launch::NoThread;
    }
    auto* worker = static_cast<CAsyncPropertyRequest*>(thread);
    worker->m_pData = data;
    worker->m_bAutoDelete = TRUE;
    worker->ResumeThread();
    return Launch::Started;
}

BOOL CAsyncPropertyRequest::InitInstance()
{
    CPropertyRequestData& data = *m_pData;
    QV_TRACE(8, "CAsyncPropertyRequest::InitInstance", "Processing printer property request for %i.",
             static_cast<int>(data.dwPrinterId));
    data.Result.SetLength(0);
    CPrinterList* list = data.pContext != nullptr ? data.pContext->Printers() : nullptr;
    if (list == nullptr || !list->GetPrinterProps(data.dwPrinterId, &data.Result, data.Options)) data.Result.SetLength(0);
    PostMessageW(data.hWnd, WM_PROPERTY_REQUEST_DONE, data.wParam, static_cast<LPARAM>(data.nRequest));
    // The share goes before the count, so nothing of the request outlives a finished wait.
    m_pData.reset();
    g_running.Done();
    return FALSE;
}

int CAsyncPropertyRequest::NextRequestNumber()
{
    int current = g_lastRequest.load();
    int next = 0;
    do {
        next = current >= kLastRequestNumber ? kFirstRequestNumber : current + 1;
    } while (!g_lastRequest.compare_exchange_weak(current, next));
    return next;
}

LONG CAsyncPropertyRequest::GetRunningCount()
{
    return g_running.Count();
}

void CAsyncPropertyRequest::WaitForPendingRequests()
{
    g_running.WaitUntilZero();
}

HWND CAsyncPropertyRequest::AnswerWindow()
{
    return t_answerWindow.Get();
}

void CAsyncPropertyRequest::EnterWaiting(int request, CProto* proto)
{
    std::lock_guard<std::mutex> hold(g_waitingLock);
    g_waiting[request] = proto;
}

void CAsyncPropertyRequest::RemoveWaiting(int request)
{
    std::lock_guard<std::mutex> hold(g_waitingLock);
    g_waiting.erase(request);
}
