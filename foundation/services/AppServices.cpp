#include "foundation/services/AppServices.h"

#include <atomic>

#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"

namespace {

std::atomic<CMainWindowServices*> g_mainWindow{nullptr};
std::atomic<CClusterServices*> g_cluster{nullptr};
std::atomic<CPrintTicketStorageServices*> g_printTicketStorage{nullptr};
std::atomic<CAppCoreServices*> g_appCore{nullptr};

}  // namespace

CMainWindowServices* GetMainWindowServices()
{
    return g_mainWindow.load();
}

void SetMainWindowServices(CMainWindowServices* services)
{
    g_mainWindow.store(services);
}

int QVMessageBox(LPCWSTR text, LPCWSTR caption, UINT type, int defaultResult, BOOL report)
{
    if (CMainWindowServices* window = GetMainWindowServices())
        return window->QVMessageBox(text, caption, type, defaultResult, report);
    QV_TRACE(2, "QVMessageBox", "Messagebox text: %s", text);
    return defaultResult;
}

std::mutex& PreviewLoadLock()
{
    static std::mutex lock;
    return lock;
}

CClusterServices* GetClusterServices()
{
    return g_cluster.load();
}

void SetClusterServices(CClusterServices* services)
{
    g_cluster.store(services);
}

CPrintTicketStorageServices* GetPrintTicketStorageServices()
{
    return g_printTicketStorage.load();
}

void SetPrintTicketStorageServices(CPrintTicketStorageServices* services)
{
    g_printTicketStorage.store(services);
}

CAppCoreServices::CAppCoreServices() = default;

CAppCoreServices::~CAppCoreServices()
{
    // A derived core unregisters itself first; this only guards against a core that did not.
    CAppCoreServices* self = this;
    g_appCore.compare_exchange_strong(self, nullptr);
}

CString CAppCoreServices::GetGUITarget() const
{
    std::lock_guard<std::mutex> hold(m_targetLock);
    return m_strGUITarget;
}

void CAppCoreServices::SetGUITarget(const CString& target)
{
    std::lock_guard<std::mutex> hold(m_targetLock);
    m_strGUITarget = target;
}

void CAppCoreServices::Register(CAppCoreServices* core)
{
    g_appCore.store(core);
}

CAppCoreServices* GetAppCore()
{
    return g_appCore.load();
}
