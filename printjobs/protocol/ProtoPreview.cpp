// The preview stream of an EMF job: the block stream of the packets is parsed, its DEVMODE kept for
// the job, and its EMF data written to a job of the outside preview component, opened at the first
// EMF byte. With the component's asynchronous write the ring counts what it has not finished; the
// peer's ack is held back while the ring is full and, for the last packet, until the component has
// printed the job. Its events (through the main window and the listener) release the held ack, or end
// the job; a held ack without progress gets a temporary reject every minute.
//
// Every held ack is released, or the job ended, on each path: the events, a stop, a job the
// component reports inactive, and the connection's end (JobReceptionPhase.cpp). The component is not
// called again for a job it has closed.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "classlib/Wnd.h"
#include "classlib/WinThread.h"
#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"
#include "foundation/services/AppServices.h"
#include "foundation/services/PreviewLoader.h"
#include "printers/PrinterList.h"
#include "printjobs/core/ConnectionContext.h"
#include "printjobs/core/VuVoveHandler.h"
#include "printjobs/output/KerberosS4U.h"
#include "printjobs/protocol/Proto.h"

namespace {

// Length in characters at which PrepareViewJobInfo cuts the configured default name; the name of a
// listed printer is not cut.
constexpr int kMaxDefaultPrinterName = 255;

using Hold = std::lock_guard<std::recursive_mutex>;

}  // namespace

// Read under the preview lock, so a job being opened or closed on another thread is not seen half
// changed. The lock is recursive, so a thread that already holds it may call this too.
UINT_PTR CProto::GetPreviewJobHandle() const
{
    Hold hold(m_Job.Preview().Lock());
    return reinterpret_cast<UINT_PTR>(m_Job.Preview().Handle());
}

// A snapshot: an event may release the ack as soon as the lock is given back, so a caller that
// acts on the answer must hold the preview lock itself.
BOOL CProto::IsPreviewAckHeld() const
{
    Hold hold(m_Job.Preview().Lock());
    return m_Job.Preview().m_bAckHeld;
}

