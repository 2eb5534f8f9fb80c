// The failover cluster API of "clusapi.dll" in the Windows shape: its handle types, constants and the
// types of the entry points that callers bind at run time with GetProcAddress.
//
// No cluster library exists on this platform, so a computer here is no cluster node unless a test
// offers a built-in module of that name (platform/Module.h, RegisterFakeModule) that plays a cluster.
#pragma once

#include "platform/Registry.h"
#include "platform/WinTypes.h"

using HCLUSTER = struct HCLUSTER__*;
using HRESOURCE = struct HRESOURCE__*;
using HCHANGE = struct HCHANGE__*;

inline HCHANGE const INVALID_HANDLE_VALUE_CHANGE = reinterpret_cast<HCHANGE>(static_cast<LONG_PTR>(-1));

// Node states that GetNodeClusterState reports.
constexpr DWORD ClusterStateNotInstalled = 0x00000000;
constexpr DWORD ClusterStateNotConfigured = 0x00000001;
constexpr DWORD ClusterStateNotRunning = 0x00000003;
constexpr DWORD ClusterStateRunning = 0x00000013;

// Resource states that GetClusterResourceState reports.
using CLUSTER_RESOURCE_STATE = int;
constexpr CLUSTER_RESOURCE_STATE ClusterResourceStateUnknown = -1;
constexpr CLUSTER_RESOURCE_STATE ClusterResourceOnline = 2;
constexpr CLUSTER_RESOURCE_STATE ClusterResourceOffline = 3;

struct CLUSTERVERSIONINFO {
    DWORD dwVersionInfoSize;
    WORD MajorVersion;
    WORD MinorVersion;
    WORD BuildNumber;
    WCHAR szVendorId[64];
    WCHAR szCSDVersion[64];
    DWORD dwClusterHighestVersion;
    DWORD dwClusterLowestVersion;
    DWORD dwFlags;
    DWORD dwReserved;
};
using LPCLUSTERVERSIONINFO = CLUSTERVERSIONINFO*;

// The entry points. Lengths are in characters; on ERROR_MORE_DATA the length holds what the text
// needs without its terminating zero.
using PFN_GetNodeClusterState = DWORD (*)(LPCWSTR nodeName, LPDWORD clusterState);
using PFN_OpenCluster = HCLUSTER (*)(LPCWSTR clusterName);
using PFN_CloseCluster = BOOL (*)(HCLUSTER cluster);
using PFN_GetClusterInformation = DWORD (*)(HCLUSTER cluster, LPWSTR clusterName, LPDWORD nameLength,
                                            LPCLUSTERVERSIONINFO versionInfo);
using PFN_GetClusterNotify = DWORD (*)(HCHANGE change, DWORD_PTR* notifyKey, LPDWORD filterType, LPWSTR name,
                                       LPDWORD nameLength, DWORD milliseconds);
using PFN_CreateClusterNotifyPort = HCHANGE (*)(HCHANGE change, HCLUSTER cluster, DWORD filter, DWORD_PTR notifyKey);
using PFN_GetClusterKey = HKEY (*)(HCLUSTER cluster, REGSAM desired);
using PFN_ClusterRegCreateKey = LONG (*)(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired,
                                         LPSECURITY_ATTRIBUTES attributes, PHKEY result, LPDWORD disposition);
using PFN_ClusterRegCloseKey = LONG (*)(HKEY key);
using PFN_ClusterRegEnumKey = LONG (*)(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, FILETIME* lastWrite);
using PFN_GetClusterResourceKey = HKEY (*)(HRESOURCE resource, REGSAM desired);
using PFN_OpenClusterResource = HRESOURCE (*)(HCLUSTER cluster, LPCWSTR resourceName);
using PFN_ClusterRegOpenKey = LONG (*)(HKEY key, LPCWSTR subKey, REGSAM desired, PHKEY result);
using PFN_ClusterRegSetValue = DWORD (*)(HKEY key, LPCWSTR valueName, DWORD type, const BYTE* data, DWORD size);
using PFN_ClusterRegQueryValue = LONG (*)(HKEY key, LPCWSTR valueName, LPDWORD type, LPBYTE data, LPDWORD size);
using PFN_ClusterRegEnumValue = DWORD (*)(HKEY key, DWORD index, LPWSTR valueName, LPDWORD nameLength, LPDWORD type,
                                          LPBYTE data, LPDWORD size);
using PFN_ClusterRegDeleteValue = LONG (*)(HKEY key, LPCWSTR valueName);
using PFN_RegisterClusterNotify = DWORD (*)(HCHANGE change, DWORD filterType, HANDLE object, DWORD_PTR notifyKey);
using PFN_CloseClusterResource = BOOL (*)(HRESOURCE resource);
using PFN_GetClusterResourceState = CLUSTER_RESOURCE_STATE (*)(HRESOURCE resource, LPWSTR nodeName,
                                                               LPDWORD nodeNameLength, LPWSTR groupName,
                                                               LPDWORD groupNameLength);
using PFN_CloseClusterNotifyPort = BOOL (*)(HCHANGE change);
