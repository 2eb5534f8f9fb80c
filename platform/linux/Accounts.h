// What the token calls need of the account table: the SID of a token's user.
#pragma once

#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace platform::accounts {

// The SID of a user of this computer, by name or, for a process whose uid has no name, by the uid's
// digits; false when there is no such user.
bool UserSid(const std::u16string& user, std::vector<BYTE>& sid);

// GetTokenInformation(TokenUser) for a token whose user is `user`, with the two-call size query.
BOOL WriteTokenUser(const std::u16string& user, LPVOID information, DWORD length, DWORD* returnLength);

}  // namespace platform::accounts
