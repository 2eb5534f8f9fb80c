// What the token calls and the administrator check need of the account table: the SID of a token's
// user, and reading passwd and group entries.
#pragma once

#include <cerrno>
#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace platform::accounts {

// getpwnam_r and its kin with a buffer that grows until the entry fits; false when there is no such
// entry or it cannot be read.
template <typename Entry, typename Call>
bool ReadEntry(Entry& entry, std::vector<char>& buffer, Call call)
{
    buffer.resize(1024);
    for (;;) {
        Entry* found = nullptr;
        const int rc = call(&entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return rc == 0 && found != nullptr;
    }
}

// The SID of a user of this computer, by name or, for a process whose uid has no name, by the uid's
// digits; false when there is no such user.
bool UserSid(const std::u16string& user, std::vector<BYTE>& sid);

// GetTokenInformation(TokenUser) for a token whose user is `user`, with the two-call size query.
BOOL WriteTokenUser(const std::u16string& user, LPVOID information, DWORD length, DWORD* returnLength);

}  // namespace platform::accounts
