#include "printjobs/protocol/Proto.h"

#include <algorithm>
#include <cstring>

#include "foundation/services/AppServices.h"
#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"
#include "platform/EventLog.h"
#include "platform/System.h"
#include "printjobs/transport/CommunicationSocketAsync.h"
#include "printjobs/core/ConnectionContext.h"

std::atomic<DWORD> CProto::s_nCounter{0};

namespace {

// Strings of the connection service's refusal.
constexpr UINT IDS_CONNSVC_REJECTED = 57682;
constexpr UINT IDS_CONNSVC_UNKNOWN_ANSWER = 57689;

CString LoadStringOr(UINT id, const char16_t* fallback)
{
    CString text;
    if (!text.LoadString(id)) text = fallback;
    return text;
}

// The TLS context of a connection, from the running configuration's certificate settings.
std::unique_ptr<CDUDizaSSL> MakeTlsContext(CConnectionContext& context)
{
    CString certName;
    DWORD certStore = 0;
    {
        CSingleLock lock(&context.ConfigLock(), TRUE);
        if (const CFullConfiguration* config = context.Config()) {
            certName = config->m_strCertName;
            certStore = config->m_nCertStore;
        }
    }
    return std::make_unique<CDUDizaSSL>(certName, certStore);
}

}  // namespace

CProto::CProto(int mode, CommunicationSocketAsync* owner, CConnectionContext& context)
    : m_nNumber(++s_nCounter), m_Context(context), m_Job(context)
{
    if (mode == MODE_PEER) {
        m_nMode = MODE_PEER;
        m_pOwner = owner;
    } else if (mode == MODE_VIRTUAL_DRIVER) {
        m_nMode = MODE_VIRTUAL_DRIVER;
        QV_TRACE(4, "CProto::CProto", "Initialized by virtual driver (Proto 0x%x)", m_nNumber);
    } else {
        m_nMode = MODE_NONE;
    }
    m_pSSL = MakeTlsContext(m_Context);
    QV_TRACE(8, "CProto::CProto", "Created (Proto 0x%x)", m_nNumber);
}

CProto::~CProto()
{
    QV_TRACE(8, "CProto::~CProto", "Destructor called (Proto 0x%x)", m_nNumber);
    ForgetMessageBox();
    m_Property.Forget();
    if (m_pWrite) {
        // The packet's write uses the job's output and buffer until it ends; what it wrote is then
        // taken back with the rest.
        CPacketWrite::Forget(m_nWriteNumber);
        m_pWrite->Wait();
        m_pWrite.reset();
    }
    m_Job.EndOutput(m_nNumber);
}

const char* CProto::GetStateName(int state)
{
    switch (state) {
    case CREATED: return "CREATED";
    case WAITFIRSTHEADER: return "WAITFIRSTHEADER";
    case WAITFORHEADER: return "WAITFORHEADER";
    case WAITFORHTTPREQ: return "WAITFORHTTPREQ";
    case CMDERR: return "CMDERR";
    case GETFILE: return "GETFILE";
    case GOTFILE: return "GOTFILE";
    case WAITJOBHEADER: return "WAITJOBHEADER";
    case WAITPACKETHEADER: return "WAITPACKETHEADER";
    case GETDATA: return "GETDATA";
    case GOTDATA: return "GOTDATA";
    default: return "UNKNOWN";
    }
}

int CProto::InitPeerConn()
{
    m_nState = WAITFIRSTHEADER;
    m_tLastActivity = std::time(nullptr);
    DWORD startByte = 0;
    {
        CSingleLock lock(&m_Context.ConfigLock(), TRUE);
        if (CFullConfiguration* config = m_Context.Config()) startByte = config->GetConnectAckFlags();
    }
    QV_SEND_ACK(this, static_cast<BYTE>(startByte));
    QV_TRACE(8, "CProto::InitPeerConn", "InitPeerConn: Ack0 replied (Proto 0x%x)", m_nNumber);
    return 0;
}

