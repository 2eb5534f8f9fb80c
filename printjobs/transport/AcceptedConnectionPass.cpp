#include "printjobs/transport/AcceptedConnectionPass.h"

#include "foundation/log/DebugLog.h"
#include "platform/Winsock.h"
#include "printjobs/transport/CommunicationSocketAsync.h"
#include "printjobs/protocol/Proto.h"

BOOL CAcceptedConnectionPass::Run(CommunicationSocketAsync& connection, std::int64_t now, DWORD keepAlive)
{
    if (keepAlive == 0 || connection.IsPoolConnection()) return FALSE;
    CProto* proto = connection.GetProto();
    if (proto == nullptr || proto->IsWaitingForUser() || proto->IsAnswerPending()) return FALSE;
    const BOOL finished = proto->IsFinished();
    // A finished connection goes with the pass anyway once its answers are out.
    if (finished ? !connection.HasPendingOutput() : proto->IsIdle()) return FALSE;
    const std::int64_t silent = now - connection.GetLastActivityTime();
    if (silent < static_cast<std::int64_t>(keepAlive)) return FALSE;
    QV_TRACE(2, "CRecSocket::TrashAndReconnect", "no traffic for %lld seconds in state %s, closing (DataS 0x%x)",
             static_cast<long long>(silent), proto->GetStateName(), connection.GetDataS());
    if (!finished) connection.HandleOnClose(WSAETIMEDOUT);
    // Also what it could not send: its peer has not read for as long.
    connection.Close();
    return TRUE;
}
