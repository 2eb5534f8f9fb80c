// What the data phases of a print job become: each complete packet of commands 7 and 13 is
// uncompressed and written to the job's output (CPrinterObj). The file of command 1 is received into
// the private temporary directory, unpacked and printed when the peer closes, by the job reception
// phase (JobReceptionPhase.h).
//
// A job is complete only when its last packet (sequence number 0) has been written, or its whole file
// has arrived and unpacked. Anything else (a protocol error, a connection closed in the middle, a
// failed write) aborts the job's output, so the printer never receives a job cut short.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "foundation/log/DebugLog.h"
#include "printers/PrinterList.h"
#include "printjobs/core/ConnectionContext.h"
#include "printjobs/protocol/PacketWrite.h"
#include "printjobs/protocol/PacketWriterPool.h"
#include "printjobs/protocol/Proto.h"

namespace {

constexpr DWORD kEmfSkippedBytes = 5;
// What all connections' packets may hold at once, in packet bounds (MaxPacketSize).
constexpr ULONGLONG kPacketBudgetFactor = 8;

// FALSE, traced, when the packet could not be inflated.
BOOL ReportInflateFailure(const CPacketWrite& write, DWORD number)
{
    if (write.NoMemory()) {
        QV_TRACE(1, "CProto::CMD_SendPrintDataCompr",
                 "CMD_Send_Data_Compr (GETDATA): Can't allocate memory for data (Proto 0x%x)", number);
        return FALSE;
    }
    const int zrc = write.InflateResult();
    if (zrc == Z_OK) return TRUE;
    if (zrc == Z_BUF_ERROR) QV_TRACE(1, "CProto::CMD_SendPrintDataCompr", "Buffer error in uncompress");
    if (zrc == Z_MEM_ERROR) QV_TRACE(1, "CProto::CMD_SendPrintDataCompr", "Memory error in uncompress");
    if (zrc == Z_DATA_ERROR) QV_TRACE(1, "CProto::CMD_SendPrintDataCompr", "Input data error in uncompress");
    QV_TRACE(1, "CProto::CMD_SendPrintDataCompr", "CMD_Send_Data_Compr (GETDATA): uncompress failed (Proto 0x%x)",
             number);
    return FALSE;
}

void ReportWriteFailure(DWORD number)
{
    QV_TRACE(1, "CProto::CMD_SendPrintDataCompr",
             "CMD_Send_Data_Compr (GETDATA): Error in writing the PrintStream (Proto 0x%x)", number);
}

}  // namespace

DWORD CProto::GetMaxPacketSize()
{
    return m_Context.Settings().MaxPacketSize;
}

BOOL CProto::BeginPacketData()
{
    // All connections' packets together stay within a few packets at the bound, so a crowd of peers
    // that announce the largest packets cannot take the machine's memory. A packet at the bound needs
    // up to twice the bound (compressed and uncompressed); the budget lets four such packets be under
    // way at once, and any number of the usual small ones. It follows the setting, so whoever raises
    // the bound raises the total with it.
    const DWORD limit = GetMaxPacketSize();
    if (m_Job.BeginPacketData(limit, kPacketBudgetFactor * limit, m_nNumber) == CJobReceptionPhase::PacketRefusal::None)
        return TRUE;
    // Every refusal is answered with ack 0 and ends the protocol.
    QV_SEND_ACK(this, QV_ACK_ERROR);
    m_nState = CMDERR;
    return FALSE;
}