void CProto::GetReceivedData(int length, const BYTE* piece)
{
    if (!m_bFirstPiece) {
        m_dwFirstPieceTick = GetTickCount();
        m_bFirstPiece = TRUE;
    }
    std::string bytes;
    if (length < 0 || (length > 0 && piece == nullptr)) length = 0;
    const int stateBefore = m_nState;
    BOOL have = GetBufferData(piece, static_cast<std::size_t>(length), bytes, FALSE);
    for (;;) {
        if (have) DispatchGathered(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size());
        if (m_nState == CMDERR && (have || stateBefore != CMDERR)) {
            // A peer that goes on sending after the end hears that the protocol is over.
            if (m_bFinished) QV_SEND_ACK(this, QV_ACK_ERROR);
            OnConnClose();
            return;
        }
        // With TLS a piece may hold several records, and the handshake's last piece records already.
        if (!have || !m_pSSL->IsReady()) return;
        const std::string next = std::move(m_TlsLeftover);
        m_TlsLeftover.clear();
        have = GetBufferData(reinterpret_cast<const BYTE*>(next.data()), next.size(), bytes, FALSE);
    }
}

BOOL CProto::GetBufferData(const BYTE* data, std::size_t length, std::string& out, BOOL encrypt)
{
    out.clear();
    if (!m_pSSL->IsReady()) {
        // Nothing comes of nothing.
        if (length == 0) return FALSE;
        out.assign(reinterpret_cast<const char*>(data), length);
        return TRUE;
    }
    if (encrypt) {
        QV_TRACE(8, "CProto::GetBufferData", "encrypting buffer... (Proto 0x%x)", m_nNumber);
        // An answer above one record's size goes out as several records.
        if (m_pSSL->EncryptMessage(data, length, out) == 0) return TRUE;
        // The peer cannot be told anything that would make sense without this answer.
        QV_TRACE(1, "CProto::GetBufferData", "encrypting failed (Proto 0x%x)", m_nNumber);
        m_nState = CMDERR;
        return FALSE;
    }
    QV_TRACE(8, "CProto::GetBufferData", "decrypting buffer... (Proto 0x%x)", m_nNumber);
    static const BYTE none = 0;
    const int result = m_pSSL->DecryptBuffer(data != nullptr ? data : &none, static_cast<DWORD>(length), out);
    if (result == 0) return TRUE;
    if (result < 0) {
        // A stream that cannot be decrypted never can again; keeping its bytes would only pile them up.
        QV_TRACE(1, "CProto::GetBufferData", "decrypting failed (Proto 0x%x)", m_nNumber);
        m_nState = CMDERR;
    }
    return FALSE;
}

std::size_t CProto::SSLHandshake(const BYTE* data, std::size_t length)
{
    std::string bytes;
    if (data != nullptr) bytes.assign(reinterpret_cast<const char*>(data), length);
    CMemFile output;
    if (!m_pSSL->HandshakeStep(bytes, output)) {
        QV_TRACE(1, "CProto::SSLHandshake", "SSLHandshake: error occured (Proto 0x%x)", m_nNumber);
        m_nState = CMDERR;
        return length;
    }
    // Handshake messages are records of their own: they go out as the package made them.
    const std::size_t size = static_cast<std::size_t>(output.GetLength());
    if (size > 0) {
        std::string token(size, '\0');
        output.SeekToBegin();
        output.Read(token.data(), static_cast<UINT>(size));
        if (SendRaw(token.data(), size) != 0) return length;
    }
    if (m_pSSL->IsReady()) {
        // The next header arrives encrypted.
        m_nState = WAITHEADER_TLS;
        m_Hdr.Count = 0;
        m_TlsLeftover = std::move(bytes);
    }
    return length;
}

void CProto::DispatchGathered(const BYTE* data, std::size_t length)
{
    m_bGathering = TRUE;
    DispatchReceived(data, length);
    m_bGathering = FALSE;
    SendHeldAck();
}

