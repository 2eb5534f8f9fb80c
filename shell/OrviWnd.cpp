#include "shell/OrviWnd.h"

#include "foundation/DebugLog.h"
#include "platform/EventLog.h"
#include "platform/MessageBox.h"

namespace {

constexpr UINT IDS_DEFAULT_CAPTION = 10;

}  // namespace

COrviWnd::COrviWnd()
{
    SetMainWindowServices(this);
}

COrviWnd::~COrviWnd()
{
    if (GetMainWindowServices() == this) SetMainWindowServices(nullptr);
}

int COrviWnd::QVMessageBox(LPCWSTR text, LPCWSTR caption, UINT type, int defaultResult, BOOL report)
{
    (void)report;
    QV_TRACE(2, "COrviWnd::QVMessageBox", "Messagebox text: %s", text);

    CAppCoreServices* core = GetAppCore();
    bool interactive = core != nullptr && (!core->GetGUITarget().IsEmpty() || core->IsConfigurationMode());
    if (!interactive) {
        // A service has no desktop: what an administrator must see goes to the event log.
        if ((type & MB_SERVICE_NOTIFICATION) != 0) CDebugLog::LogEvent(EVENTLOG_ERROR_TYPE, "%s", text);
        return defaultResult;
    }
    if (core->m_bQuiet) return defaultResult;

    CString title;
    if (caption != nullptr)
        title = caption;
    else if (!title.LoadString(IDS_DEFAULT_CAPTION))
        title = u"Orvalis Client";
    return MessageBoxW(nullptr, text, title, type);
}

BOOL COrviWnd::SetStatus(int indicator, LPCWSTR stateText)
{
    UpdateConnStatus(indicator, stateText);
    return TRUE;
}

void COrviWnd::UpdateConnStatus(int indicator, LPCWSTR stateText)
{
    m_nConnState.store(indicator);
    if (stateText != nullptr) QV_TRACE(4, "COrviWnd::UpdateConnStatus", "State change to : %s", stateText);
}