void CProto::OnPacketComplete()
{
    const WORD flags = m_Job.JobFlags();
    const bool printToFormat = (flags & QV_JOBFLAG_PRINT_TO_FORMAT) != 0;
    const bool emf = (flags & QV_JOBFLAG_EMF) != 0 && !printToFormat;
    CPacketHeader& packet = m_Job.Packet();
    const BOOL last = packet.SequenceNumber == 0 ? TRUE : FALSE;

    auto fail = [&](BYTE ack) {
        QV_SEND_ACK(this, ack);
        m_nState = CMDERR;
        m_Job.FreePacketBuffer();
    };

    if (m_Job.IsFirstPacket()) {
        if (!emf) {
            const BOOL named = m_Job.HaveJobHeader();
            const int result = m_Job.Output().OpenPrintStream(
                m_Hdr.PrinterId, named ? m_Job.UserName().GetString() : nullptr,
                named ? m_Job.DocumentName().GetString() : nullptr,
                printToFormat ? CPrinterObj::JOB_FORMAT_PS : CPrinterObj::JOB_PRINTER);
            if (result != 0) {
                QV_TRACE(1, "CProto::CMD_SendPrintDataCompr",
                         "CMD_Send_Data_Compr GETDATA: Error in OpenPrintStream() (Proto 0x%x)", m_nNumber);
                fail(QV_ACK_ERROR);
                return;
            }
        } else if (m_Hdr.PrinterId >= 0) {
            CPrinterList* printers = m_Context.Printers();
            CPrinterInfo info;
            if (printers == nullptr || !printers->GetPrinterInfo(static_cast<DWORD>(m_Hdr.PrinterId), &info)) {
                QV_TRACE(1, "CProto::CMD_SendPrintDataCompr",
                         "CMD_Send_Data_Compr GETDATA: Invalid printer id specified! (Proto 0x%x)", m_nNumber);
                fail(QV_ACK_ERROR);
                return;
            }
        }
    }

    if (!emf) {
        auto write = std::make_shared<CPacketWrite>(&m_Job.Output(), m_Job.CompressedData(), packet.CompressedPacketSize,
                                                    packet.OrignalPacketSize, last, m_Job.IsFirstPacket());
        // A connection of the virtual driver expects its job written when its bytes have been handed
        // over; a peer waits for the packet's answer anyway. A packet the output takes at once (a
        // buffered print system job with room for it) is written here: the handing over to a writer
        // and back would cost the peer more than inflating it does.
        CPacketWriterPool* writers = m_Context.PacketWriters();
        if (writers != nullptr && m_nMode == MODE_PEER &&
            (m_Job.IsFirstPacket() || last || !m_Job.Output().WritesAtOnce(packet.OrignalPacketSize))) {
            m_pWrite = write;
            m_nWriteNumber = CPacketWrite::Start(*writers, write, this);
            return;
        }
        write->Run();
        FinishPacketWrite(*write, last);
        return;
    }

    CPacketWrite inflated(nullptr, m_Job.CompressedData(), packet.CompressedPacketSize, packet.OrignalPacketSize, last,
                          m_Job.IsFirstPacket());
    inflated.Run();
    if (!ReportInflateFailure(inflated, m_nNumber)) {
        fail(QV_ACK_ERROR);
        return;
    }
    const DWORD size = inflated.PlainSize();
    packet.OrignalPacketSize = size;

    DWORD error = ERROR_SUCCESS;
    // The component's events and the pool's temporary rejects meet the packet's write and answer.
    std::unique_lock<std::recursive_mutex> preview(m_Job.Preview().Lock());
    const BYTE* stream = inflated.Plain();
    DWORD streamSize = size;
    bool parse = true;
    if (m_Job.IsFirstPacket()) {
        // The first bytes of a preview job's data are not part of its block stream.
        streamSize = streamSize > kEmfSkippedBytes ? streamSize - kEmfSkippedBytes : 0;
        stream += size > kEmfSkippedBytes ? kEmfSkippedBytes : size;
        parse = streamSize > 0;
        if (parse) QV_TRACE(4, "CProto::CMD_SendPrintDataCompr", "Using EMF-VUVove... (Proto 0x%x)", m_nNumber);
    }
    if (parse && !ProcessPrintStream(stream, streamSize)) error = ERROR_GEN_FAILURE;
    if (error != ERROR_SUCCESS) {
        ReportWriteFailure(m_nNumber);
        fail(QV_ACK_ERROR);
        return;
    }
    m_Job.FirstPacketDone();
    m_Job.FreePacketBuffer();
    AnswerPreviewPacket(last);
}

void CProto::FinishPacketWrite(const CPacketWrite& write, BOOL last)
{
    auto fail = [&](BYTE ack) {
        QV_SEND_ACK(this, ack);
        m_nState = CMDERR;
        m_Job.FreePacketBuffer();
    };
    if (!ReportInflateFailure(write, m_nNumber)) {
        fail(QV_ACK_ERROR);
        return;
    }
    m_Job.Packet().OrignalPacketSize = write.PlainSize();
    if (write.WriteError() != ERROR_SUCCESS) {
        ReportWriteFailure(m_nNumber);
        fail(write.WriteError() == ERROR_PRINT_CANCELLED ? QV_ACK_CANCELED : QV_ACK_ERROR);
        return;
    }
    m_Job.FirstPacketDone();
    m_Job.FreePacketBuffer();
    if (!last) {
        QV_TRACE(8, "CProto::CMD_SendPrintDataCompr", "VUVove-Queue has still space left, sending ACK right away..");
        QV_SEND_ACK(this, QV_ACK_OK);
        if (m_nState == CMDERR) return;
        m_Job.RestartPacketHeader();
        m_nState = WAITPACKETHEADER;
        return;
    }
    // The job is complete: it is handed on before the answer, so a peer gone meanwhile changes nothing.
    m_Job.Output().ClosePrintStream();
    m_nState = GOTDATA;
    QV_SEND_ACK(this, QV_ACK_OK);
    if (m_Job.IsClosePending()) OnConnClose();
}

void CProto::CompletePacketWrite(BOOL closing, BOOL answered)
{
    if (!m_pWrite) return;
    const std::shared_ptr<CPacketWrite> write = std::move(m_pWrite);
    m_pWrite.reset();
    CPacketWrite::Forget(m_nWriteNumber);
    write->Wait();
    m_bGathering = TRUE;
    FinishPacketWrite(*write, m_Job.Packet().SequenceNumber == 0 ? TRUE : FALSE);
    m_bGathering = FALSE;
    SendHeldAck();
    std::deque<std::string> held = std::move(m_HeldReceived);
    m_HeldReceived.clear();
    m_nHeldBytes = 0;
    if (closing) return;
    // A piece that completes the next packet hands it to the writers again, and the pieces after it
    // are held again, in their order.
    for (const std::string& piece : held) {
        if (m_nState == CMDERR) break;
        DispatchGathered(reinterpret_cast<const BYTE*>(piece.data()), piece.size());
    }
    // Within the handling of received bytes their end takes care of a protocol that ended.
    if (answered && m_nState == CMDERR && !m_bFinished) OnConnClose();
}

void CProto::OnPacketWritten()
{
    CompletePacketWrite(FALSE, TRUE);
}
