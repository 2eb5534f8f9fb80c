/*
 * Reaches the Windows cluster functions through clusapi.dll, loaded at run time so that the
 * program also starts where the library is missing. A CQVCluster object binds the functions when
 * it is made and releases them when it is destroyed; the methods that call them test the pointers
 * they need first. Cluster handles are opened and closed within one call, while the notify port
 * lives as long as the object or until another replaces it. CQVClusterServices offers the node
 * test and the cluster name to the rest of the program through SetClusterServices.
 */
#include "shell/QVCluster.h"

#include <limits>
#include <string>

#include "classlib/Sync.h"
#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"
#include "foundation/common/WinHandle.h"
#include "platform/Error.h"
#include "printers/PrinterList.h"
#include "printjobs/core/OrvclntAppImp.h"

namespace {

constexpr const char16_t* kClusterLibrary = u"clusapi.dll";
// The cluster resource that stands for this service in a cluster group.
constexpr const char16_t* kServiceResource = u"Orv32Svc";
// Room for the cluster's name in the first query; a longer name is read by a second one.
constexpr DWORD kClusterNameLength = 256;
// Room for the owner node's and the group's names in the resource state query.
constexpr DWORD kResourceNameLength = 255;

template <typename Pointer>
bool Bind(HMODULE module, const char* name, Pointer& pointer)
{
    // GetProcAddress gives an untyped pointer, so nothing checks that the name fits the pointer's
    // type; a new entry has to pair them correctly.
    pointer = reinterpret_cast<Pointer>(GetProcAddress(module, name));
    return pointer != nullptr;
}

// The text up to the first zero inside the buffer, never beyond it, whatever the library wrote.
CString TextIn(const std::u16string& buffer)
{
    // Without a zero, find returns npos and substr takes the whole buffer.
    const std::size_t end = buffer.find(u'\0');
    return CString(buffer.substr(0, end).c_str());
}

}  // namespace

CQVCluster::CQVCluster()
{
    // The result is dropped on purpose of construction: without the library the object still
    // exists with its pointers unset, and the methods then return their failure values.
    LoadClusterApi();
}

CQVCluster::~CQVCluster()
{
    // A port is a cluster handle of its own; it is given back before the library that made it goes.
    if (m_hNotifyPort != nullptr && m_pfnCloseClusterNotifyPort != nullptr) m_pfnCloseClusterNotifyPort(m_hNotifyPort);
    m_hNotifyPort = nullptr;
    UnloadClusterApi();
}

DWORD CQVCluster::LoadClusterApi()
{
    const DWORD error = LoadLibrary();
    if (error != ERROR_SUCCESS) return error;
    return LoadEntryPoints();
}

DWORD CQVCluster::LoadLibrary()
{
    // Loading again first releases the earlier library, so its reference is not lost and no old
    // function pointer survives.
    if (m_hClusApi != nullptr) UnloadClusterApi();
    m_hClusApi = LoadLibraryW(kClusterLibrary);
    return m_hClusApi == nullptr ? GetLastError() : ERROR_SUCCESS;
}

DWORD CQVCluster::LoadEntryPoints()
{
    // In this order; the first one missing ends the binding, the later ones stay unset.
    const bool bound = Bind(m_hClusApi, "OpenCluster", m_pfnOpenCluster) &&
                       Bind(m_hClusApi, "GetClusterInformation", m_pfnGetClusterInformation) &&
                       Bind(m_hClusApi, "CloseCluster", m_pfnCloseCluster) &&
                       Bind(m_hClusApi, "GetClusterNotify", m_pfnGetClusterNotify) &&
                       Bind(m_hClusApi, "CreateClusterNotifyPort", m_pfnCreateClusterNotifyPort) &&
                       Bind(m_hClusApi, "GetClusterKey", m_pfnGetClusterKey) &&
                       Bind(m_hClusApi, "ClusterRegCreateKey", m_pfnClusterRegCreateKey) &&
                       Bind(m_hClusApi, "ClusterRegCloseKey", m_pfnClusterRegCloseKey) &&
                       Bind(m_hClusApi, "ClusterRegEnumKey", m_pfnClusterRegEnumKey) &&
                       Bind(m_hClusApi, "GetClusterResourceKey", m_pfnGetClusterResourceKey) &&
                       Bind(m_hClusApi, "OpenClusterResource", m_pfnOpenClusterResource) &&
                       Bind(m_hClusApi, "ClusterRegOpenKey", m_pfnClusterRegOpenKey) &&
                       Bind(m_hClusApi, "ClusterRegSetValue", m_pfnClusterRegSetValue) &&
                       Bind(m_hClusApi, "ClusterRegQueryValue", m_pfnClusterRegQueryValue) &&
                       Bind(m_hClusApi, "ClusterRegEnumValue", m_pfnClusterRegEnumValue) &&
                       Bind(m_hClusApi, "ClusterRegDeleteValue", m_pfnClusterRegDeleteValue) &&
                       Bind(m_hClusApi, "RegisterClusterNotify", m_pfnRegisterClusterNotify) &&
                       Bind(m_hClusApi, "CloseClusterResource", m_pfnCloseClusterResource) &&
                       Bind(m_hClusApi, "GetClusterResourceState", m_pfnGetClusterResourceState) &&
                       Bind(m_hClusApi, "CloseClusterNotifyPort", m_pfnCloseClusterNotifyPort);
    // GetLastError still holds the error of the lookup that failed. The library stays loaded and
    // the functions bound so far stay usable: the three that GetClusterName needs come first, so
    // it works even if a later one is missing.
    return bound ? ERROR_SUCCESS : GetLastError();
}

