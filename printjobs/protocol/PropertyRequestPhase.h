// The property request's own state (command 17): the request's data, shared with its worker
// (AsyncPropertyRequest.h), its number, and the time-out timer of the connection thread's answer
// window. The protocol object answers (ProtoPrinterProps.cpp); this object starts the worker, keeps
// the timer, and says whether a notice from the answer window is still awaited.
#pragma once

#include <memory>

#include "foundation/files/AdvancedMemFile.h"
#include "platform/Window.h"
#include "platform/WinTypes.h"

class CConnectionContext;
class CProto;
struct CPropertyRequestData;

class CPropertyRequestPhase {
public:
    CPropertyRequestPhase() = default;
    CPropertyRequestPhase(const CPropertyRequestPhase&) = delete;
    CPropertyRequestPhase& operator=(const CPropertyRequestPhase&) = delete;
    ~CPropertyRequestPhase() { Forget(); }

    enum class StartResult {
        Started,
        Refused,  // no answer window or no worker: nothing runs
        Busy,     // as many workers as the process allows run already: nothing runs
        NoTimer,  // the worker runs, but nothing would bound the wait for it
    };
    // Forgets an earlier request, then starts a worker for the printer's property blob; `proto` is
    // entered under the request's number before the worker runs, so its notice always finds it. The
    // failures are traced with the protocol object's `number`.
    StartResult Start(CConnectionContext& context, CProto& proto, int printerId, DWORD optionWord,
                      DWORD timeoutSeconds, DWORD number);

    enum class Notice {
        Orphan,  // no request was started
        Late,    // the request was answered already (its result or its time-out)
        Due,     // the request's answer is due now; its timer is gone
    };
    // The worker has posted its result, or the time-out's tick has come.
    Notice TakeFinished();
    Notice TakeTimeout();
    // The worker's result; read only after its notice.
    CAdvMemFile& Result();

    // The request is dropped: no notice reaches the protocol object any more, and its timer goes. The
    // worker keeps its own share of the data until it has posted.
    void Forget();

    // The service still owes the peer an answer.
    BOOL IsTimerActive() const { return m_bTimerActive; }
    // The number of the connection's last request (0: none).
    int Number() const { return m_nRequest; }

private:
    std::shared_ptr<CPropertyRequestData> m_pRequest;
    int m_nRequest = 0;
    BOOL m_bTimerActive = FALSE;
    HWND m_hWindow = nullptr;
};
