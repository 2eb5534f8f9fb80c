// The commands of a complete command header, and the HTTP probe that may come instead of one.
#include <cstring>

#include "foundation/services/AppServices.h"
#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"
#include "printers/PrinterList.h"
#include "printjobs/transport/CommunicationSocketAsync.h"
#include "printjobs/protocol/Proto.h"

// Each case answers the command in m_Hdr and sets m_nState, which picks the handler for the bytes
// that follow; some cases leave both to the CMD_ method they call. When CheckVersionNeeded returns
// FALSE the case does nothing more, so an answer to that peer has to come from the check itself.
// Sending an acknowledgement can itself set CMDERR, which is why several cases test m_nState
// before moving on: assigning the next state blindly would revive a protocol that has ended.
void CProto::HandleCommand()
{
    switch (m_Hdr.Command) {
    case CMD_SEND_DRUCKDATA:
        // The receive file must exist before the acceptance goes out, because GETFILE takes the
        // bytes that follow as the file's data.
        if (m_Job.CreateReceiveFile(m_nNumber)) {
            m_Job.ResetFileCount();
            QV_TRACE(8, "CProto::WaitHeader", "WaitHeader: Command:CMD_SEND_DRUCKDATA  accepted (Proto 0x%x)", m_nNumber);
            QV_SEND_ACK(this, QV_ACK_OK);
            m_nState = GETFILE;
        } else {
            QV_TRACE(8, "CProto::WaitHeader", "WaitHeader: Command:CMD_SEND_DRUCKDATA rejected (Proto 0x%x)", m_nNumber);
            QV_SEND_ACK(this, QV_ACK_REJECT);
            m_nState = CMDERR;
        }
        break;

    case CMD_GET_PRINTER_ID_LIST:
    case CMD_GET_PRINTER_ID_LISTW:
        if (!CheckVersionNeeded(QV_PROTOCOL_VERSION_2)) break;
        QV_SEND_ACK(this, QV_ACK_OK);
        CMD_GetPrinterIDList(m_Hdr.Command == CMD_GET_PRINTER_ID_LISTW ? TRUE : FALSE);
        // CMDERR set while the acknowledgement or the list was being sent has to survive, so
        // GOTDATA is set only without it.
        if (m_nState != CMDERR) m_nState = GOTDATA;
        break;

    case CMD_SEND_MESSAGE:
        if (!CheckVersionNeeded(QV_PROTOCOL_VERSION_2)) break;
        // The header's Length announces the size of the text and its Parameter the kind of
        // message; StartMessage judges both before anything is acknowledged, so the text of a
        // refused message is not collected.
        if (StartMessage(m_Hdr.Length, m_Hdr.Parameter)) {
            QV_TRACE(8, "CProto::WaitHeader", "WaitHeader: Command:CMD_SEND_MESSAGE accepted (Proto 0x%x)", m_nNumber);
            QV_SEND_ACK(this, QV_ACK_OK);
            if (m_nState == CMDERR) break;
            // Set before ShowMessage runs, so that a state set in there is not overwritten here.
            m_nState = GETDATA;
            // An empty text is complete at once; the peer sends nothing that would complete it later.
            if (m_Hdr.Length == 0) ShowMessage();
        } else {
            QV_TRACE(8, "CProto::WaitHeader", "WaitHeader: Command:CMD_SEND_MESSAGE rejected (Proto 0x%x)", m_nNumber);
            QV_SEND_ACK(this, QV_ACK_REJECT);
            m_nState = CMDERR;
        }
        break;

    // These commands are recognised but refused whatever their fields say; unlike unknown ones
    // they pass the version check first.
    case CMD_SEND_FONT:
    case CMD_QUERY_FONT:
    case CMD_QUERY_SPL_MEM:
        if (!CheckVersionNeeded(QV_PROTOCOL_VERSION_2)) break;
        QV_SEND_ACK(this, QV_ACK_REJECT);
        m_nState = CMDERR;
        break;

    case CMD_SEND_PRINT_DATA_COMPR:
        if (!CheckVersionNeeded(QV_PROTOCOL_VERSION_2)) break;
        QV_SEND_ACK(this, QV_ACK_OK);
        if (m_nState == CMDERR) break;
        // A new job starts its packets from the beginning, whereas the continuation of a job
        // further down restarts only the packet header.
        m_Job.ResetPackets();
        m_nState = WAITPACKETHEADER;
        break;

    case CMD_QUERY_PK_SIZE:
    case CMD_QUERY_BAND_WIDTH:
    case CMD_GET_BILLING_ID:
        if (!CheckVersionNeeded(QV_PROTOCOL_VERSION_2)) break;
        CMD_SendConfigValue(m_Hdr.Command);
        break;

    case CMD_SEND_PRINT_DATA_COMPREX:
        if (!CheckVersionNeeded(QV_PROTOCOL_VERSION_2)) break;
        QV_SEND_ACK(this, QV_ACK_OK);
        if (m_nState == CMDERR) break;
        m_Job.BeginJobHeader();
        m_nState = WAITJOBHEADER;
        break;

    case CMD_START_ENCRYPTION:
        if (!CheckVersionNeeded(QV_PROTOCOL_VERSION_2)) break;
        CMD_StartEncryption();
        break;

    case CMD_GET_PRINTER_PROPS:
        if (!CheckVersionNeeded(QV_PROTOCOL_VERSION_2)) break;
        CMD_SendPrinterProps(m_Hdr.PrinterId);
        break;

    case CMD_SEND_PRINT_DATA_COMPRECONN:
        if (!CheckVersionNeeded(QV_PROTOCOL_VERSION_2)) break;
        QV_SEND_ACK(this, QV_ACK_OK);
        if (m_nState == CMDERR) break;
        // The data phase of the connection's first command follows.
        if (m_nStoredCommand == CMD_SEND_DRUCKDATA) {
            // No receive file is created here, unlike for a first CMD_SEND_DRUCKDATA: the data
            // continues the job that is already under way.
            m_nState = GETFILE;
        } else if (m_nStoredCommand == CMD_SEND_PRINT_DATA_COMPR) {
            m_Job.RestartPacketHeader();
            m_nState = WAITPACKETHEADER;
        } else if (m_nStoredCommand == CMD_SEND_PRINT_DATA_COMPREX) {
            m_Job.BeginJobHeader();
            m_nState = WAITJOBHEADER;
        }
        break;

    case CMD_GET_CONF_CHANGES_NOTIFY:
        if (!CheckVersionNeeded(QV_PROTOCOL_VERSION_2)) break;
        CMD_GetConfChangesNotification();
        break;

    case CMD_GET_PRINTER_STATUS:
        if (!CheckVersionNeeded(QV_PROTOCOL_VERSION_2)) break;
        CMD_SendPrinterStatus(m_Hdr.PrinterId);
        break;

    case CMD_GET_CONV:
    case CMD_PUT_CONV:
    case CMD_REREADPRINTERCONF:
        if (!CheckVersionNeeded(QV_PROTOCOL_VERSION_2)) break;
        CMD_RemoteConfiguration(m_Hdr.Command);
        break;

    default:
        QV_SEND_ACK(this, QV_ACK_REJECT);
        QV_TRACE(1, "CProto::WaitHeader", "Unknown Command(%d) (Proto 0x%x)", m_Hdr.Command, m_nNumber);
        m_nState = CMDERR;
        break;
    }
}