// Returns the component with its library loaded, or null when the context has none or the load
// failed. The test and the load share one lock, so two connection threads cannot both find the
// module missing and load it. After a failed load the next call tries again.
CVuVove* CProto::LoadedPreview()
{
    CVuVove* preview = m_Context.Preview();
    if (preview == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(PreviewLoadLock());
    if (preview->GetModule() == nullptr) preview->Load(u"vuvove.dll");
    return preview->GetModule() != nullptr ? preview : nullptr;
}

// Collects what OpenPreviewJob later hands to the component. GetJobHeader calls this before the
// first packet, once the header fields have been read, because the document and user names come
// from them.
void CProto::PrepareViewJobInfo()
{
    CString printer;
    if (m_Hdr.PrinterId >= 0) {
        CPrinterInfo info;
        CPrinterList* printers = m_Context.Printers();
        if (printers != nullptr && printers->GetPrinterInfo(static_cast<DWORD>(m_Hdr.PrinterId), &info))
            printer = info.m_strName;
    }
    // Reached with a negative printer id, an id that is not in the list, or a listed printer
    // without a name. An unknown id gets the default name only for the moment: OnPacketComplete
    // looks it up again and refuses the job at its first packet.
    if (printer.IsEmpty()) {
        CSingleLock lock(&m_Context.ConfigLock(), TRUE);
        if (const CFullConfiguration* config = m_Context.Config()) printer = config->GetDefaultPrinterName();
        if (printer.GetLength() > kMaxDefaultPrinterName) printer = printer.Left(kMaxDefaultPrinterName);
    }
    HWND window = nullptr;
    if (CWnd* main = AfxGetMainWnd()) window = main->GetSafeHwnd();
    // Taken only after the block above has given back the configuration lock. OpenPreviewJob takes
    // the two in the other order, configuration inside preview, so holding both here could
    // deadlock two threads.
    Hold hold(m_Job.Preview().Lock());
    m_Job.Preview().PrepareJobInfo(printer, m_Job.DocumentName(), m_Job.UserName(), window);
}

// Called by ProcessPrintStream at the first EMF byte, with the preview lock held and any DEVMODE
// block already collected. A corrupt DEVMODE sets CMDERR; a component that is not available only
// returns, and the caller then finds that there is no job and ends the protocol.
void CProto::OpenPreviewJob()
{
    CPreviewStream& stream = m_Job.Preview();
    // The job waits for its print result.
    m_Job.SetJobFlags(static_cast<WORD>(m_Job.JobFlags() | QV_JOBFLAG_WAIT_RESULT));
    int mode = QVEMF_OPEN_MODE;
    if (!stream.GetOpenMode(mode)) {
        QV_TRACE(1, "CProto::ProcessPrintStream",
                 "ProcessPrintStream : devmode structure corrupt, sizes out of bounds (Proto 0x%x)", m_nNumber);
        m_nState = CMDERR;
        return;
    }
    stream.JobInfo().pDevMode = stream.DevModeForJob();
    CVuVove* preview = LoadedPreview();
    if (preview == nullptr) return;

    // The setting is copied out so that the configuration lock is not held during the
    // impersonation and the opening of the job, which run outside code.
    BOOL impersonate = FALSE;
    {
        CSingleLock lock(&m_Context.ConfigLock(), TRUE);
        if (const CFullConfiguration* config = m_Context.Config()) impersonate = config->m_bTryImpersonification;
    }
    CKerberosS4U user;
    if (impersonate && !stream.UserName().IsEmpty()) {
        try {
            user.Impersonate(stream.UserName().GetString());
        } catch (const CKerberosS4UError&) {
            // Traced where it failed; the job is opened as the service.
        }
    }
    // The job is opened while the thread still acts as the user, if the impersonation worked, and
    // the identity is put back right after, so the rest of the packet's handling runs as the
    // service again.
    HANDLE job = preview->QVEMFOpenJob(mode, &stream.JobInfo());
    try {
        user.Revert();
    } catch (const CKerberosS4UError&) {
        // Traced; the thread's identity is reverted again by the object's destructor.
    }
    // The component is kept together with the handle; later writes and closes take it from the
    // stream instead of loading it again.
    stream.SetJob(preview, job);
}

// Hands bytes to the component; a null pointer with size 0 and sequence 0 tells it that the data
// is complete. There is no return value: a failed write shows as CMDERR in m_nState, which callers
// must check. A missing or closed job is passed over silently and leaves the state as it was.
void CProto::WRITETOVUVOVE(HANDLE job, const BYTE* data, DWORD size, DWORD sequence)
{
    CPreviewStream& stream = m_Job.Preview();
    Hold hold(stream.Lock());
    if (job == nullptr || stream.IsClosed()) return;
    // After a stop or a failure the data is dropped without an error, so the peer can go on
    // sending and being answered. Sequence 0 still passes, because the component must be given the
    // end of the job.
    if ((m_bJobFailed || m_nStopPrint != 0) && sequence != 0) {
        QV_TRACE(4, "CProto::WRITETOVUVOVE", "ignoring packet for VUVove after stop print: size = %d, pkid = %d",
                 size, sequence);
        return;
    }
    CVuVove* preview = stream.Component();
    if (preview != nullptr && preview->HasWriteDataAsync()) {
        if (!preview->QVEMFWriteDataAsync(job, data, size)) {
            m_nState = CMDERR;
            return;
        }
        stream.NoteProgress();
        // The entry stays in the ring until HandleWriteCompleteEvent takes it. The lock held since
        // before the write keeps another thread from handling the completion before its entry is
        // there.
        stream.Push(size, sequence);
        QV_TRACE(8, "CProto::WRITETOVUVOVE", "%u packets enqueued", stream.Queued());
        return;
    }
    // A synchronous write leaves the ring alone. It stays empty, and that is how
    // ProcessPrintStream and AnswerPreviewPacket know that nothing is outstanding.
    if (preview == nullptr || preview->GetModule() == nullptr || !preview->QVEMFWriteData(job, data, size))
        m_nState = CMDERR;
}

// Runs the block stream as a state machine whose state, header count and block count live in the
// stream object, so a header or block may be split over packets at any byte. FALSE means m_nState
// is CMDERR; OnPacketComplete then sends the error ack.
BOOL CProto::ProcessPrintStream(const BYTE* data, DWORD size)
{
    CPreviewStream& stream = m_Job.Preview();
    Hold hold(stream.Lock());
    const WORD sequence = m_Job.Packet().SequenceNumber;
    const BOOL last = sequence == 0 ? TRUE : FALSE;
    // An empty last packet still has to end the job, so the end is written here. An empty packet
    // in the middle changes nothing.
    if (size == 0) {
        if (last) {
            QV_TRACE(8, "CProto::ProcessPrintStream", "Final QVEMFWriteData{Async, Process} (Proto 0x%x)", m_nNumber);
            WRITETOVUVOVE(stream.Handle(), nullptr, 0, 0);
            QV_TRACE(8, "CProto::ProcessPrintStream", "Final QVEMFWriteData{Async, Process} finished (Proto 0x%x)",
                     m_nNumber);
            stream.m_nSubState = CPreviewStream::DONE;
        }
        return m_nState != CMDERR ? TRUE : FALSE;
    }
    DWORD at = 0;
    while (at < size && m_nState != CMDERR) {
        switch (stream.m_nSubState) {
        case CPreviewStream::BLOCK_HEADER: {  // a type byte and a u32 length; type 0 begins the EMF data
            // Only the first byte of a header is tested, so a zero inside the length is not taken
            // for the start of the EMF data. The byte is not consumed: it is itself the first EMF
            // byte and goes to the component with the rest.
            if (stream.m_nHeaderCount == 0 && data[at] == 0) {
                stream.m_nSubState = CPreviewStream::EMF_DATA;
                break;
            }
            // Takes what the packet has, up to the end of the header. If a packet ends after 2
            // bytes of a five-byte header, the count stays at 2 and the next packet supplies the
            // other 3.
            const DWORD take =
                std::min<DWORD>(size - at, CPreviewStream::BLOCK_HEADER_SIZE - stream.m_nHeaderCount);
            std::memcpy(stream.m_Header + stream.m_nHeaderCount, data + at, take);
            stream.m_nHeaderCount += take;
            at += take;
            if (stream.m_nHeaderCount < CPreviewStream::BLOCK_HEADER_SIZE) break;
            stream.m_nBlockDone = 0;
            // Only type 2, the DEVMODE, is kept. Other types are stepped over by their length.
            if (stream.BlockType() != 2) {
                stream.m_nSubState = CPreviewStream::SKIPPING;
            } else if (stream.BeginDevMode(stream.BlockLength())) {
                stream.m_nSubState = CPreviewStream::DEVMODE;
            } else {
                QV_TRACE(1, "CProto::ProcessPrintStream",
                         "ProcessPrintStream : allocating memory for block failed (Proto 0x%x)", m_nNumber);
                m_nState = CMDERR;
                stream.m_nSubState = CPreviewStream::DONE;
            }
            break;
        }
        case CPreviewStream::DEVMODE:
        case CPreviewStream::SKIPPING: {
            // Skipped types must be below 128. The test runs when the first byte after the header
            // is looked at, so a header that ends its packet is refused only with the next one.
            if (stream.m_nSubState == CPreviewStream::SKIPPING && stream.BlockType() >= 128) {
                QV_TRACE(1, "CProto::ProcessPrintStream", "ProcessPrintStream: ID over 128 (Proto 0x%x)", m_nNumber);
                m_nState = CMDERR;
                break;
            }
            const DWORD content = stream.BlockContent();
            // Bounded by the packet and by the block, so m_nBlockDone cannot pass the content
            // size. With 220 bytes of content and 100 left in the packet, 100 are taken now and
            // 120 from the next packet, which completes the block.
            const DWORD take = std::min<DWORD>(size - at, content - stream.m_nBlockDone);
            if (stream.m_nSubState == CPreviewStream::DEVMODE) stream.TakeDevMode(data + at, take);
            stream.m_nBlockDone += take;
            at += take;
            if (stream.m_nBlockDone == content) {
                // Without this reset the old header would still count as complete, and the same
                // block would begin again instead of the next header being read.
                stream.m_nHeaderCount = 0;
                stream.m_nSubState = CPreviewStream::BLOCK_HEADER;
            }
            break;
        }
        // There is no way back to block headers from here: all remaining bytes of this packet and
        // of later ones are EMF data.
        case CPreviewStream::EMF_DATA: {
            if (!stream.HasJob()) {
                OpenPreviewJob();
                if (m_nState == CMDERR) {
                    stream.m_nSubState = CPreviewStream::DONE;
                    break;
                }
            }
            WRITETOVUVOVE(stream.Handle(), data + at, size - at, sequence);
            at = size;
            if (stream.HasJob() && m_nState != CMDERR) {
                // For a middle packet the work is done. For the last one a non-empty ring means
                // asynchronous writes are still under way, and HandleWriteCompleteEvent writes the
                // end after they finish. Only with an empty ring is the end written here.
                if (!last || !stream.IsRingEmpty()) break;
                // Written at once: the job's data is complete.
                WRITETOVUVOVE(stream.Handle(), nullptr, 0, 0);
                if (m_nState != CMDERR) {
                    stream.m_nSubState = CPreviewStream::DONE;
                    break;
                }
            }
            // No job could be opened, or a write failed.
            CVuVove* preview = stream.Component() != nullptr ? stream.Component() : m_Context.Preview();
            // The error is fetched for the trace only; the job is ended whether or not the
            // component names one.
            const int error = preview != nullptr && preview->GetModule() != nullptr ? preview->QVEMFGetLastError() : 0;
            if (error != 0) {
                QV_TRACE(1, "CProto::ProcessPrintStream", "Writing data to the VUVove failed with error %i. (Proto 0x%x)",
                         -error, m_nNumber);
            }
            if (stream.HasJob()) {
                QV_TRACE(4, "CProto::ProcessPrintStream", "QVEMFCloseJob (Proto 0x%x)", m_nNumber);
                stream.CloseJob();
            }
            stream.ForgetJob();
            m_nState = CMDERR;
            stream.m_nSubState = CPreviewStream::DONE;
            break;
        }
        // DONE also lands here, so bytes after the end of the stream fail the packet. CMDERR is
        // needed to leave the loop, since nothing was consumed.
        default:
            QV_TRACE(1, "CProto::ProcessPrintStream", "ProcessPrintStream: unexpected state %d (Proto 0x%x)",
                     stream.m_nSubState, m_nNumber);
            m_nState = CMDERR;
            break;
        }
    }
    return m_nState != CMDERR ? TRUE : FALSE;
}

// Does nothing unless an ack is held, so several events may call it and the peer still gets one
// answer. The flag is cleared before the send. It takes no lock itself; the event handlers call it
// with the preview lock held.
void CProto::ReleaseHeldAck(BYTE ack)
{
    CPreviewStream& stream = m_Job.Preview();
    if (!stream.m_bAckHeld) return;
    stream.m_bAckHeld = FALSE;
    QV_SEND_ACK(this, ack);
}

// Decides when the peer hears about a packet that has been parsed and written. Holding back the
// ack is the brake on the peer: a middle packet waits for room in the ring, the last one for the
// end of the job.
void CProto::AnswerPreviewPacket(BOOL last)
{
    CPreviewStream& stream = m_Job.Preview();
    Hold hold(stream.Lock());
    if (!last) {
        if (!stream.IsRingFull()) {
            QV_TRACE(8, "CProto::CMD_SendPrintDataCompr", "VUVove-Queue has still space left, sending ACK right away..");
            QV_SEND_ACK(this, QV_ACK_OK);
        } else {
            stream.m_bAckHeld = TRUE;
            QV_TRACE(8, "CProto::CMD_SendPrintDataCompr",
                     "we did not acknowledge a packet.. this should be done later then");
        }
        // An error state left by sending the ack must not be overwritten with WAITPACKETHEADER.
        if (m_nState == CMDERR) return;
        m_Job.RestartPacketHeader();
        m_nState = WAITPACKETHEADER;
        return;
    }
    // Set before anything is held, because the handlers use it to tell an ack that waits for ring
    // space from one that waits for the end of the job.
    stream.m_bLastPacket = TRUE;
    if (!stream.WasOpened()) {
        // The stream ended before its EMF data: there is nothing the component could show or print.
        QV_TRACE(1, "CProto::CMD_SendPrintDataCompr", "EMF job ended before its EMF data began (Proto 0x%x)",
                 m_nNumber);
        QV_SEND_ACK(this, QV_ACK_ERROR);
        m_nState = CMDERR;
        return;
    }
    m_nState = GOTDATA;
    // Writes are still outstanding, so the job is neither closed nor answered here; the
    // component's events do both later.
    if (!stream.IsRingEmpty()) {
        stream.m_bAckHeld = TRUE;
        QV_TRACE(8, "CProto::CMD_SendPrintDataCompr", "we did not acknowledge a packet.. this should be done later then");
        return;
    }
    // Written synchronously: the job is complete, and handed on before the answer.
    if (stream.HasJob() && (m_Job.JobFlags() & QV_JOBFLAG_WAIT_RESULT) != 0) {
        QV_TRACE(4, "CProto::CMD_SendPrintDataCompr", "QVEMFCloseJob (Proto 0x%x)", m_nNumber);
        stream.CloseJob();
        stream.ForgetJob();
    }
    QV_SEND_ACK(this, QV_ACK_OK);
    if (m_Job.IsClosePending()) OnConnClose();
}

// Entry point for the component's events; it holds the lock for all four handlers. An empty ring
// means no write or print result is awaited, so late or repeated events are dropped here.
void CProto::ProcessAsynchronousWriteResult(UINT event)
{
    CPreviewStream& stream = m_Job.Preview();
    Hold hold(stream.Lock());
    if (stream.IsRingEmpty()) {
        QV_TRACE(8, "CProto::ProcessAsynchronousWriteResult",
                 "Got asynchronous VUVove notification %u. no asynchronous operation pending -> ignore event (Proto "
                 "0x%x) ",
                 event, m_nNumber);
        return;
    }
    QV_TRACE(8, "CProto::ProcessAsynchronousWriteResult", "Got asynchronous VUVove notification %u. (Proto 0x%x)",
             event, m_nNumber);
    switch (event) {
    case QVEMF_EVENT_WRITE_COMPLETE: HandleWriteCompleteEvent(); break;
    case QVEMF_EVENT_WRITE_ERROR: HandleWriteErrorEvent(); break;
    case QVEMF_EVENT_PRINTED: HandlePrintjobPrintedEvent(); break;
    case QVEMF_EVENT_FAILED: HandlePrintjobFailedEvent(); break;
    default: break;
    }
}

// Each completion takes the oldest entry. Say 5000 bytes of packet 7 and 4000 of the last packet
// are queued: the first event leaves 4000 outstanding, the second finds the last data done and
// writes the end, which queues an entry of size 0. The third event takes that one and, if a print
// result is wanted, queues another empty entry to wait for it.
void CProto::HandleWriteCompleteEvent()
{
    CPreviewStream& stream = m_Job.Preview();
    if (!stream.HasJob()) return;
    // Must be read before Take removes the entry: a size equal to the whole outstanding amount
    // shows that this was the last data.
    const DWORD before = stream.Outstanding();
    const CPreviewStream::CSlot slot = stream.Take();
    if (slot.Sequence == 0 && slot.Size == before && stream.IsRingEmpty()) {
        // The job's last write has completed.
        if (stream.m_nSubState == CPreviewStream::DONE) {
            if (slot.Size != 0) {
                QV_TRACE(1, "CProto::HandleWriteCompleteEvent",
                         "Final zero-packet for VUVove job not detected in queue. (Proto 0x%x)", m_nNumber);
            }
        } else if (slot.Size != 0) {
            QV_TRACE(8, "CProto::HandleWriteCompleteEvent", "Final QVEMFWriteData{Async} (Proto 0x%x)", m_nNumber);
            WRITETOVUVOVE(stream.Handle(), nullptr, 0, 0);
            QV_TRACE(8, "CProto::HandleWriteCompleteEvent", "Final QVEMFWriteData{Async} finished (Proto 0x%x)",
                     m_nNumber);
            stream.m_nSubState = CPreviewStream::DONE;
            // The end could not be queued, so no further completion would come to release the ack;
            // everything is settled now.
            if (m_nState == CMDERR) {
                // The component would not take the job's end: the job is over.
                ReleaseHeldAck(QV_ACK_ERROR);
                stream.CloseJob();
                OnConnClose();
            }
            // Otherwise the final write completes later.
            return;
        } else {
            QV_TRACE(8, "CProto::HandleWriteCompleteEvent", "Final QVEMFWriteData{Async} finished (Proto 0x%x)",
                     m_nNumber);
            stream.m_nSubState = CPreviewStream::DONE;
        }
        if ((m_Job.JobFlags() & QV_JOBFLAG_WAIT_RESULT) != 0) {
            // The ring stays non-empty until the print result arrives.
            stream.Push(0, 0);
        } else {
            ReleaseHeldAck(QV_ACK_OK);
            if (m_Job.IsClosePending()) OnConnClose();
        }
        return;
    }
    // This completion made room in the ring, so the peer may send its next packet. The ack of the
    // last packet is left out, as it waits for the job's end and not for space.
    if (stream.m_bAckHeld && !stream.m_bLastPacket && !stream.IsRingFull()) {
        QV_TRACE(8, "CProto::HandleWriteCompleteEvent",
                 "got asynchronous HandleWriteCompleteEvent from VUVove which needs ACK packet...");
        ReleaseHeldAck(QV_ACK_OK);
    }
}

// Prefers the error of this job, if the component can report one and the job is still open, since
// a closed handle must not be passed in again. A job error of 0 falls through to the component's
// general last error.
int CProto::PreviewJobError()
{
    CPreviewStream& stream = m_Job.Preview();
    CVuVove* preview = stream.Component();
    if (preview == nullptr || preview->GetModule() == nullptr) return 0;
    if (stream.HasJob() && !stream.IsClosed() && preview->HasJobGetLastError()) {
        const int error = preview->QVEMFJobGetLastError(stream.Handle());
        if (error != 0) return error;
    }
    return preview->QVEMFGetLastError();
}

void CProto::HandleWriteErrorEvent()
{
    CPreviewStream& stream = m_Job.Preview();
    if (!stream.HasJob()) return;
    // From now on WRITETOVUVOVE drops the data of further packets, except those with sequence 0.
    m_bJobFailed = TRUE;
    // The peer learns of the failure with the ack it waits for.
    ReleaseHeldAck(QV_ACK_ERROR);
    // Asked before the close, because the job's own error can be read only while the job is open.
    const int error = PreviewJobError();
    if (error != QVEMF_NO_ERROR_TO_REPORT) {
        QV_TRACE(1, "CProto::HandleWriteErrorEvent", "Asynchronous VUVove write failed with error %d. (Proto 0x%x)",
                 error, m_nNumber);
        stream.CloseJob();
    }
    if (m_Job.IsClosePending()) OnConnClose();
}

// The normal end of a job that waits for its print result. Emptying the ring removes the waiting
// entry, so later events are ignored and no more temporary rejects go out. The job is closed
// before the ack, so the peer's OK means printed and closed.
void CProto::HandlePrintjobPrintedEvent()
{
    QV_TRACE(8, "CProto::HandlePrintjobPrintedEvent", "Entering CProto::HandlePrintjobPrintedEvent");
    CPreviewStream& stream = m_Job.Preview();
    if (!stream.HasJob() || (m_Job.JobFlags() & QV_JOBFLAG_WAIT_RESULT) == 0) return;
    stream.EmptyRing();
    QV_TRACE(4, "CProto::HandlePrintjobPrintedEvent", "QVEMFCloseJob (Proto 0x%x)", m_nNumber);
    stream.CloseJob();
    stream.ForgetJob();
    ReleaseHeldAck(QV_ACK_OK);
    if (m_Job.IsClosePending()) OnConnClose();
}

// Reached from the component's event and from StopPrint, which does not check the ring first. The
// peer gets a reject only if an ack is being held.
void CProto::HandlePrintjobFailedEvent()
{
    CPreviewStream& stream = m_Job.Preview();
    Hold hold(stream.Lock());
    if (!stream.HasJob()) return;
    m_bJobFailed = TRUE;
    if (stream.m_bAckHeld) {
        if (stream.m_bLastPacket && m_nState == GOTDATA) {
            QV_TRACE(4, "CProto::HandlePrintjobFailedEvent",
                     "Got HandlePrintjobFailedEvent after last incoming packet. sending reject/abort ack");
        }
        ReleaseHeldAck(QV_ACK_ERROR);
    }
    if (!stream.IsClosed()) {
        const int error = PreviewJobError();
        if (error != QVEMF_NO_ERROR_TO_REPORT) {
            QV_TRACE(1, "CProto::HandlePrintjobFailedEvent", "Printing document via VUVove failed with error %d. (Proto 0x%x)",
                     error, m_nNumber);
            stream.CloseJob();
        }
    }
    if (m_Job.IsClosePending()) OnConnClose();
}

// Both marks are set before the handler runs, and they stay even if no preview job is open yet:
// the handler then returns at once, but data written later is still dropped. CloseViewJob treats
// code 1 specially.
void CProto::StopPrint(int code)
{
    Hold hold(m_Job.Preview().Lock());
    m_bJobFailed = TRUE;
    m_nStopPrint = code;
    HandlePrintjobFailedEvent();
}

// Tells a waiting peer that the job is still alive. It sends nothing unless an ack is held and its
// reason still stands: the ring is full or the last packet is waiting for the job's end.
void CProto::SendTempRejectsIfRequired()
{
    CPreviewStream& stream = m_Job.Preview();
    Hold hold(stream.Lock());
    if (stream.IsRingEmpty() || !stream.m_bAckHeld) return;
    if (!stream.IsRingFull() && !stream.m_bLastPacket) return;
    if (!stream.IsTempRejectDue()) return;
    CVuVove* preview = stream.Component();
    // A component that cannot say whether a job is active is taken to be still working, and the
    // peer gets the ordinary temporary reject.
    if (stream.HasJob() && !stream.IsClosed() && preview != nullptr && preview->HasIsJobActive() &&
        !preview->QVEMFIsJobActive(stream.Handle())) {
        QV_TRACE(1, "CProto::SendTempRejectsIfRequired", "VUVove job has become inactive -> cancel printjob. (Proto 0x%x)",
                 m_nNumber);
        stream.NoteProgress();
        // The held ack: the job is over.
        stream.m_bAckHeld = FALSE;
        const BYTE reject = QV_ACK_ERROR;
        SendToPeer(&reject, 1);
        m_nState = CMDERR;
        stream.CloseJob();
        stream.ForgetJob();
        // The answer comes outside the receive path, so the protocol ends here.
        OnConnClose();
        return;
    }
    QV_TRACE(4, "CProto::SendTempRejectsIfRequired", "Sending packet temp reject ... (Proto 0x%x)", m_nNumber);
    // Starts the waiting time anew, so the next reject goes out only after another full interval.
    // The ack stays held, because this byte is not the packet's final answer.
    stream.NoteProgress();
    const BYTE busy = QV_ACK_TEMP_REJECT;
    SendToPeer(&busy, 1);
}

// Closes the job but keeps its record, so a second call sees it as closed and does not reach the
// component again.
void CProto::ClosePreviewJob()
{
    CPreviewStream& stream = m_Job.Preview();
    Hold hold(stream.Lock());
    if (!stream.HasJob() || stream.IsClosed()) return;
    QV_TRACE(4, "CRecSocket::ClosePreviewJobs", "QVEMFCloseJob called for %p", stream.Handle());
    stream.CloseJob();
}

// Closes the job and also forgets it, so later events and closes find none.
void CProto::CloseViewJob()
{
    CPreviewStream& stream = m_Job.Preview();
    Hold hold(stream.Lock());
    if (!stream.HasJob()) return;
    CVuVove* preview = stream.Component();
    // Only for a component without asynchronous writes, where the end can be written and is
    // finished before the close. Sequence 0 gets it past the stop check in WRITETOVUVOVE.
    if (m_nStopPrint == 1 && preview != nullptr && !preview->HasWriteDataAsync() &&
        (m_Job.JobFlags() & QV_JOBFLAG_WAIT_RESULT) != 0) {
        // The job's end is written before it is closed; data after the stop was dropped.
        WRITETOVUVOVE(stream.Handle(), nullptr, 0, 0);
    }
    stream.CloseJob();
    stream.ForgetJob();
}
