/*
 * Answers the LSA policy calls for the local computer only, and reports that no domain controller
 * is found. LsaOpenPolicy puts a kernel object without state behind the handle, and the later
 * calls accept a handle only while it resolves to that kind of object. No right is stored, so
 * LsaAddAccountRights judges just its arguments and the account.
 */
#include "platform/LsaPolicy.h"

#include <memory>
#include <string>

#include "platform/Error.h"
#include "platform/ServiceControl.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "platform/Sync.h"
#include "platform/linux/KernelObject.h"

namespace {

class PolicyObject final : public platform::KernelObject {
public:
    // Never signalled, so trying to acquire a policy handle in a wait does not succeed.
    bool TryAcquire(bool& abandoned) override
    {
        abandoned = false;
        return false;
    }
};

bool IsPolicy(LSA_HANDLE handle) { return handle != nullptr && platform::LookupObjectAs<PolicyObject>(handle) != nullptr; }

std::u16string TextOf(const LSA_UNICODE_STRING* text)
{
    // Length counts bytes, and the buffer need not end in a null: a Length of 10 gives 5
    // characters.
    if (text == nullptr || text->Buffer == nullptr) return {};
    return std::u16string(text->Buffer, text->Length / sizeof(char16_t));
}

}  // namespace

NTSTATUS LsaOpenPolicy(PLSA_UNICODE_STRING systemName, PLSA_OBJECT_ATTRIBUTES attributes, DWORD access,
                       PLSA_HANDLE policy)
{
    static_cast<void>(attributes);
    static_cast<void>(access);
    if (policy == nullptr) return STATUS_INVALID_PARAMETER;
    *policy = nullptr;
    const std::u16string system = TextOf(systemName);
    if (!system.empty()) {
        char16_t name[32] = {};
        DWORD size = 32;
        std::u16string_view wanted(system);
        // The name may come as \\HOST or HOST; the leading backslashes are cut before the
        // comparison, which ignores case.
        if (wanted.rfind(u"\\\\", 0) == 0) wanted.remove_prefix(2);
        if (!GetComputerNameW(name, &size) || platform::CompareNoCase(wanted, name) != 0) return STATUS_NO_SUCH_DOMAIN;
    }
    *policy = platform::InsertObject(std::make_shared<PolicyObject>());
    return *policy != nullptr ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

NTSTATUS LsaAddAccountRights(LSA_HANDLE policy, PSID account, PLSA_UNICODE_STRING rights, ULONG count)
{
    if (!IsPolicy(policy)) return STATUS_INVALID_HANDLE;
    if (account == nullptr || !IsValidSid(account) || rights == nullptr || count == 0) return STATUS_INVALID_PARAMETER;
    char16_t name[256] = {};
    DWORD nameSize = 256;
    char16_t domain[256] = {};
    DWORD domainSize = 256;
    SID_NAME_USE use{};
    // A right is held by nothing here; what can be said is whether the account is one of this computer.
    if (!LookupAccountSidW(nullptr, account, name, &nameSize, domain, &domainSize, &use)) return STATUS_OBJECT_NAME_NOT_FOUND;
    // A SID that resolves to another kind, such as an ordinary group, is answered like an unknown
    // account.
    return use == SidTypeUser || use == SidTypeWellKnownGroup ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS LsaClose(LSA_HANDLE policy)
{
    // The type check keeps this call from closing a handle of another kind.
    if (!IsPolicy(policy)) return STATUS_INVALID_HANDLE;
    CloseHandle(policy);
    return STATUS_SUCCESS;
}

DWORD NetGetDCName(LPCWSTR serverName, LPCWSTR domainName, LPBYTE* buffer)
{
    static_cast<void>(serverName);
    static_cast<void>(domainName);
    if (buffer != nullptr) *buffer = nullptr;
    return NERR_DCNotFound;
}

DWORD NetApiBufferFree(LPVOID buffer)
{
    static_cast<void>(buffer);
    return NERR_Success;
}