// Answers with the acknowledgement followed by four bytes of value. Call it only with the three
// commands of its case in HandleCommand, since any command other than the first two gets the
// billing ID.
void CProto::CMD_SendConfigValue(DWORD command)
{
    DWORD value = 0;
    {
        // The value is taken from one copy of the settings before anything is sent, so the bytes
        // sent and the traced number agree.
        const CConnectionSettings settings = m_Context.Settings();
        value = command == CMD_QUERY_PK_SIZE      ? settings.PacketSize
                : command == CMD_QUERY_BAND_WIDTH ? settings.Bandwidth
                                                  : settings.BillingID;
    }
    QV_SEND_ACK(this, QV_ACK_OK);
    BYTE bytes[4];
    PutLe32(bytes, value);
    SendToPeer(bytes, sizeof bytes);
    if (command == CMD_QUERY_PK_SIZE) {
        QV_TRACE(8, "CProto::WaitHeader", "WaitHeader: Command:CMD_QUERY_PK_SIZE accepted: %u PacketSize (Proto 0x%x)",
                 value, m_nNumber);
    } else if (command == CMD_QUERY_BAND_WIDTH) {
        QV_TRACE(8, "CProto::WaitHeader", "WaitHeader: Command:CMD_QUERY_BAND_WIDTH accepted: %u Bandwidth (Proto 0x%x)",
                 value, m_nNumber);
    } else {
        QV_TRACE(8, "CProto::WaitHeader", "WaitHeader: Command:CMD_GET_BILLING_ID accepted: %u BillingID (Proto 0x%x)",
                 value, m_nNumber);
    }
    if (m_nState != CMDERR) m_nState = GOTDATA;
}

