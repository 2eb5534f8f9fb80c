// The step that the periodic pass over a listener's connections (timer 1 and idle time) takes for a
// connection a print server opened to a listener: one that has said nothing for ConnKeepAlive seconds
// while an exchange is under way (a command header, a job header, a packet, a file or an HTTP request
// cut short, or a command answered and never followed by the server's close), or that has finished
// but holds answers its peer does not read, is closed. The close is the peer's close as the protocol
// knows it: a job under way is taken back, as when the server cuts the connection.
//
// Spared: a connection that waits for its first command (servers keep such ones ready), one whose
// server message waits for the user, one whose answer the service is still working out (a property
// request), and the connections to the connection service, which have their own keep-alive.
// ConnKeepAlive 0 closes nothing.
#pragma once

#include <cstdint>

#include "platform/WinTypes.h"

class CommunicationSocketAsync;

class CAcceptedConnectionPass {
public:
    // `now`: the pass's time (seconds since 1970). TRUE when the connection was closed; it has
    // finished then and the pass may free it. Runs on the thread that owns the connection.
    static BOOL Run(CommunicationSocketAsync& connection, std::int64_t now, DWORD keepAlive);
};
