// Who is at the other end of a TCP connection within this computer, for services that let only this
// computer's administrators in over loopback. An administrator is root or a member of the group
// lpadmin, the print administrators' group; without that group only root is one.
#pragma once

#include <string>

#include "platform/Winsock.h"

namespace platform::sockets {

// The user id that owns the socket at the other end of a connection whose two ends are on this
// computer: `local` and `peer` are this end's address and the other end's, as getsockname and
// getpeername give them (IPv4 or IPv6, IPv4-mapped included). The kernel's socket diagnostics name
// the socket whose own address is `peer` and whose remote address is `local`. False, with `why`
// saying what failed, when the kernel cannot be asked, knows no such socket, or the socket no longer
// belongs to an open file (closed or lingering: the kernel then reports no owner).
bool FindPeerOwner(const SOCKADDR* local, int localLength, const SOCKADDR* peer, int peerLength, DWORD& uid,
                   std::string& why);

// Whether the account is an administrator of this computer. False, with `why`, when it is not or when
// its account or groups cannot be looked up.
bool IsAdministrator(DWORD uid, std::string& why);

// FindPeerOwner, then IsAdministrator of the owner.
bool IsPeerAdministrator(const SOCKADDR* local, int localLength, const SOCKADDR* peer, int peerLength,
                         std::string& why);

// Test hook: the group whose members are administrators ("lpadmin"; empty: back to it).
void SetAdministratorGroup(const std::string& group);

}  // namespace platform::sockets
