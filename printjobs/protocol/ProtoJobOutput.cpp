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
#include "printjobs/protocol/PacketInflate.h"
#include "printjobs/protocol/Proto.h"

namespace {

constexpr DWORD kEmfSkippedBytes = 5;
// What all connections' packets may hold at once, in packet bounds (MaxPacketSize).
constexpr ULONGLONG kPacketBudgetFactor = 8;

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

    // The announced size is bounded; a packet of 0 bytes gets a buffer all the same.
    std::unique_ptr<BYTE[]> plain(new (std::nothrow) BYTE[std::max<DWORD>(packet.OrignalPacketSize, 1)]);
    if (!plain) {
        QV_TRACE(1, "CProto::CMD_SendPrintDataCompr",
                 "CMD_Send_Data_Compr (GETDATA): Can't allocate memory for data (Proto 0x%x)", m_nNumber);
        fail(QV_ACK_ERROR);
        return;
    }
    uLongf size = packet.OrignalPacketSize;
    const int zrc = InflatePacket(plain.get(), &size, m_Job.CompressedData(), packet.CompressedPacketSize);
    if (zrc != Z_OK) {
        if (zrc == Z_BUF_ERROR) QV_TRACE(1, "CProto::CMD_SendPrintDataCompr", "Buffer error in uncompress");
        if (zrc == Z_MEM_ERROR) QV_TRACE(1, "CProto::CMD_SendPrintDataCompr", "Memory error in uncompress");
        if (zrc == Z_DATA_ERROR) QV_TRACE(1, "CProto::CMD_SendPrintDataCompr", "Input data error in uncompress");
        QV_TRACE(1, "CProto::CMD_SendPrintDataCompr", "CMD_Send_Data_Compr (GETDATA): uncompress failed (Proto 0x%x)",
                 m_nNumber);
        fail(QV_ACK_ERROR);
        return;
    }
    packet.OrignalPacketSize = static_cast<DWORD>(size);

    DWORD error = ERROR_SUCCESS;
    // The component's events and the pool's temporary rejects meet the packet's write and answer.
    std::unique_lock<std::recursive_mutex> preview(m_Job.Preview().Lock(), std::defer_lock);
    if (emf) preview.lock();
    if (!emf) {
        error = m_Job.Output().WritePrintStream(plain.get(), static_cast<DWORD>(size), last, m_Job.IsFirstPacket());
    } else {
        const BYTE* stream = plain.get();
        DWORD streamSize = static_cast<DWORD>(size);
        bool parse = true;
        if (m_Job.IsFirstPacket()) {
            // The first bytes of a preview job's data are not part of its block stream.
            streamSize = streamSize > kEmfSkippedBytes ? streamSize - kEmfSkippedBytes : 0;
            stream += size > kEmfSkippedBytes ? kEmfSkippedBytes : size;
            parse = streamSize > 0;
            if (parse) QV_TRACE(4, "CProto::CMD_SendPrintDataCompr", "Using EMF-VUVove... (Proto 0x%x)", m_nNumber);
        }
        if (parse && !ProcessPrintStream(stream, streamSize)) error = ERROR_GEN_FAILURE;
    }
    if (error != ERROR_SUCCESS) {
        QV_TRACE(1, "CProto::CMD_SendPrintDataCompr",
                 "CMD_Send_Data_Compr (GETDATA): Error in writing the PrintStream (Proto 0x%x)", m_nNumber);
        fail(error == ERROR_PRINT_CANCELLED ? QV_ACK_CANCELED : QV_ACK_ERROR);
        return;
    }

    m_Job.FirstPacketDone();
    m_Job.FreePacketBuffer();
    if (emf) {
        AnswerPreviewPacket(last);
        return;
    }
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
