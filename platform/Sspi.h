// The security support provider interface with its TLS package, as "Secur32.dll" offers it: a caller
// loads the library, asks InitSecurityInterfaceW for the function table and makes every call through
// that table.
//
// The package is a TLS client on OpenSSL that works on the caller's buffers only (no socket): the
// handshake tokens and the records go in and out of the calls, and bytes a call did not consume come
// back as an EXTRA buffer that counts the input's last bytes, as the system's package does.
//
// What the package checks, always: the server's certificate chain against the trusted roots (the
// credential's root store when one is given, else the "ROOT" stores of the current user and of the
// local machine, platform/Crypt.h) and, when the caller names a target, the server's host name or
// address against the certificate. There is no way to switch the check off. TLS 1.2 is the lowest
// version offered. A client certificate is offered only from the credential record, with the private
// key beside it in its store (a key file that others can read is refused).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Crypt.h"
#include "platform/WinTypes.h"

using SECURITY_STATUS = LONG;
using ULONG_PTR = std::uintptr_t;

struct SecHandle {
    ULONG_PTR dwLower;
    ULONG_PTR dwUpper;
};
using PSecHandle = SecHandle*;
using CredHandle = SecHandle;
using PCredHandle = CredHandle*;
using CtxtHandle = SecHandle;
using PCtxtHandle = CtxtHandle*;

// Expiry times are not kept; the calls write 0.
struct TimeStamp {
    DWORD LowPart;
    LONG HighPart;
};
using PTimeStamp = TimeStamp*;

struct SecBuffer {
    ULONG cbBuffer;
    ULONG BufferType;
    void* pvBuffer;
};
using PSecBuffer = SecBuffer*;

struct SecBufferDesc {
    ULONG ulVersion;
    ULONG cBuffers;
    PSecBuffer pBuffers;
};
using PSecBufferDesc = SecBufferDesc*;

constexpr ULONG SECBUFFER_VERSION = 0;
constexpr ULONG SECBUFFER_EMPTY = 0;
constexpr ULONG SECBUFFER_DATA = 1;
constexpr ULONG SECBUFFER_TOKEN = 2;
constexpr ULONG SECBUFFER_EXTRA = 5;
constexpr ULONG SECBUFFER_STREAM_TRAILER = 6;
constexpr ULONG SECBUFFER_STREAM_HEADER = 7;
constexpr ULONG SECBUFFER_MISSING = 4;
constexpr ULONG SECBUFFER_ALERT = 17;

constexpr SECURITY_STATUS SEC_E_OK = 0;
constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
constexpr SECURITY_STATUS SEC_I_CONTEXT_EXPIRED = 0x00090317;
constexpr SECURITY_STATUS SEC_I_INCOMPLETE_CREDENTIALS = 0x00090320;
constexpr SECURITY_STATUS SEC_I_RENEGOTIATE = 0x00090321;
constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = static_cast<SECURITY_STATUS>(0x80090300);
constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = static_cast<SECURITY_STATUS>(0x80090301);
constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = static_cast<SECURITY_STATUS>(0x80090302);
constexpr SECURITY_STATUS SEC_E_TARGET_UNKNOWN = static_cast<SECURITY_STATUS>(0x80090303);
constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = static_cast<SECURITY_STATUS>(0x80090304);
constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = static_cast<SECURITY_STATUS>(0x80090305);
constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = static_cast<SECURITY_STATUS>(0x80090308);
constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = static_cast<SECURITY_STATUS>(0x8009030E);
constexpr SECURITY_STATUS SEC_E_INCOMPLETE_MESSAGE = static_cast<SECURITY_STATUS>(0x80090318);
constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = static_cast<SECURITY_STATUS>(0x80090321);
constexpr SECURITY_STATUS SEC_E_WRONG_PRINCIPAL = static_cast<SECURITY_STATUS>(0x80090322);
constexpr SECURITY_STATUS SEC_E_UNTRUSTED_ROOT = static_cast<SECURITY_STATUS>(0x80090325);
constexpr SECURITY_STATUS SEC_E_ILLEGAL_MESSAGE = static_cast<SECURITY_STATUS>(0x80090326);
constexpr SECURITY_STATUS SEC_E_CERT_UNKNOWN = static_cast<SECURITY_STATUS>(0x80090327);
constexpr SECURITY_STATUS SEC_E_CERT_EXPIRED = static_cast<SECURITY_STATUS>(0x80090328);
constexpr SECURITY_STATUS SEC_E_DECRYPT_FAILURE = static_cast<SECURITY_STATUS>(0x80090330);
constexpr SECURITY_STATUS SEC_E_CONTEXT_EXPIRED = static_cast<SECURITY_STATUS>(0x80090317);

constexpr bool SEC_SUCCESS(SECURITY_STATUS status) { return status >= 0; }

// Request flags of InitializeSecurityContextW (and the attributes it returns).
constexpr ULONG ISC_REQ_REPLAY_DETECT = 0x00000004;
constexpr ULONG ISC_REQ_SEQUENCE_DETECT = 0x00000008;
constexpr ULONG ISC_REQ_CONFIDENTIALITY = 0x00000010;
constexpr ULONG ISC_REQ_ALLOCATE_MEMORY = 0x00000100;
constexpr ULONG ISC_REQ_EXTENDED_ERROR = 0x00004000;
constexpr ULONG ISC_REQ_STREAM = 0x00008000;
constexpr ULONG ISC_RET_EXTENDED_ERROR = 0x00004000;