void CProto::DispatchReceived(const BYTE* data, std::size_t length)
{
    while (length > 0) {
        if (m_pWrite) {
            // A peer that sends on before the packet's answer is heard after it, as if the packet had
            // been written at once.
            // Piece by piece, as they came.
            m_HeldReceived.emplace_back(reinterpret_cast<const char*>(data), length);
            m_nHeldBytes += length;
            // Nor does it get more memory than a packet's: beyond that its connection waits for the
            // write.
            if (m_nHeldBytes > std::size_t{GetMaxPacketSize()} + QV_PACKET_HEADER_SIZE)
                CompletePacketWrite(FALSE, FALSE);
            return;
        }
        std::size_t used = length;
        switch (m_nState) {
        case CREATED:
            if (m_nMode == MODE_PEER && m_pOwner != nullptr && m_pOwner->IsOutConnect())
                HandleConnServiceAck0(data, length);
            break;
        case WAITFIRSTHEADER:
        case WAITHEADER_TLS:
        case WAITFORHEADER:
            used = WaitHeader(data, length);
            break;
        case WAITFORHTTPREQ:
            used = AnswerHttpRequest(data, length);
            break;
        case GETFILE:
            used = GetFile(data, length);
            break;
        case WAITJOBHEADER:
            used = GetJobHeader(data, length);
            break;
        case GETDATA:
            if (m_Hdr.Command == CMD_SEND_MESSAGE) {
                used = CMD_SendMessage(data, length);
            } else if (m_Hdr.Command == CMD_SEND_PRINT_DATA_COMPR) {
                used = CMD_SendPrintDataCompr(data, length);
            } else if (m_Hdr.Command == CMD_PUT_CONV) {
                used = CMD_PutConvData(data, length);
            } else {
                QV_TRACE(1, "CProto::GetReceivedData", "Unknown Command(%d) (Proto 0x%x)", m_Hdr.Command, m_nNumber);
                m_nState = CMDERR;
            }
            break;
        case WAITPACKETHEADER:
            used = CMD_SendPrintDataCompr(data, length);
            break;
        case TLSHANDSHAKE:
            used = SSLHandshake(data, length);
            break;
        default:
            // CMDERR, GOTFILE, GOTDATA: the connection's command is over; its bytes mean nothing.
            break;
        }
        if (used == 0 || used > length) break;
        data += used;
        length -= used;
    }
}

void CProto::HandleConnServiceAck0(const BYTE* data, std::size_t length)
{
    if (length == 1 && data[0] == 1) {
        QV_TRACE(4, "CProto::GetReceivedData", "GetReceivedData: QVConnSvc ACK0 received (Proto 0x%x)", m_nNumber);
        if (CMainWindowServices* window = GetMainWindowServices()) {
            CString text;
            text.Format(" %s [%lu]", m_pOwner->GetConnServer(), static_cast<unsigned long>(m_pOwner->GetConnUID()));
            window->SetStatus(1, u"CONNECTED", text.GetString());
        }
        m_pOwner->SetWaitingForAck0(FALSE);
        InitPeerConn();
        return;
    }
    const CString text = (length == 1 && data[0] == 0)
                             ? LoadStringOr(IDS_CONNSVC_REJECTED, u"The server rejected the connection.")
                             : LoadStringOr(IDS_CONNSVC_UNKNOWN_ANSWER, u"Unknown response from server.");
    CDebugLog::LogEvent(EVENTLOG_ERROR_TYPE, "%s", text);
    QV_TRACE(1, "CProto::GetReceivedData", "GetReceivedData: QVConnSvc sent wrong ACK0 (Proto 0x%x)", m_nNumber);
    if (CMainWindowServices* window = GetMainWindowServices()) window->SetStatus(0, u"CREATED");
}