DWORD CQVCluster::UnloadClusterApi()
{
    DWORD error = ERROR_SUCCESS;
    // The error is taken here, before anything else can replace it. The handle and the pointers
    // are cleared even if the release fails, as a pointer into an unloaded library would crash
    // when called. A new entry point needs its reset below as well.
    if (m_hClusApi != nullptr && !FreeLibrary(m_hClusApi)) error = GetLastError();
    m_hClusApi = nullptr;
    m_pfnOpenCluster = nullptr;
    m_pfnGetClusterInformation = nullptr;
    m_pfnCloseCluster = nullptr;
    m_pfnGetClusterNotify = nullptr;
    m_pfnCreateClusterNotifyPort = nullptr;
    m_pfnGetClusterKey = nullptr;
    m_pfnClusterRegCreateKey = nullptr;
    m_pfnClusterRegCloseKey = nullptr;
    m_pfnClusterRegEnumKey = nullptr;
    m_pfnGetClusterResourceKey = nullptr;
    m_pfnOpenClusterResource = nullptr;
    m_pfnClusterRegOpenKey = nullptr;
    m_pfnClusterRegSetValue = nullptr;
    m_pfnClusterRegQueryValue = nullptr;
    m_pfnClusterRegEnumValue = nullptr;
    m_pfnClusterRegDeleteValue = nullptr;
    m_pfnRegisterClusterNotify = nullptr;
    m_pfnCloseClusterResource = nullptr;
    m_pfnGetClusterResourceState = nullptr;
    m_pfnCloseClusterNotifyPort = nullptr;
    return error;
}

BOOL CQVCluster::IsClusterNode()
{
    // Static, so it cannot use an object's binding and loads the library itself; the holder frees
    // it on every return.
    const CWinHandle<HMODULE, FreeLibrary> module(LoadLibraryW(kClusterLibrary));
    if (module == nullptr) return FALSE;
    // This starting value stands if the function is missing, and it is put back if the call fails,
    // so both cases answer FALSE.
    DWORD state = ClusterStateNotInstalled;
    PFN_GetNodeClusterState getNodeClusterState = nullptr;
    if (Bind(module, "GetNodeClusterState", getNodeClusterState) &&
        getNodeClusterState(nullptr, &state) != ERROR_SUCCESS)
        state = ClusterStateNotInstalled;
    // A node whose cluster service is stopped still counts as a node; one where the cluster is not
    // installed or not configured does not.
    return (state == ClusterStateNotRunning || state == ClusterStateRunning) ? TRUE : FALSE;
}

DWORD CQVCluster::GetClusterName(CString& name)
{
    if (m_hClusApi == nullptr || m_pfnOpenCluster == nullptr || m_pfnGetClusterInformation == nullptr ||
        m_pfnCloseCluster == nullptr)
        return ERROR_INVALID_HANDLE;
    // A null name opens the cluster this machine belongs to.
    HCLUSTER cluster = m_pfnOpenCluster(nullptr);
    if (cluster == nullptr) return GetLastError();

    CLUSTERVERSIONINFO version{};
    version.dwVersionInfoSize = sizeof(version);
    std::u16string buffer(kClusterNameLength, u'\0');
    // On the way in the length is the buffer's size in characters, the terminating zero included;
    // on the way out it is the name's length without it.
    DWORD length = kClusterNameLength;
    DWORD error = m_pfnGetClusterInformation(cluster, buffer.data(), &length, &version);
    if (error == ERROR_MORE_DATA) {
        // The length reported leaves out the terminating zero. Widened before the addition, so a
        // length at the top of the range cannot wrap round to an empty buffer.
        const std::size_t needed = static_cast<std::size_t>(length) + 1;
        // A name of 300 characters needs 301 and is read again. A reported length of 4294967295
        // would need 4294967296, which no DWORD can hold, so the error stands.
        if (needed > std::numeric_limits<DWORD>::max()) {
            error = ERROR_MORE_DATA;
        } else {
            buffer.assign(needed, u'\0');
            length = static_cast<DWORD>(needed);
            version.dwVersionInfoSize = sizeof(version);
            error = m_pfnGetClusterInformation(cluster, buffer.data(), &length, &version);
        }
    }
    // Closed before the error is looked at, so success and failure both give the handle back.
    m_pfnCloseCluster(cluster);
    if (error != ERROR_SUCCESS) return error;
    // The caller's string changes only on success.
    name = TextIn(buffer);
    return ERROR_SUCCESS;
}