constexpr ULONG SECURITY_NATIVE_DREP = 0x00000010;
constexpr ULONG SECPKG_CRED_OUTBOUND = 0x00000002;
constexpr ULONG SECPKG_ATTR_STREAM_SIZES = 4;

struct SecPkgContext_StreamSizes {
    ULONG cbHeader;
    ULONG cbTrailer;
    ULONG cbMaximumMessage;
    ULONG cBuffers;
    ULONG cbBlockSize;
};

// The TLS package's name; "Schannel" is taken as well.
inline constexpr const char16_t* UNISP_NAME_W = u"Microsoft Unified Security Protocol Provider";

constexpr DWORD SCHANNEL_CRED_VERSION = 4;
// Protocols of grbitEnabledProtocols (client side); older ones are not offered.
constexpr DWORD SP_PROT_TLS1_2_CLIENT = 0x00000800;
constexpr DWORD SP_PROT_TLS1_3_CLIENT = 0x00002000;
constexpr DWORD SCH_CRED_NO_DEFAULT_CREDS = 0x00000010;
constexpr DWORD SCH_CRED_MANUAL_CRED_VALIDATION = 0x00000008;

struct SCHANNEL_CRED {
    DWORD dwVersion;
    DWORD cCreds;
    PCCERT_CONTEXT* paCred;
    HCERTSTORE hRootStore;  // trusted roots instead of the ROOT stores
    DWORD cMappers;
    void** aphMappers;
    DWORD cSupportedAlgs;
    void* palgSupportedAlgs;
    DWORD grbitEnabledProtocols;  // 0: the package's choice (TLS 1.2 and later)
    DWORD dwMinimumCipherStrength;
    DWORD dwMaximumCipherStrength;
    DWORD dwSessionLifespan;
    DWORD dwFlags;  // SCH_CRED_MANUAL_CRED_VALIDATION is refused: the server is always checked
    DWORD dwCredFormat;
};

using ACQUIRE_CREDENTIALS_HANDLE_FN_W = SECURITY_STATUS (*)(LPWSTR principal, LPWSTR package, ULONG credentialUse,
                                                            void* logonId, void* authData, void* getKeyFn,
                                                            void* getKeyArgument, PCredHandle credential,
                                                            PTimeStamp expiry);
using FREE_CREDENTIALS_HANDLE_FN = SECURITY_STATUS (*)(PCredHandle credential);
using INITIALIZE_SECURITY_CONTEXT_FN_W = SECURITY_STATUS (*)(PCredHandle credential, PCtxtHandle context,
                                                             LPWSTR targetName, ULONG contextReq, ULONG reserved1,
                                                             ULONG targetDataRep, PSecBufferDesc input,
                                                             ULONG reserved2, PCtxtHandle newContext,
                                                             PSecBufferDesc output, ULONG* contextAttr,
                                                             PTimeStamp expiry);
using DELETE_SECURITY_CONTEXT_FN = SECURITY_STATUS (*)(PCtxtHandle context);
using APPLY_CONTROL_TOKEN_FN = SECURITY_STATUS (*)(PCtxtHandle context, PSecBufferDesc input);
using QUERY_CONTEXT_ATTRIBUTES_FN_W = SECURITY_STATUS (*)(PCtxtHandle context, ULONG attribute, void* buffer);
using FREE_CONTEXT_BUFFER_FN = SECURITY_STATUS (*)(void* buffer);
using ENCRYPT_MESSAGE_FN = SECURITY_STATUS (*)(PCtxtHandle context, ULONG qop, PSecBufferDesc message,
                                               ULONG sequenceNo);
using DECRYPT_MESSAGE_FN = SECURITY_STATUS (*)(PCtxtHandle context, PSecBufferDesc message, ULONG sequenceNo,
                                               ULONG* qop);

// The function table in the system's order; the entries this package does not offer are null.
struct SecurityFunctionTableW {
    ULONG dwVersion;
    void* EnumerateSecurityPackagesW;
    void* QueryCredentialsAttributesW;
    ACQUIRE_CREDENTIALS_HANDLE_FN_W AcquireCredentialsHandleW;
    FREE_CREDENTIALS_HANDLE_FN FreeCredentialsHandle;
    void* Reserved2;
    INITIALIZE_SECURITY_CONTEXT_FN_W InitializeSecurityContextW;
    void* AcceptSecurityContext;
    void* CompleteAuthToken;
    DELETE_SECURITY_CONTEXT_FN DeleteSecurityContext;
    APPLY_CONTROL_TOKEN_FN ApplyControlToken;
    QUERY_CONTEXT_ATTRIBUTES_FN_W QueryContextAttributesW;
    void* ImpersonateSecurityContext;
    void* RevertSecurityContext;
    void* MakeSignature;
    void* VerifySignature;
    FREE_CONTEXT_BUFFER_FN FreeContextBuffer;
    void* QuerySecurityPackageInfoW;
    void* Reserved3;
    void* Reserved4;
    void* ExportSecurityContext;
    void* ImportSecurityContextW;
    void* AddCredentialsW;
    void* Reserved8;
    void* QuerySecurityContextToken;
    ENCRYPT_MESSAGE_FN EncryptMessage;
    DECRYPT_MESSAGE_FN DecryptMessage;
};
using PSecurityFunctionTableW = SecurityFunctionTableW*;
using INIT_SECURITY_INTERFACE_W = PSecurityFunctionTableW (*)();

// The entry point of "Secur32.dll" (platform/linux/BuiltInModules.h); callers look it up by name.
PSecurityFunctionTableW InitSecurityInterfaceW();