// Unlike CMD_SendConfigValue this does not move to GOTDATA; the state stays as it was unless
// sending changes it.
void CProto::CMD_GetConfChangesNotification()
{
    QV_SEND_ACK(this, QV_ACK_OK);
    QV_TRACE(8, "CProto::CMD_GetConfChangesNotification",
             "CMD_GetConfChangesNotification -> Reading printer revision... (Proto 0x%x)", m_nNumber);
    DWORD revision = 0;
    // Without a printer list the revision goes out as 0: the command is already accepted, so the
    // peer still has to get its four bytes.
    if (CPrinterList* printers = m_Context.Printers()) revision = printers->GetRevision();
    QV_TRACE(8, "CProto::CMD_GetConfChangesNotification",
             "CMD_GetConfChangesNotification -> Sending printer revision '%d' ... (Proto 0x%x)", revision, m_nNumber);
    BYTE bytes[4];
    PutLe32(bytes, revision);
    SendToPeer(bytes, sizeof bytes);
}

// A refusal leaves m_nState untouched, so the connection is not ended by it. The acceptance goes
// out before the first handshake step, while the TLS context is not yet ready, and therefore in
// plain text.
void CProto::CMD_StartEncryption()
{
    // Without a usable certificate the peer goes on in plain text or gives up.
    if (!m_pSSL->IsSupportedOnOS()) {
        QV_SEND_ACK(this, QV_ACK_REJECT);
        return;
    }
    // Set ahead of the acknowledgement so that a failed send can replace it with CMDERR, which the
    // check below then sees.
    m_nState = TLSHANDSHAKE;
    QV_SEND_ACK(this, QV_ACK_OK);
    if (m_nState == CMDERR) return;
    // The first step runs without received bytes; later ones get what the peer sends.
    SSLHandshake(nullptr, 0);
}

// Gives an empty string when there is no owner or the transport cannot tell the address; the port
// is dropped.
CString CProto::GetPeerName()
{
    CString address;
    UINT port = 0;
    if (m_pOwner == nullptr || !m_pOwner->GetPeerName(address, port)) address.Empty();
    return address;
}

// Collects the request over as many pieces as it takes and answers once the blank line is in.
// Every path returns `length`, so no byte of a piece is left for another handler.
std::size_t CProto::AnswerHttpRequest(const BYTE* data, std::size_t length)
{
    // Checked before appending, so the collected request never grows past the bound; a piece that
    // would exceed it is dropped whole and ends the protocol.
    if (m_HttpRequest.size() + length > QV_MAX_HTTP_REQUEST) {
        QV_TRACE(1, "CProto::AnswerHttpRequest", "HTTP request exceeds %u bytes (Proto 0x%x)",
                 static_cast<DWORD>(QV_MAX_HTTP_REQUEST), m_nNumber);
        m_HttpRequest.clear();
        m_nState = CMDERR;
        return length;
    }
    // The blank line may straddle two pieces, so the search starts a little before the new bytes.
    const std::size_t from = m_HttpRequest.size() >= 3 ? m_HttpRequest.size() - 3 : 0;
    m_HttpRequest.append(reinterpret_cast<const char*>(data), length);
    // Up to three of the four bytes may already be there: with 10 bytes kept that end in "\r\n\r",
    // the search starts at 7 and finds the match when the next piece begins with "\n".
    if (m_HttpRequest.find("\r\n\r\n", from) == std::string::npos) return length;
    if (m_nMode != MODE_PEER || m_pOwner == nullptr) return length;

    const std::string_view header = HttpProbeAnswerHeader();
    const std::string_view body = HttpProbeAnswerBody();
    std::string answer;
    answer.reserve(header.size() + body.size());
    answer.append(header);
    answer.append(body);
    // Header and body leave as one buffer in a single send, which has to come before the
    // disconnect.
    SendToPeer(answer.data(), static_cast<DWORD>(answer.size()));
    m_pOwner->Disconnect();
    m_Job.ResetFileCount();
    if (m_nState != CMDERR) m_nState = GOTDATA;
    return length;
}