std::size_t CProto::WaitHeader(const BYTE* data, std::size_t length)
{
    // Only the first byte of a header may begin an HTTP request: a header's printer ID never starts
    // with a letter, and a later piece of a split header is header bytes whatever its first byte is.
    if (m_Hdr.Count == 0 && (data[0] == 'G' || data[0] == 'g')) {
        m_nState = WAITFORHTTPREQ;
        return AnswerHttpRequest(data, length);
    }
    m_nState = WAITFORHEADER;
    QV_TRACE(8, "CProto::WaitHeader", "1st headerbyte received (Proto 0x%x)", m_nNumber);
    if (m_Hdr.Count >= QV_COMMAND_HEADER_SIZE) {
        // One command per connection: a header after a handled command is not taken.
        QV_TRACE(1, "CProto::WaitHeader", "too many bytes in WAITFORHEADER (Proto 0x%x)", m_nNumber);
        m_nState = CMDERR;
        return length;
    }
    const std::size_t take = std::min<std::size_t>(length, QV_COMMAND_HEADER_SIZE - m_Hdr.Count);
    std::memcpy(m_Hdr.Header + m_Hdr.Count, data, take);
    m_Hdr.Count += static_cast<DWORD>(take);
    if (m_Hdr.Count < QV_COMMAND_HEADER_SIZE) return take;

    QV_TRACE(8, "CProto::WaitHeader", "header received (Proto 0x%x)", m_nNumber);
    const CCommandHeader header = DecodeCommandHeader(m_Hdr.Header);
    m_Hdr.Version = header.Version;
    if (header.Version == QV_PROTOCOL_VERSION_1) {
        m_Hdr.Command = header.Command;
        m_Job.SetFileLengths(header.Field4, header.Field3);
        m_Hdr.PrinterId = header.PrinterId;
        QV_TRACE(8, "CProto::WaitHeader",
                 "Header:>> Protocol-Version(%ld) >> Command(%ld) >> CompLength(%ld) >> OrigLength(%ld) (Proto 0x%x)",
                 m_Hdr.Version, m_Hdr.Command, m_Job.FileLength(), m_Job.OrigLength(), m_nNumber);
    } else if (header.Version == QV_PROTOCOL_VERSION_2) {
        m_Hdr.Command = header.Command;
        m_Hdr.Length = header.Field3;
        m_Job.SetFileLengths(header.Field3, m_Job.OrigLength());
        m_Hdr.Parameter = header.Field4;
        m_Hdr.PrinterId = header.PrinterId;
        if (m_nMode == MODE_PEER && m_pOwner != nullptr && m_pOwner->IsOutConnect()) {
            m_Context.CreateNewConnectionIfPossible(TRUE);
        }
        QV_TRACE(8, "CProto::WaitHeader", "Header:>> Protocol-Version(%ld) >> Command(%ld) >> Length(%ld) (Proto 0x%x)",
                 m_Hdr.Version, m_Hdr.Command, m_Hdr.Length, m_nNumber);
    } else {
        QV_SEND_ACK(this, QV_ACK_ERROR);
        m_nState = CMDERR;
        QV_TRACE(1, "CProto::WaitHeader", "ERROR: Wrong Version Number (Proto 0x%x)", m_nNumber);
    }
    QV_TRACE(8, "CProto::WaitHeader", "WaitHeader : (CommandHeader) Command: %u, PrinterID: %i, (Proto 0x%x)",
             m_Hdr.Command, m_Hdr.PrinterId, m_nNumber);
    if (m_nState == CMDERR) return length;

    BOOL mobile = FALSE;
    {
        CSingleLock lock(&m_Context.ConfigLock(), TRUE);
        if (CFullConfiguration* config = m_Context.Config()) mobile = config->IsMobileOptActive() != 0 ? TRUE : FALSE;
    }
    if (mobile) {
        QV_TRACE(8, "CProto::WaitHeader", "MobileClient, ignoring PrinterID (Proto 0x%x)", m_nNumber);
        m_Hdr.PrinterId = -1;
    }
    if (!m_bHaveStoredCommand && m_Previous.Command != CMD_START_ENCRYPTION) {
        m_bHaveStoredCommand = TRUE;
        m_nStoredCommand = m_Hdr.Command;
        m_nStoredPrinterId = m_Hdr.PrinterId;
        QV_TRACE(8, "CProto::WaitHeader", "Store original Command: %u, PrinterID: %i, (Proto 0x%x)", m_nStoredCommand,
                 m_nStoredPrinterId, m_nNumber);
    }
    if (m_bAttached && !CheckContinuation()) return length;
    m_Previous = m_Hdr;

    HandleCommand();
    if (m_bAttached && m_Hdr.Command == CMD_GET_PRINTER_STATUS) m_bStatusSent = TRUE;
    // The peer waits for the command's answer before it sends anything more, so bytes that came with
    // the header belong to no step: the command has been answered, and the protocol ends now.
    if (take < length) {
        QV_TRACE(1, "CProto::WaitHeader", "received extra bytes in WAITFORHEADER (Proto 0x%x)", m_nNumber);
        m_nState = CMDERR;
    }
    return length;
}

