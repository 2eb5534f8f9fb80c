// The printer-properties command's worker: asks the printer list for one printer's property blob on a
// thread of its own and posts WM_PROPERTY_REQUEST_DONE with its request number to the answer window
// of the connection's thread, where the protocol object picks the blob up. A timer of that window with
// the request number as its ID bounds the wait.
//
// The request's data (options, result) is shared between the worker and the protocol object, so
// either may end first: the worker deletes itself when its thread ends, the protocol object drops its
// share when it is destroyed, and the connection's thread alone reads the result, after the message.
#pragma once

#include <atomic>
#include <memory>

#include "classlib/WinThread.h"
#include "foundation/files/AdvancedMemFile.h"
#include "platform/Window.h"
#include "platform/WinTypes.h"
#include "printers/PropertyRequestOptions.h"

class CConnectionContext;
class CProto;

struct CPropertyRequestData {
    // Whose printer list the worker asks; it outlives the worker (the core waits for the workers).
    CConnectionContext* pContext = nullptr;
    HWND hWnd = nullptr;
    WPARAM wParam = 0;
    int nRequest = 0;
    DWORD dwPrinterId = 0;
    PropertyRequestOptions Options;
    CAdvMemFile Result{1024};
};

class CAsyncPropertyRequest : public CWinThread {
    DECLARE_DYNCREATE(CAsyncPropertyRequest)

public:
    ~CAsyncPropertyRequest() override;

    // Workers gathering at once in the whole process. A worker cannot be stopped once it asks the
    // driver, and one whose connection has closed still runs to its end, so without a bound a peer
    // that asks and closes again and again would pile up threads.
    static constexpr LONG kMaxRunning = 16;

    enum class Launch {
        Started,
        Busy,      // kMaxRunning workers run already: nothing was started
        NoThread,  // the thread could not be made
    };
    // Starts a worker for the request (the caller traces the failures).
    static Launch Start(const std::shared_ptr<CPropertyRequestData>& data);
    BOOL InitInstance() override;

    // Request numbers: 11 .. 0x7FFF, then 11 again, clear of the main window's own timers 1 and 2.
    static int NextRequestNumber();
    // Property requests whose worker runs now (at most kMaxRunning); the service waits for them at
    // shut-down.
    static LONG GetRunningCount();
    static void WaitForPendingRequests();

    // The connection thread's answer window, made on first use; its messages and timer ticks reach
    // the protocol object entered under the request number.
    static HWND AnswerWindow();
    static void EnterWaiting(int request, CProto* proto);
    static void RemoveWaiting(int request);

protected:
    CAsyncPropertyRequest();

private:
    std::shared_ptr<CPropertyRequestData> m_pData;
};
