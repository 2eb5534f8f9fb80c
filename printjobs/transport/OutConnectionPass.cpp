/*
 * Takes one out-connection through the timed steps of a pool pass: a due reconnect or an overdue
 * registration first, then the keep-alive of an idle connection. The steps share state kept in the
 * connection and its protocol object, above all the last activity time, which doubles as the time
 * of the last probe. All the comparisons are strict, so a limit has to be exceeded, not just
 * reached.
 */
#include "printjobs/transport/OutConnectionPass.h"

#include <ctime>

#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"
#include "printjobs/transport/CommunicationSocketAsync.h"
#include "printjobs/core/ConnectionContext.h"
#include "printjobs/protocol/Proto.h"

namespace {

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

DWORD ConfiguredKeepAlive(CConnectionContext& context)
{
    const CFullConfiguration* config = context.Config();
    return config != nullptr ? config->m_ConnInfo.m_Info.m_nConnKeepAlive : 0;
}

}  // namespace

void COutConnectionPass::Run(CommunicationSocketAsync& connection, std::int64_t now, DWORD answerPeriod)
{
    Run(connection, now, answerPeriod, ConfiguredKeepAlive(connection.GetContext()));
}

void COutConnectionPass::Run(CommunicationSocketAsync& connection, std::int64_t now, DWORD answerPeriod, DWORD keepAlive)
{
    if (!connection.IsOutConnect()) return;
    // Widened to signed 64 bits so that the time arithmetic below is not done in unsigned 32-bit
    // values.
    const std::int64_t period = answerPeriod;
    // With a failure at second 100 and a wait of 30, the reconnect starts at 131. While it is not
    // yet due, the registration time-out is checked instead.
    if (connection.GetReconnectPending() &&
        connection.GetLastFailureTime() + static_cast<std::int64_t>(connection.GetSettings().m_nConnWait) < now) {
        connection.ReConnect();
    } else if (connection.GetWaitingForAck0() && connection.GetConnectTime() + period < now) {
        // The service did not answer the registration in time.
        QV_TRACE(2, "CRecSocket::TrashAndReconnect", "no answer to the registration, closing (DataS 0x%x)",
                 connection.GetDataS());
        connection.SetWaitingForAck0(FALSE);
        connection.AsyncClose();
    }

    // Fetched after the steps above, and the out-connect flag is asked again, since a reconnect or
    // close may have changed both.
    CProto* proto = connection.GetProto();
    if (!connection.IsOutConnect() || proto == nullptr || proto->GetState() != CProto::WAITFIRSTHEADER || keepAlive == 0) {
        return;
    }
    const std::int64_t probed = static_cast<std::int64_t>(proto->GetLastActivityTime());
    const std::int64_t current = Now();
    // With a keep-alive of 60 and an answer period of 30, nothing happens up to 30 seconds after
    // the last activity. From 31 on, a missing answer closes the connection; with the answer in,
    // the next probe goes out from 61.
    if (probed >= current - period) return;
    if (!connection.GetKeepAliveAnswered()) {
        QV_TRACE(1, "CRecSocket::TrashAndReconnect", "GATEWAY_AYT_ACK not received (DataS 0x%x)", connection.GetDataS());
        // Marked before the close, so a later pass brings the connection back after the configured
        // wait.
        connection.SetReconnectPending(TRUE);
        if (CMainWindowServices* window = GetMainWindowServices()) window->SetStatus(0, u"AYT_NOT_REC");
        connection.AsyncClose();
    } else if (probed < current - static_cast<std::int64_t>(keepAlive)) {
        // The probe counts as activity, so the answer period is measured from the moment it is
        // sent.
        proto->SetLastActivityTime(static_cast<std::time_t>(current));
        QV_TRACE(8, "CRecSocket::TrashAndReconnect", "SendAck(GATEWAY_AYT); // send KeepAlive (DataS 0x%x)",
                 connection.GetDataS());
        QV_SEND_ACK(proto, GATEWAY_AYT);
        connection.SetKeepAliveAnswered(FALSE);
    }
}
