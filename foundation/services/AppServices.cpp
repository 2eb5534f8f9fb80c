/*
 * Holds one process-wide pointer for each service interface, null until an owner registers. The
 * setters overwrite the pointer without taking ownership, and passing null withdraws the
 * registration.
 */
#include "foundation/services/AppServices.h"

#include <atomic>

#include "foundation/log/DebugLog.h"

namespace {

// Atomic access covers the pointers only; an owner must stay alive until callers that fetched its
// pointer have finished with it.
std::atomic<CMainWindowServices*> g_mainWindow{nullptr};
std::atomic<CClusterServices*> g_cluster{nullptr};
std::atomic<CPrintTicketStorageServices*> g_printTicketStorage{nullptr};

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
    // Read once into a local, so the test and the call use the same pointer even if another thread
    // changes the registration in between.
    if (CMainWindowServices* window = GetMainWindowServices())
        return window->QVMessageBox(text, caption, type, defaultResult, report);
    QV_TRACE(2, "QVMessageBox", "Messagebox text: %s", text);
    return defaultResult;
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