BOOL CProto::CheckContinuation()
{
    // TLS may be set up again, and the status asked, before the job goes on.
    if (m_Hdr.Command == CMD_START_ENCRYPTION || m_Hdr.Command == CMD_GET_PRINTER_STATUS) return TRUE;
    auto refuse = [this] {
        QV_SEND_ACK(this, QV_ACK_REJECT);
        m_nState = CMDERR;
        return FALSE;
    };
    const DWORD stored = m_nStoredCommand;
    if (stored != CMD_SEND_DRUCKDATA && stored != CMD_SEND_PRINT_DATA_COMPR && stored != CMD_SEND_PRINT_DATA_COMPREX) {
        QV_TRACE(1, "CProto::WaitHeader", "Invalid original command to process reconnect CMD=%d. (Proto 0x%x)", stored,
                 m_nNumber);
        return refuse();
    }
    const DWORD command = m_Hdr.Command;
    if (command != CMD_SEND_DRUCKDATA && command != CMD_SEND_PRINT_DATA_COMPR &&
        command != CMD_SEND_PRINT_DATA_COMPREX && command != CMD_SEND_PRINT_DATA_COMPRECONN) {
        QV_TRACE(1, "CProto::WaitHeader", "Invalid new command to process reconnect CMD=%d. (Proto 0x%x)", command,
                 m_nNumber);
        return refuse();
    }
    if (m_Hdr.PrinterId != m_nStoredPrinterId) {
        QV_TRACE(1, "CProto::WaitHeader", "Printer has changed during reconnect OldId=%i NewId=%i. (Proto 0x%x)",
                 m_nStoredPrinterId, m_Hdr.PrinterId, m_nNumber);
        return refuse();
    }
    QV_TRACE(8, "CProto::WaitHeader", "Continue original Command: %u, PrinterID: %i, (Proto 0x%x)", stored,
             m_nStoredPrinterId, m_nNumber);
    m_Hdr.Command = CMD_SEND_PRINT_DATA_COMPRECONN;
    return TRUE;
}

void CProto::Attach(CommunicationSocketAsync* owner, int mode)
{
    QV_TRACE(4, "CProto::Attach", "Continue printjob (Command=%d PrinterId=%i) at connection %X. (Proto 0x%x)",
             m_nStoredCommand, m_nStoredPrinterId, static_cast<unsigned>(reinterpret_cast<UINT_PTR>(owner)), m_nNumber);
    m_bAttached = TRUE;
    m_bStatusSent = FALSE;
    m_nState = CREATED;
    m_nMode = mode == MODE_PEER || mode == MODE_VIRTUAL_DRIVER ? mode : MODE_NONE;
    m_pOwner = m_nMode == MODE_PEER ? owner : nullptr;
    m_Hdr.Count = 0;
    m_bFinished = FALSE;
    m_bFirstPiece = FALSE;
    m_HttpRequest.clear();
    m_TlsLeftover.clear();
    // The packet in progress is sent again whole; the job and its output stay.
    m_Job.RestartPacketHeader();
    m_Job.FreePacketBuffer();
    m_Job.SetClosePending(FALSE);
    // A new connection negotiates its own TLS.
    m_pSSL = MakeTlsContext(m_Context);
}

BOOL CProto::CheckVersionNeeded(DWORD needed)
{
    if (m_Hdr.Version >= needed) return TRUE;
    QV_SEND_ACK(this, QV_ACK_ERROR);
    m_nState = CMDERR;
    QV_TRACE(1, "CProto::CheckVersionNeeded", "Error wrong version: %lu, need %lu (Proto 0x%x)", m_Hdr.Version, needed,
             m_nNumber);
    QV_TRACE(8, "CProto::WaitHeader", "WaitHeader: Command:%s rejected (Proto 0x%x)", GetCommandName(m_Hdr.Command),
             m_nNumber);
    return FALSE;
}

int CProto::SendAckFrom(BYTE ack, const char* file, int line)
{
    QV_TRACE(8, "CProto::__SendAck", "SendAck aufgerufen von %s Zeile %d mit ack = %d", file, line, ack);
    BYTE sent = ack;
    if (m_nStopPrint != 0) {
        sent = QV_ACK_CANCELED;
        QV_TRACE(4, "CProto::_SendAck", "canceled print job detected. sending Ack: %d instead of %d", sent, ack);
    } else if (m_bJobFailed) {
        sent = QV_ACK_ERROR;
        QV_TRACE(4, "CProto::_SendAck", "StopPrint detected. sending Ack: %d instead of %d", sent, ack);
    }
    m_bHoldNext = HoldsAck(sent);
    const int result = SendToPeer(&sent, 1);
    m_bHoldNext = FALSE;
    if (m_bFirstPiece) {
        QV_TRACE(8, "CProto::_SendAck", "Ack sent: %d (Proto 0x%x, Delay %lu)", sent, m_nNumber,
                 GetTickCount() - m_dwFirstPieceTick);
    } else {
        QV_TRACE(8, "CProto::_SendAck", "Ack sent: %d (Proto 0x%x)", sent, m_nNumber);
    }
    m_bFirstPiece = FALSE;
    return result;
}

