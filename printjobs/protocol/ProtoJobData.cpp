// The data phases of print jobs: the job header of command 13, the packets of commands 7 and 13 and
// the file of command 1. The job reception phase (JobReceptionPhase.h) collects and checks the bytes;
// here each step is answered and the state switched. What a complete packet becomes is
// ProtoJobOutput.cpp's.
#include "foundation/log/DebugLog.h"
#include "printjobs/core/ConnectionContext.h"
#include "printjobs/protocol/Proto.h"

std::size_t CProto::GetJobHeader(const BYTE* data, std::size_t length)
{
    QV_TRACE(8, "CProto::GetJobHeader", "extracting JOBHEADER (%d) (Proto 0x%x)", static_cast<int>(length), m_nNumber);
    const CJobReceptionPhase::HeaderStep step = m_Job.TakeJobHeader(data, length, m_nNumber);
    if (step == CJobReceptionPhase::HeaderStep::More) return length;
    if (step == CJobReceptionPhase::HeaderStep::Refused || !m_Job.ReadJobHeaderFields(m_nNumber)) {
        QV_SEND_ACK(this, QV_ACK_REJECT);
        m_nState = CMDERR;
        return length;
    }

    // Jobs with bit 4 need a preview component above version 2; it is loaded to ask.
    const WORD flags = RewriteJobFlags(m_Job.JobFlags());
    bool previewAbove2 = false;
    if ((flags & ~QV_JOBFLAG_WAIT_RESULT) == (QV_JOBFLAG_BIT4 | QV_JOBFLAG_EMF)) {
        if (CVuVove* preview = LoadedPreview()) previewAbove2 = preview->GetDLLVersion() > 2;
    }
    if (!IsAcceptedJobFlags(flags, previewAbove2)) {
        QV_TRACE(1, "CProto::GetJobHeader",
                 "OnReceive: unknown CMD_SEND_PRINT_DATA_COMPREX flags received (%d) (Proto 0x%x)", flags, m_nNumber);
        QV_SEND_ACK(this, QV_ACK_REJECT);
        m_nState = CMDERR;
        return length;
    }
    // An EMF job is shown and printed by the preview component: without one the server would send
    // the whole job in vain.
    const bool emf = (flags & QV_JOBFLAG_EMF) != 0 && (flags & QV_JOBFLAG_PRINT_TO_FORMAT) == 0;
    if (emf && LoadedPreview() == nullptr) {
        QV_TRACE(1, "CProto::GetJobHeader", "OnReceive: EMF job refused, no preview component (Proto 0x%x)",
                 m_nNumber);
        QV_SEND_ACK(this, QV_ACK_REJECT);
        m_nState = CMDERR;
        return length;
    }
    m_Job.SetJobFlags(flags);

    m_Job.ResetPackets();
    if (emf) PrepareViewJobInfo();
    m_nState = WAITPACKETHEADER;
    m_Hdr.Command = CMD_SEND_PRINT_DATA_COMPR;
    QV_SEND_ACK(this, QV_ACK_OK);
    return length;
}

std::size_t CProto::CMD_SendPrintDataCompr(const BYTE* data, std::size_t length)
{
    m_Job.PrintDataArrived();
    std::size_t used = 0;
    if (m_nState == WAITPACKETHEADER) {
        if (m_Job.PacketHeaderOverrun()) {
            QV_TRACE(1, "CProto::CMD_SendPrintDataCompr",
                     "CMD_Send_Data_Compr: WAITPACKETHEADER not enough bytes (Proto 0x%x)", m_nNumber);
            m_nState = CMDERR;
            return length;
        }
        if (!m_Job.TakePacketHeader(data, length, used)) return length;
        const CPacketHeader& packet = m_Job.Packet();
        m_nState = GETDATA;
        QV_TRACE(8, "CProto::CMD_SendPrintDataCompr",
                 "CMD_Send_Data_Compr: PacketHeader >> OrignalPacketSize(%lu) >> CompressedPacketSize(%lu) >> "
                 "SequenceNumber(%u) (Proto 0x%x)",
                 packet.OrignalPacketSize, packet.CompressedPacketSize, packet.SequenceNumber, m_nNumber);
        if (!BeginPacketData()) return length;
    } else if (m_nState != GETDATA) {
        QV_TRACE(1, "CProto::CMD_SendPrintDataCompr", "unknown state (%d) in CMD_Send_Data_Compr (Proto 0x%x)", m_nState,
                 m_nNumber);
        m_nState = CMDERR;
        return length;
    }
    if (used == length) return length;

    const std::size_t rest = length - used;
    if (rest > m_Job.PacketRoom()) {
        QV_TRACE(1, "CProto::CMD_SendPrintDataCompr",
                 "CMD_Send_Data_Compr (GETDATA): packet extra bytes received (Proto 0x%x)", m_nNumber);
        QV_SEND_ACK(this, QV_ACK_ERROR);
        m_nState = CMDERR;
        return length;
    }
    if (!m_Job.HasPacketBuffer()) {
        // The job was ended (its peer closed) and its packet buffer went with it.
        QV_TRACE(1, "CProto::CMD_SendPrintDataCompr", "CMD_Send_Data_Compr (GETDATA): job already ended (Proto 0x%x)",
                 m_nNumber);
        m_nState = CMDERR;
        return length;
    }
    if (m_Job.StorePacketData(data + used, rest)) {
        QV_TRACE(8, "CProto::CMD_SendPrintDataCompr", "packet complete (Proto 0x%x)", m_nNumber);
        OnPacketComplete();
    }
    return length;
}

std::size_t CProto::GetFile(const BYTE* data, std::size_t length)
{
    const CJobReceptionPhase::FileStep step = m_Job.WriteFile(data, length, m_nNumber);
    if (step == CJobReceptionPhase::FileStep::Failed) {
        m_nState = CMDERR;
    } else if (step == CJobReceptionPhase::FileStep::Complete) {
        m_nState = GOTFILE;
        QV_SEND_ACK(this, QV_ACK_OK);
        if (m_Job.IsClosePending()) OnConnClose();
    }
    return length;
}
