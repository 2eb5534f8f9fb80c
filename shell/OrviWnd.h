// The program's hidden main window. For now it carries the services the lower layers call: the
// message box routine and the connection indicator; the frame, its timers and messages join it with
// the window framework.
#pragma once

#include <atomic>

#include "foundation/AppServices.h"

class COrviWnd : public CMainWindowServices {
public:
    // The window serves the process from construction to destruction.
    COrviWnd();
    COrviWnd(const COrviWnd&) = delete;
    COrviWnd& operator=(const COrviWnd&) = delete;
    ~COrviWnd() override;

    // Every text reaches the trace log. A box is shown only in the interactive modes (configuration,
    // /GUI, or while the pages ask about a change for the service) and not with /q; outside them a text
    // marked MB_SERVICE_NOTIFICATION goes to the event log. Without a box the default result comes back.
    // The report flag is kept for the callers' sake; the policy does not depend on it.
    int QVMessageBox(LPCWSTR text, LPCWSTR caption, UINT type, int defaultResult, BOOL report = TRUE) override;
    int GetConnectionState() const override { return m_nConnState.load(); }

    // Indicator 1 = connected to the connection service. TRUE.
    BOOL SetStatus(int indicator, LPCWSTR stateText = nullptr) override;
    void UpdateConnStatus(int indicator, LPCWSTR stateText);

private:
    // Cloud connection threads set it while the archive writer reads it.
    std::atomic<int> m_nConnState{0};
};