int CProto::SendToPeer(const void* bytes, DWORD length)
{
    std::string out;
    if (!GetBufferData(static_cast<const BYTE*>(bytes), length, out, TRUE)) return -1;
    QV_TRACE(8, "CProto::SendToPeer", "sending %lu bytes (Proto 0x%x)", length, m_nNumber);
    return SendRaw(out.data(), out.size());
}

BOOL CProto::HoldsAck(BYTE ack) const
{
    if (!m_bGathering || ack != QV_ACK_OK) return FALSE;
    switch (m_Hdr.Command) {
    case CMD_GET_PRINTER_ID_LIST:
    case CMD_QUERY_PK_SIZE:
    case CMD_QUERY_BAND_WIDTH:
    case CMD_GET_BILLING_ID:
    case CMD_GET_PRINTER_ID_LISTW:
    case CMD_GET_CONF_CHANGES_NOTIFY:
    case CMD_GET_PRINTER_STATUS:
    case CMD_GET_CONV: return m_nState == WAITFORHEADER ? TRUE : FALSE;
    default: return FALSE;
    }
}

void CProto::SendHeldAck()
{
    if (m_HeldAck.empty()) return;
    SendRaw(nullptr, 0);
}

int CProto::SendRaw(const void* bytes, std::size_t length)
{
    if (m_nMode != MODE_PEER || m_pOwner == nullptr) return -1;
    if (m_bHoldNext) {
        m_HeldAck.append(static_cast<const char*>(bytes), length);
        return 0;
    }
    std::string joined;
    if (!m_HeldAck.empty()) {
        joined = std::move(m_HeldAck);
        m_HeldAck.clear();
        if (length > 0) joined.append(static_cast<const char*>(bytes), length);
        bytes = joined.data();
        length = joined.size();
    }
    if (length == 0) return 0;
    const int sent = m_pOwner->Send(bytes, static_cast<int>(length));
    if (sent != static_cast<int>(length)) {
        // The peer cannot be answered any more; what it would be told next has no meaning without this.
        QV_TRACE(1, "CProto::SendToPeer", "Error %d while sending data to server (Proto 0x%x)", GetLastError(),
                 m_nNumber);
        m_nState = CMDERR;
        return -1;
    }
    return 0;
}

void CProto::OnConnClose()
{
    QV_TRACE(8, "CProto::OnConnClose", "OnConnClose called (Proto 0x%x)", m_nNumber);
    // A packet being written is answered first, as it would have been had it been written at once.
    CompletePacketWrite(TRUE, FALSE);
    if (m_bWaitForUser) {
        QV_TRACE(2, "CProto::OnConnClose", "Canceled socket closing, socket marked as wait_for_user (Proto 0x%x)",
                 m_nNumber);
        return;
    }
    // A received file is printed now (when it is complete); the output of any job that did not end
    // normally is taken back.
    if ((m_nState == GOTFILE || m_nState == GETFILE) && m_Hdr.Command == CMD_SEND_DRUCKDATA) {
        m_Job.PrintReceivedFile(m_Hdr.PrinterId, m_nNumber);
    } else {
        m_Job.EndOutput(m_nNumber);
    }
    if (m_Hdr.Command == CMD_SEND_DRUCKDATA || (m_nState == GETDATA && m_Hdr.Command == CMD_SEND_PRINT_DATA_COMPR)) {
        // The job's data phase is under way; whoever completes or ends it closes again.
        m_Job.SetClosePending();
    }
    QV_TRACE(8, "CProto::OnConnClose",
             "OnClose(): closed with a total of (%lu) received bytes (header not included) (Proto 0x%x)", m_Job.FileCount(),
             m_nNumber);
    m_bFinished = TRUE;
}
