/*
 * Runs one property request at a time, from launching its worker to deciding which notice gets the
 * answer. Start registers the protocol object, launches the worker and sets a timer; later the
 * worker's result or the timer's tick arrives, and the first of them to find m_bTimerActive set is
 * Due. The request number serves both as the key in the waiting list and as the timer's ID. Forget
 * undoes the registration and the timer, and Start uses it to clean up after a failed launch.
 */
#include "printjobs/protocol/PropertyRequestPhase.h"

#include "foundation/log/DebugLog.h"
#include "printjobs/protocol/AsyncPropertyRequest.h"

CPropertyRequestPhase::StartResult CPropertyRequestPhase::Start(CConnectionContext& context, CProto& proto,
                                                                int printerId, DWORD optionWord,
                                                                DWORD timeoutSeconds, DWORD number)
{
    Forget();
    auto data = std::make_shared<CPropertyRequestData>();
    data->pContext = &context;
    data->hWnd = CAsyncPropertyRequest::AnswerWindow();
    data->wParam = 0;
    data->nRequest = CAsyncPropertyRequest::NextRequestNumber();
    data->dwPrinterId = static_cast<DWORD>(printerId);
    data->Options = PropertyRequestOptions::FromOptionWord(optionWord);
    if (data->hWnd == nullptr) {
        QV_TRACE(1, "CProto::CMD_SendPrinterProps", "Creating request thread for printer %i failed. (Proto 0x%x)",
                 printerId, number);
        return StartResult::Refused;
    }
    // Entered before the worker runs, so its message always finds the protocol object.
    m_pRequest = data;
    m_nRequest = data->nRequest;
    m_hWindow = data->hWnd;
    CAsyncPropertyRequest::EnterWaiting(m_nRequest, &proto);
    switch (CAsyncPropertyRequest::Start(data)) {
    case CAsyncPropertyRequest::Launch::Started:
        break;
    case CAsyncPropertyRequest::Launch::Busy:
        QV_TRACE(1, "CProto::CMD_SendPrinterProps",
                 "%i property requests are under way; none started for printer %i. (Proto 0x%x)",
                 static_cast<int>(CAsyncPropertyRequest::kMaxRunning), printerId, number);
        // Takes back the registration made just before the launch.
        Forget();
        return StartResult::Busy;
    case CAsyncPropertyRequest::Launch::NoThread:
        QV_TRACE(1, "CProto::CMD_SendPrinterProps", "Creating request thread for printer %i failed. (Proto 0x%x)",
                 printerId, number);
        Forget();
        return StartResult::Refused;
    }
    // Widened to 64 bits because 5,000,000 seconds is 5,000,000,000 ms, which a DWORD cannot hold;
    // the next line caps that at 0x7FFFFFFF, while 30 seconds passes through as 30000.
    const ULONGLONG milliseconds = static_cast<ULONGLONG>(timeoutSeconds) * 1000u;
    const UINT elapse = milliseconds > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<UINT>(milliseconds);
    if (SetTimer(m_hWindow, static_cast<UINT_PTR>(m_nRequest), elapse, nullptr) == 0) {
        QV_TRACE(1, "CProto::CMD_SendPrinterProps", "SetTimer failed with error %u. (Proto 0x%x)", GetLastError(),
                 number);
        // The request stays registered with its data, but m_bTimerActive is still FALSE, so the
        // worker's later notice counts as Late.
        return StartResult::NoTimer;
    }
    m_bTimerActive = TRUE;
    QV_TRACE(8, "CProto::CMD_SendPrinterProps", "Request for properties of printer %i started. (Proto 0x%x)", printerId,
             number);
    if (data->Options.ZippedPPD != 0) QV_TRACE(8, "CProto::CMD_SendPrinterProps", "Zipped PPD File format requested");
    return StartResult::Started;
}

CPropertyRequestPhase::Notice CPropertyRequestPhase::TakeFinished()
{
    if (m_pRequest == nullptr) return Notice::Orphan;
    if (!m_bTimerActive) return Notice::Late;
    m_bTimerActive = FALSE;
    // KillTimer does not remove a tick already in the message queue; such a tick finds the flag
    // cleared and is Late.
    KillTimer(m_hWindow, static_cast<UINT_PTR>(m_nRequest));
    return Notice::Due;
}

CPropertyRequestPhase::Notice CPropertyRequestPhase::TakeTimeout()
{
    if (m_pRequest == nullptr) return Notice::Orphan;
    if (!m_bTimerActive) return Notice::Late;
    // The answer window has taken the timer already.
    m_bTimerActive = FALSE;
    return Notice::Due;
}

CAdvMemFile& CPropertyRequestPhase::Result()
{
    // Needs a request that has not been forgotten, since the pointer is not checked.
    return m_pRequest->Result;
}

void CPropertyRequestPhase::Forget()
{
    // The number is kept after this, so Number() still reports the last request.
    if (m_nRequest != 0) CAsyncPropertyRequest::RemoveWaiting(m_nRequest);
    if (m_bTimerActive && m_hWindow != nullptr) KillTimer(m_hWindow, static_cast<UINT_PTR>(m_nRequest));
    m_bTimerActive = FALSE;
    // Releases only this object's share. From here on both Take methods return Orphan until the
    // next Start.
    m_pRequest.reset();
}
