// The local security authority's account rights and the domain controller lookup, in the Windows
// shape. A right has no meaning of its own here: adding one succeeds for a SID of a user of this
// computer (and for the built-in service accounts), and is refused for any other SID, so callers keep
// their failure paths for accounts that are not this computer's. There is no domain, so no domain
// controller is found.
#pragma once

#include "platform/Security.h"

using LSA_HANDLE = HANDLE;
using PLSA_HANDLE = LSA_HANDLE*;

struct LSA_UNICODE_STRING {
    USHORT Length;  // bytes, without a NUL
    USHORT MaximumLength;
    LPWSTR Buffer;
};
using PLSA_UNICODE_STRING = LSA_UNICODE_STRING*;

struct LSA_OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PLSA_UNICODE_STRING ObjectName;
    ULONG Attributes;
    LPVOID SecurityDescriptor;
    LPVOID SecurityQualityOfService;
};
using PLSA_OBJECT_ATTRIBUTES = LSA_OBJECT_ATTRIBUTES*;

constexpr DWORD POLICY_CREATE_ACCOUNT = 0x00000010;
constexpr DWORD POLICY_LOOKUP_NAMES = 0x00000800;

constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS STATUS_NO_SUCH_DOMAIN = static_cast<NTSTATUS>(0xC00000DF);

// This computer's policy only (a null or empty system name, or its own name); another one:
// STATUS_NO_SUCH_DOMAIN (RPC_S_SERVER_UNAVAILABLE as Windows error).
NTSTATUS LsaOpenPolicy(PLSA_UNICODE_STRING systemName, PLSA_OBJECT_ATTRIBUTES attributes, DWORD access,
                       PLSA_HANDLE policy);
// STATUS_OBJECT_NAME_NOT_FOUND for a SID that is no account of this computer.
NTSTATUS LsaAddAccountRights(LSA_HANDLE policy, PSID account, PLSA_UNICODE_STRING rights, ULONG count);
NTSTATUS LsaClose(LSA_HANDLE policy);

constexpr DWORD NERR_Success = 0;
constexpr DWORD NERR_DCNotFound = 2453;
// Always NERR_DCNotFound: this computer is in no domain.
DWORD NetGetDCName(LPCWSTR serverName, LPCWSTR domainName, LPBYTE* buffer);
DWORD NetApiBufferFree(LPVOID buffer);
