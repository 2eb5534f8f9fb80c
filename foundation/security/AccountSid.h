// CAccountSid: the SID of an account, held inline, with the domain and account names a reverse
// lookup gives for it. The service account dialog and the installer use it to turn a typed or picked
// account into a SID, to show it as "domain\account", and to recognise the three built-in service
// accounts, which need no password. Failures are thrown as _com_error.
#pragma once

#include <string>
#include <vector>

#include "platform/ComError.h"
#include "platform/Security.h"

class CAccountSid {
public:
    // No SID yet.
    CAccountSid();
    // From an account name ("name", "domain\\name", ".\\name", or one of the aliases "localsystem",
    // "local service", "network service"), or, for null, the user of the calling thread's token.
    explicit CAccountSid(LPCWSTR accountName);
    ~CAccountSid();
    CAccountSid(const CAccountSid&) = default;
    CAccountSid& operator=(const CAccountSid&) = default;

    void SetAccountName(LPCWSTR accountName);
    void SetCurrentUser();
    // A binary SID of `length` bytes (as read from a directory object). A SID longer than the 68
    // bytes a SID can have: the system's buffer-too-small error; one that is cut short: ERROR_INVALID_SID.
    void SetSid(const void* sid, DWORD length);
    // The text form ("S-1-5-...") or a two-letter alias of the system's.
    void SetSidText(LPCWSTR text);

    // A well-known SID: one of the built-in ones, or, for the account-domain types (administrator,
    // guest, krbtgt, the domain groups, RAS servers), its RID in this computer's account domain. A
    // type the table does not hold: E_INVALIDARG.
    void SetWellKnown(WELL_KNOWN_SID_TYPE type);
    // Whether the SID is that well-known one; false for an invalid SID or an unknown type.
    bool IsWellKnown(WELL_KNOWN_SID_TYPE type) const;
    // The two-letter text alias of a well-known type, null for one without.
    static LPCWSTR WellKnownAlias(WELL_KNOWN_SID_TYPE type);

    // Null when the names could not be looked up.
    LPCWSTR GetAccountName();
    LPCWSTR GetDomain();
    // Fills the names once; called by the two getters.
    void LookupNames();
    // S-1-5-18, S-1-5-19 or S-1-5-20; never throws.
    bool IsServiceAccount() const;

    // "S-1-5-..." (the authority in hex when its top two bytes are used), built on first request.
    LPCWSTR GetSidText();
    bool IsValid() const;
    // The SID's length in bytes; ERROR_INVALID_SID for an invalid one.
    DWORD GetLength() const;
    PSID GetSid() { return sid; }
    // Byte for byte; invalid SIDs are equal to nothing.
    bool operator==(const CAccountSid& other) const;
    bool operator!=(const CAccountSid& other) const { return !(*this == other); }

private:
    void NewSid();
    static bool WellKnownSid(WELL_KNOWN_SID_TYPE type, std::vector<BYTE>& out);

    BYTE sid[SECURITY_MAX_SID_SIZE];
    std::u16string sidText;
    LONG use;
    std::u16string accountName;
    std::u16string domainName;
};
