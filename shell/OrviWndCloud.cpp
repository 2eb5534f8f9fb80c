// The main window's view of the cloud print service: its state and text, the login menu, and the
// rebuild of the outgoing connections.
#include <exception>
#include <string>

#include "classlib/WinThread.h"
#include "foundation/log/DebugLog.h"
#include "printjobs/cloud/WebSocketSettings.h"
#include "printjobs/core/OrvclntAppImp.h"
#include "shell/OrviWnd.h"
#include "shell/svc_status_notification.h"

namespace {

// The cloud service's own endpoint, which a configuration that names no other one uses.
constexpr const char16_t* kDefaultCloudServer = u"wss://print.kelvoa.example/print";
constexpr int kCloudStatusTextLimit = 64;

COrvclntAppImp* Core() { return COrvclntAppImp::Current(); }

CString EnvironmentName(const CString& server)
{
    if (server.CompareNoCase(kDefaultCloudServer) == 0) return CString(u"kelvoa Backend");
    if (server.Find(u".tst.") >= 0) return CString(u"kelvoa Test environment");
    if (server.Find(u".dev.") >= 0) return CString(u"kelvoa Development environment");
    if (server.Find(u".stg.") >= 0) return CString(u"kelvoa Staging environment");
    return CString(u"kelvoa Backend");
}

}  // namespace

BOOL COrviWnd::ReconnectOutConnection()
{
    COrvclntAppImp* core = Core();
    if (core == nullptr) return FALSE;
    core->CloseOutConnections();
    return core->OutConnect(nullptr, TRUE);
}

int COrviWnd::GetCloudConnectionState()
{
    if (AfxGetThread() == nullptr) return 0;
    const int indicator = GetConnectionState();
    if (indicator != 0) return indicator == 1 ? 2 : 0;
    COrvclntAppImp* core = Core();
    if (core == nullptr) return 3;
    for (const auto& state : core->CollectWebsocketStates()) {
        if (state.severity == 2) return 1;
    }
    return 3;
}

CString COrviWnd::GetCloudStatusText()
{
    const int state = GetCloudConnectionState();
    if (state == 2) {
        CString server;
        if (COrvclntAppImp* core = Core()) {
            CSingleLock lock(&core->m_csConfig, TRUE);
            if (CFullConfiguration* config = core->GetConfig()) server = config->m_ConnInfo.m_Info.m_strConnServer;
        }
        return CString(u"Connected: ") + EnvironmentName(server);
    }
    if (state == 1) return CString(u"Connecting...");
    CString text(u"Not connected");
    std::string errors;
    if (COrvclntAppImp* core = Core()) {
        for (const auto& entry : core->CollectWebsocketStates()) {
            if (entry.severity == 0 || entry.text.empty()) continue;
            if (!errors.empty()) errors += ", ";
            errors += entry.text;
        }
    }
    if (!errors.empty()) {
        text += u": ";
        text += CString(platform::Utf8ToUtf16(errors).c_str());
    }
    if (text.GetLength() > kCloudStatusTextLimit) text = text.Left(kCloudStatusTextLimit);
    return text;
}

UINT COrviWnd::GetLoginMenuId()
{
    try {
        Communication::WebSocket::WebSocketSettings settings;
        return settings.GetAccessToken().empty() ? IDR_LOGIN_MENU : IDR_LOGOUT_MENU;
    } catch (const std::exception& e) {
        QV_TRACE(QV_TRACE_ERROR, "COrviWnd::GetLoginMenuId", "cloud settings not readable: %S", std::string(e.what()));
    }
    return IDR_LOGIN_MENU;
}

namespace {

// The login tool's login or logout; the user side hears of the change whatever came of it.
void RunLoginToolAndNotify(bool login)
{
    try {
        Communication::WebSocket::WebSocketSettings settings;
        if (login) {
            settings.ExternalRefreshAccessToken();
        } else {
            settings.ExternalLogout();
        }
    } catch (const std::exception& e) {
        QV_TRACE(QV_TRACE_ERROR, "COrviWnd::RunLoginToolAndNotify", "login tool failed: %S", std::string(e.what()));
    }
    cln_svc_ipc::PostServiceControlCommand(cln_svc_ipc::kCommandLoginChanged);
}

}  // namespace

void COrviWnd::ExternalLoginAndNotify() { RunLoginToolAndNotify(true); }

void COrviWnd::ExternalLogoutAndNotify() { RunLoginToolAndNotify(false); }

// The service hears of the change as command 1. A process that runs its own outgoing connections
// (not a configuration instance, which never opens any) rebuilds them with the new token or closes
// them without one.
void COrviWnd::OnCtxLogin()
{
    ExternalLoginAndNotify();
    COrvclntAppImp* core = Core();
    if (core == nullptr || core->IsConfigurationMode()) return;
    core->CloseOutConnections();
    if (GetLoginMenuId() == IDR_LOGOUT_MENU) core->OutConnect(nullptr, TRUE);
}

void COrviWnd::OnCtxLogout()
{
    ExternalLogoutAndNotify();
    COrvclntAppImp* core = Core();
    if (core == nullptr || core->IsConfigurationMode()) return;
    core->CloseOutConnections();
    SetStatus(0);
}
