// Failover cluster support. On a cluster node the printer list names the cluster as its
// configuration server; CQVCluster answers whether this computer is a node and what the cluster is
// called. "clusapi.dll" is bound at run time, so the program runs where it is missing: such a
// computer is simply no cluster node.
//
// The class also carries a notification port, the state of the service's cluster resource and a
// reload of the configuration and the printer list; nothing in the program uses them yet.
#pragma once

#include "classlib/String.h"
#include "foundation/services/AppServices.h"
#include "platform/Cluster.h"
#include "platform/Module.h"

class CQVCluster {
public:
    // Loads the library and its entry points; a failure only leaves entry points unset.
    CQVCluster();
    CQVCluster(const CQVCluster&) = delete;
    CQVCluster& operator=(const CQVCluster&) = delete;
    virtual ~CQVCluster();

    // Loads the library for itself, so it needs no object: TRUE for a node whose cluster service is
    // installed, running or not.
    static BOOL IsClusterNode();
    // 0 and the cluster's name, or the system error code (ERROR_INVALID_HANDLE without the library).
    DWORD GetClusterName(CString& name);
    BOOL CreateNotifyPort();
    // Asks for the state of the service's own cluster resource; the state is not used yet.
    DWORD QueryServiceResourceState();
    // Reloads the configuration and rebuilds the printer list under the configuration lock.
    void ReloadConfig();

protected:
    DWORD LoadClusterApi();
    DWORD UnloadClusterApi();
    DWORD LoadLibrary();
    DWORD LoadEntryPoints();

private:
    HMODULE m_hClusApi = nullptr;
    PFN_OpenCluster m_pfnOpenCluster = nullptr;
    PFN_GetClusterInformation m_pfnGetClusterInformation = nullptr;
    PFN_CloseCluster m_pfnCloseCluster = nullptr;
    PFN_GetClusterNotify m_pfnGetClusterNotify = nullptr;
    PFN_CreateClusterNotifyPort m_pfnCreateClusterNotifyPort = nullptr;
    PFN_GetClusterKey m_pfnGetClusterKey = nullptr;
    PFN_ClusterRegCreateKey m_pfnClusterRegCreateKey = nullptr;
    PFN_ClusterRegCloseKey m_pfnClusterRegCloseKey = nullptr;
    PFN_ClusterRegEnumKey m_pfnClusterRegEnumKey = nullptr;
    PFN_GetClusterResourceKey m_pfnGetClusterResourceKey = nullptr;
    PFN_OpenClusterResource m_pfnOpenClusterResource = nullptr;
    PFN_ClusterRegOpenKey m_pfnClusterRegOpenKey = nullptr;
    PFN_ClusterRegSetValue m_pfnClusterRegSetValue = nullptr;
    PFN_ClusterRegQueryValue m_pfnClusterRegQueryValue = nullptr;
    PFN_ClusterRegEnumValue m_pfnClusterRegEnumValue = nullptr;
    PFN_ClusterRegDeleteValue m_pfnClusterRegDeleteValue = nullptr;
    PFN_RegisterClusterNotify m_pfnRegisterClusterNotify = nullptr;
    PFN_CloseClusterResource m_pfnCloseClusterResource = nullptr;
    PFN_GetClusterResourceState m_pfnGetClusterResourceState = nullptr;
    PFN_CloseClusterNotifyPort m_pfnCloseClusterNotifyPort = nullptr;
    HCHANGE m_hNotifyPort = nullptr;
};

// The cluster as the configuration sees it: registered for as long as it lives, it answers each
// question with a CQVCluster of its own, so the library is loaded only while it is asked.
class CQVClusterServices final : public CClusterServices {
public:
    CQVClusterServices();
    CQVClusterServices(const CQVClusterServices&) = delete;
    CQVClusterServices& operator=(const CQVClusterServices&) = delete;
    ~CQVClusterServices() override;

    BOOL IsClusterNode() override;
    DWORD GetClusterName(CString& name) override;
};