BOOL CQVCluster::CreateNotifyPort()
{
    if (m_pfnOpenCluster == nullptr || m_pfnCreateClusterNotifyPort == nullptr || m_pfnCloseCluster == nullptr)
        return FALSE;
    HCLUSTER cluster = m_pfnOpenCluster(nullptr);
    if (cluster == nullptr) return FALSE;
    // The invalid handle value asks for a new port instead of adding a cluster to an existing one.
    HCHANGE port = m_pfnCreateClusterNotifyPort(INVALID_HANDLE_VALUE_CHANGE, cluster, 0, 0);
    if (port != nullptr) {
        // A second port replaces the first, which would otherwise stay open until the process ends.
        if (m_hNotifyPort != nullptr && m_pfnCloseClusterNotifyPort != nullptr) m_pfnCloseClusterNotifyPort(m_hNotifyPort);
        m_hNotifyPort = port;
    }
    // The port stays open after the cluster handle used to make it is closed.
    m_pfnCloseCluster(cluster);
    // If no new port could be made, an earlier one is kept and still counts.
    return m_hNotifyPort != nullptr ? TRUE : FALSE;
}

DWORD CQVCluster::QueryServiceResourceState()
{
    if (!IsClusterNode()) return 0;
    if (m_pfnOpenCluster == nullptr || m_pfnCloseCluster == nullptr || m_pfnOpenClusterResource == nullptr ||
        m_pfnGetClusterResourceState == nullptr || m_pfnCloseClusterResource == nullptr)
        return 0;
    HCLUSTER cluster = m_pfnOpenCluster(nullptr);
    if (cluster == nullptr) return 0;
    HRESOURCE resource = m_pfnOpenClusterResource(cluster, kServiceResource);
    if (resource != nullptr) {
        std::u16string node(kResourceNameLength, u'\0');
        std::u16string group(kResourceNameLength, u'\0');
        DWORD nodeLength = kResourceNameLength;
        DWORD groupLength = kResourceNameLength;
        m_pfnGetClusterResourceState(resource, node.data(), &nodeLength, group.data(), &groupLength);
        // The resource handle is closed before the cluster handle it was opened from.
        m_pfnCloseClusterResource(resource);
    }
    m_pfnCloseCluster(cluster);
    return 0;
}

void CQVCluster::ReloadConfig()
{
    QV_TRACE(QV_TRACE_DETAIL, "CQVCluster::ReloadConfig", "ReloadConfig");
    COrvclntAppImp* core = COrvclntAppImp::Current();
    if (core == nullptr) return;
    CConnectionContext& context = core->GetConnectionContext();
    // One hold covers both reloads, so a thread that takes the same lock never finds the new
    // configuration beside the old printer list.
    CSingleLock lock(&context.ConfigLock(), TRUE);
    if (CFullConfiguration* config = context.Config()) config->Load();
    if (CPrinterList* printers = context.Printers()) printers->Initialize(nullptr, FALSE);
}

CQVClusterServices::CQVClusterServices()
{
    // Registers a plain pointer to this object, so the object must live as long as others may call
    // through it.
    SetClusterServices(this);
}

CQVClusterServices::~CQVClusterServices()
{
    // Clears the registration only if it is still this object's: if a second object registered
    // later, destroying the first leaves the second in place.
    if (GetClusterServices() == this) SetClusterServices(nullptr);
}

BOOL CQVClusterServices::IsClusterNode()
{
    return CQVCluster::IsClusterNode();
}

DWORD CQVClusterServices::GetClusterName(CString& name)
{
    // Loads and binds the library for this one call and frees it on return, so nothing is kept
    // between calls.
    CQVCluster cluster;
    return cluster.GetClusterName(name);
}
