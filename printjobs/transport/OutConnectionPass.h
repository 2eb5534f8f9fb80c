// The steps that the periodic pass over a listener's connections (timer 1 and idle time) takes for an
// active out-connection to the connection service:
//   - a reconnect that is due, ConnWait seconds after the last failure;
//   - the time-out of the registration: a service that has not answered it with ACK0 within the
//     answer period is closed on;
//   - the keep-alive of an idle connection (its protocol waits for the first command header): the
//     probe GATEWAY_AYT (251) ConnKeepAlive seconds after the protocol began or after the last probe,
//     and, when its answer GATEWAY_AYT_ACK (250) has not come within the answer period, the close
//     with the state "AYT_NOT_REC". The transport takes the answers out of the received bytes.
// The answer period is max(1, ConnKeepAlive / 2) seconds; ConnKeepAlive 0 sends no probes.
#pragma once

#include <cstdint>

#include "platform/WinTypes.h"

class CommunicationSocketAsync;

class COutConnectionPass {
public:
    // `now` is the pass's time (seconds since 1970); ConnKeepAlive is read from the running
    // configuration of the connection's context (0 without one). Runs on the thread that owns the connection.
    static void Run(CommunicationSocketAsync& connection, std::int64_t now, DWORD answerPeriod);
    // The same with the keep-alive interval given.
    static void Run(CommunicationSocketAsync& connection, std::int64_t now, DWORD answerPeriod, DWORD keepAlive);
};
