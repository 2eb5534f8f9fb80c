// The protocol object of one print connection. The transport that owns it hands it every received
// piece (GetReceivedData) and the peer's close (OnConnClose); it collects the 36-byte command header,
// checks it, answers each step with an acknowledgement byte through the transport's Send, and runs
// the command's data phase. The pool and the listeners read its state and its finished flag to decide
// which connections to keep.
//
// Every call happens on the thread that owns the connection. The one thread of its own, the message
// box of a server message, touches no protocol object: it posts its answer back to that thread
// (ProtoMessage.cpp).
//
// What it needs of the run-time core comes from the connection context it is made with
// (ConnectionContext.h).
//
// The object keeps the command header, the state switch and the acknowledgements; each command's
// data phase keeps its state in an object of its own, whose file is named after it.
//
// The files: Proto.cpp (construction, the receive dispatch, the command header, acknowledgements,
// close), ProtoCommands.cpp (the commands), ProtoPrinterIdList.cpp (the printer-ID list),
// ProtoPrinterProps.cpp with PropertyRequestPhase.h and AsyncPropertyRequest.h (printer properties
// and status), ProtoRemoteConf.cpp with RemoteConfPhase.h (remote configuration), ProtoMessage.cpp
// with MessagePhase.h (server messages), ProtoJobData.cpp with JobReceptionPhase.h (the job header,
// the packet framing and the file of print jobs, and the receive file), ProtoJobOutput.cpp (the
// packets' data and the job's output), ProtoPreview.cpp with PreviewStream.h (the preview stream of
// EMF jobs), DUDizaSSL.h (TLS), ProtoWire.h (the bytes).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "classlib/Object.h"
#include "classlib/String.h"
#include "printjobs/core/ConnectionContext.h"
#include "printjobs/protocol/DUDizaSSL.h"
#include "printjobs/protocol/JobReceptionPhase.h"
#include "printjobs/protocol/MessagePhase.h"
#include "printjobs/protocol/PacketWrite.h"
#include "printjobs/protocol/PropertyRequestPhase.h"
#include "printjobs/protocol/RemoteConfPhase.h"
#include "printjobs/protocol/ProtoWire.h"

class CommunicationBase;
class CConnectionContext;
class CommunicationSocketAsync;
class CPrinterInfo;
class CVuVove;

// Sends an acknowledgement through the tracing entry, naming the calling place.
#define QV_SEND_ACK(proto, ack) (proto)->SendAckFrom((ack), __FILE_NAME__, __LINE__)

class CConfiguration;

class CProto : public CObject {
public:
    // States; 2 and 12 have no name of their own.
    enum State : int {
        CREATED = 0,
        WAITFIRSTHEADER = 1,
        WAITHEADER_TLS = 2,  // TLS is up; the next header arrives encrypted
        WAITFORHEADER = 3,
        WAITFORHTTPREQ = 4,
        CMDERR = 5,
        GETFILE = 6,
        GOTFILE = 7,
        WAITJOBHEADER = 8,
        WAITPACKETHEADER = 9,
        GETDATA = 10,
        GOTDATA = 11,
        TLSHANDSHAKE = 12,
    };

    // Modes: a connection to a peer (answers go to the owner), the virtual driver (nothing is sent).
    static constexpr int MODE_PEER = 0;
    static constexpr int MODE_VIRTUAL_DRIVER = 1;
    static constexpr int MODE_NONE = -1;

    // The configuration, the printer list, the preview loader and the core's calls come from `context`,
    // which outlives the object.
    CProto(int mode, CommunicationSocketAsync* owner, CConnectionContext& context);
    CProto(const CProto&) = delete;
    CProto& operator=(const CProto&) = delete;
    ~CProto() override;

    // The protocol starts: state WAITFIRSTHEADER, activity time now, the start byte sent. 0.
    int InitPeerConn();
    // One received piece of `length` bytes.
    void GetReceivedData(int length, const BYTE* piece);
    // The peer closed, or the protocol ended: the object is marked finished unless a server message
    // still waits for the user.
    void OnConnClose();

    int GetState() const { return m_nState; }
    static const char* GetStateName(int state);
    const char* GetStateName() const { return GetStateName(m_nState); }
    // CREATED, WAITFIRSTHEADER and WAITHEADER_TLS: no command has begun.
    BOOL IsIdle() const { return m_nState < WAITFORHEADER ? TRUE : FALSE; }
    BOOL IsStarted() const { return m_nState != CREATED ? TRUE : FALSE; }
    BOOL NoPrintDataYet() const { return m_Job.NoPrintDataYet(); }

    BOOL IsFinished() const { return m_bFinished; }
    void SetFinished(BOOL finished) { m_bFinished = finished != 0 ? TRUE : FALSE; }
    // Set while a server message is shown; the connection is kept until the user has answered.
    BOOL IsWaitingForUser() const { return m_bWaitForUser; }
    // The service still works out an answer it owes the peer (a property request runs, or the ack of
    // a preview job is held until the component has made room or printed it).
    BOOL IsAnswerPending() const
    {
        return m_Property.IsTimerActive() || IsPreviewAckHeld() || m_pWrite != nullptr ? TRUE : FALSE;
    }
    BOOL IsPreviewAckHeld() const;
    // Seconds (calendar time) of the protocol's start, rewritten by the pool's keep-alive.
    std::time_t GetLastActivityTime() const { return m_tLastActivity; }
    void SetLastActivityTime(std::time_t time) { m_tLastActivity = time; }

    // The object's number, shown in every trace line as "(Proto 0x%x)".
    DWORD GetNumber() const { return m_nNumber; }
    int GetMode() const { return m_nMode; }
    CommunicationSocketAsync* GetOwner() const { return m_pOwner; }

    // The handle of the job's preview job (0: none; a job the component has closed keeps its handle
    // until the protocol forgets it, so a late event for it still finds this object) and the number
    // of the connection's last property request (0: none).
    UINT_PTR GetPreviewJobHandle() const;
    int GetPropertyRequestNumber() const { return m_Property.Number(); }

    // Every answer byte goes this way: a set stop-print code turns it into 4, a failed preview job
    // into 0. The keep-alive probe goes through it too. 0 when the byte went out, -1 otherwise.
    int SendAckFrom(BYTE ack, const char* file, int line);
    // 0 when all bytes went to the owner, -1 when nothing could be sent (no owner, another mode, the
    // transport refused); a failed send ends the protocol.
    int SendToPeer(const void* bytes, DWORD length);

    // Entry points of the pool and the main window for the preview stream and the property requests
    // (ProtoPreview.cpp, ProtoPrinterProps.cpp). Without a preview job and without a property request
    // they find nothing to do, and say so.
    // An event of the preview component for this object's job (2 write complete, 4 write error,
    // 5 printed, 6 failed); ignored while no write is outstanding.
    void ProcessAsynchronousWriteResult(UINT event);
    // The pool's periodic pass: a held ack without progress for 60 s is answered with a temporary
    // reject (2), or, when the component says the job is no longer active, with 0 and the job's end.
    void SendTempRejectsIfRequired();
    // The job failed in the component (also after a stop): every later ack is 0, a held ack goes out
    // now, and the component's job is closed unless it reports nothing to say (-2).
    void HandlePrintjobFailedEvent();
    // The user stopped the preview (`code` 1) or closed its view (18): every later ack is 4 and the
    // job's further data is dropped.
    void StopPrint(int code);
    // Shut-down: the component's job is closed when it is still open.
    void ClosePreviewJob();
    // Closes the preview job (after a stop with its final write when the component writes
    // synchronously and the job waits for its result) and forgets its handle.
    void CloseViewJob();
    // The clock of the preview stream's temporary rejects, in milliseconds (tests set their own).
    void SetPreviewClock(CPreviewStream::Clock clock) { m_Job.Preview().SetClock(std::move(clock)); }

    // Re-arms the object for a job continued on another connection: state CREATED, the header, the
    // packet in progress and the TLS context start afresh with the new owner and mode; the job, its
    // output and its stored command stay. A header is then taken only for the stored job's data.
    void Attach(CommunicationSocketAsync* owner, int mode);
    void NotifyPropertyRequestFinished();
    void NotifyPropertyRequestTimeout();
    // The packet writers have written the packet handed to them (PacketWrite.h); on the owning thread.
    void OnPacketWritten();

    // The parsed fields of the last command header, for the transport's traces and tests.
    DWORD GetVersion() const { return m_Hdr.Version; }
    DWORD GetCommand() const { return m_Hdr.Command; }
    int GetPrinterId() const { return m_Hdr.PrinterId; }

    // The message box of a server message has been answered (ProtoMessage.cpp); on the owning thread.
    void OnMessageBoxDone(int result);

    // Appends the printer's entry of the printer-ID list, in the UTF-16 form with `wide`, else in the
    // UTF-8 form. FALSE, with nothing appended, when the printer cannot be described in that form (an
    // ID too high for it, or names that do not fit the entry's size field).
    static BOOL WritePrintIDListEntry(std::string& list, const CPrinterInfo& info, BOOL wide);

private:
    // Hands the bytes to the handler of the current state; each handler takes what belongs to its step
    // and the rest goes to the handler of the state it left.
    void DispatchReceived(const BYTE* data, std::size_t length);
    std::size_t WaitHeader(const BYTE* data, std::size_t length);
    void HandleConnServiceAck0(const BYTE* data, std::size_t length);
    void HandleCommand();
    BOOL CheckVersionNeeded(DWORD needed);
    // Passes the bytes through the TLS context once it is ready (decrypting received bytes, or
    // encrypting with `encrypt`); a plain copy otherwise. FALSE when nothing comes of them: no bytes,
    // a record not yet whole, or a failure (which ends the protocol).
    BOOL GetBufferData(const BYTE* data, std::size_t length, std::string& out, BOOL encrypt);
    // Hands the bytes to the owner as they are. 0 when all went out.
    int SendRaw(const void* bytes, std::size_t length);
    // The acceptance of a command that answers with data waits for that data, so that both leave in
    // one send (a peer that delays its ACKs would otherwise hold the data back by its delay). It goes
    // out alone at the end of the received bytes' handling at the latest.
    BOOL HoldsAck(BYTE ack) const;
    void SendHeldAck();
    BOOL m_bGathering = FALSE;  // inside the handling of received bytes
    BOOL m_bHoldNext = FALSE;   // the next send is the ack to hold
    std::string m_HeldAck;      // as it goes on the wire
    // One handshake step of command 16 with received bytes; what follows the handshake is kept for
    // the receive loop.
    std::size_t SSLHandshake(const BYTE* data, std::size_t length);

    // ProtoCommands.cpp
    std::size_t AnswerHttpRequest(const BYTE* data, std::size_t length);
    void CMD_SendConfigValue(DWORD command);
    void CMD_GetConfChangesNotification();
    void CMD_StartEncryption();
    void CMD_SendPrinterProps(int printerId);
    void CMD_SendPrinterStatus(int printerId);
    CString GetPeerName();

    // ProtoRemoteConf.cpp: commands 240 to 242 of a configuration client.
    void CMD_RemoteConfiguration(DWORD command);
    void CMD_GetConv();
    // Collects the configuration archive of command 241 until it reads whole.
    std::size_t CMD_PutConvData(const BYTE* data, std::size_t length);
    void ApplyPutConv(CConfiguration& received);
    void CMD_ReReadPrinterConf(DWORD options);

public:
    // Whether the peer at this numeric address may configure the service: a process of this
    // computer's administrators (root or the group lpadmin) at 127.0.0.1, also in its IPv4-mapped
    // IPv6 form, as the connection tells, or an address that RmtConf lists; addresses are compared as
    // parsed addresses, not as texts. Any local process reaches 127.0.0.1, and a relaying driver
    // brings remote bytes there, so the address alone admits no one.
    static BOOL CheckConvUserIP(const CString& address, CommunicationBase& connection);

private:

    // ProtoPrinterIdList.cpp
    void CMD_GetPrinterIDList(BOOL wide);

    // ProtoMessage.cpp
    BOOL StartMessage(DWORD length, DWORD kind);
    std::size_t CMD_SendMessage(const BYTE* data, std::size_t length);
    void ShowMessage();
    // The answer of a message box still on its way no longer finds this object.
    void ForgetMessageBox();

    // ProtoJobData.cpp
    std::size_t GetFile(const BYTE* data, std::size_t length);
    std::size_t GetJobHeader(const BYTE* data, std::size_t length);
    std::size_t CMD_SendPrintDataCompr(const BYTE* data, std::size_t length);

    // ProtoPreview.cpp: the preview stream of an EMF job.
    // The component, loaded when it is not yet; null when it cannot be.
    CVuVove* LoadedPreview();
    // The preview job record from the job header and the printer.
    void PrepareViewJobInfo();
    void OpenPreviewJob();
    // Writes to the component's job (nothing for no job, a closed job, and data after a stop or a
    // failure but the last); a failed write ends the protocol (CMDERR).
    void WRITETOVUVOVE(HANDLE job, const BYTE* data, DWORD size, DWORD sequence);
    void HandleWriteCompleteEvent();
    void HandleWriteErrorEvent();
    void HandlePrintjobPrintedEvent();
    // The answer after an EMF packet was written: now, or held until the component has made room or
    // printed the job.
    void AnswerPreviewPacket(BOOL last);
    // Sends the held ack, if one is held.
    void ReleaseHeldAck(BYTE ack);
    // The component's error for the job: its own, else the component's last.
    int PreviewJobError();
    // While attached: whether the header continues the stored job; FALSE after refusing it.
    BOOL CheckContinuation();

    // ProtoJobOutput.cpp: the job's output. The announced packet sizes within the configured bound
    // (MaxPacketSize) and within what all connections' packets may hold together, the compressed
    // buffer made; FALSE after answering with ack 0.
    BOOL BeginPacketData();
    void OnPacketComplete();
    // The answer to a packet that was inflated and written: the ack, or ack 0 or 4 and the protocol's
    // end.
    void FinishPacketWrite(const CPacketWrite& write, BOOL last);
    // A packet write under way ends (waiting for it) and is answered; the bytes that arrived meanwhile
    // are handled afterwards unless `closing`. With `answered` (the writers' message) a protocol that
    // ended is closed here; otherwise the handling of received bytes around the call does it.
    void CompletePacketWrite(BOOL closing, BOOL answered);
    // Received bytes (decrypted) through the state handlers, with the held answers sent afterwards.
    void DispatchGathered(const BYTE* data, std::size_t length);
    // The bound on packet sizes, from the running configuration.
    DWORD GetMaxPacketSize();
    // The EMF block stream of a preview job (ProtoPreview.cpp): its DEVMODE kept, other blocks passed
    // over, the EMF data written to the component's job, opened at its first byte; FALSE once the
    // protocol has ended.
    BOOL ProcessPrintStream(const BYTE* data, DWORD size);

    const DWORD m_nNumber;
    CConnectionContext& m_Context;
    std::time_t m_tLastActivity = 0;
    BOOL m_bFinished = FALSE;
    BOOL m_bWaitForUser = FALSE;
    BOOL m_bJobFailed = FALSE;
    int m_nStopPrint = 0;

    // A command header with its parsed fields: the one being collected, and a copy of the one before,
    // taken before each command is handled.
    struct CHeaderGroup {
        DWORD Count = 0;
        BYTE Header[QV_COMMAND_HEADER_SIZE] = {};
        DWORD Version = 0;
        DWORD Command = 0;
        DWORD Length = 0;
        DWORD Parameter = 0;
        int PrinterId = 0;
    };
    CHeaderGroup m_Hdr;
    CHeaderGroup m_Previous;

    CommunicationSocketAsync* m_pOwner = nullptr;
    int m_nMode = MODE_NONE;
    BOOL m_bFirstPiece = FALSE;
    DWORD m_dwFirstPieceTick = 0;

    int m_nState = CREATED;

    // The request of an HTTP probe (QV_MAX_HTTP_REQUEST bytes at most).
    std::string m_HttpRequest;
    // The remote configuration exchange (commands 240 to 242).
    CRemoteConfPhase m_RemoteConf;

    // Print jobs (commands 1, 7 and 13): the files, the job header, the packets and the output.
    CJobReceptionPhase m_Job;
    // The packet the packet writers have now (the job's output and the packet's buffer are theirs
    // meanwhile), its number, and the bytes that arrived meanwhile, handled after its answer.
    std::shared_ptr<CPacketWrite> m_pWrite;
    LPARAM m_nWriteNumber = 0;
    std::deque<std::string> m_HeldReceived;
    std::size_t m_nHeldBytes = 0;

    // Command 3: the text being collected.
    CMessagePhase m_Message;

    // The property request of command 17.
    CPropertyRequestPhase m_Property;

    // The TLS context of command 16, and the received bytes that followed the handshake.
    std::unique_ptr<CDUDizaSSL> m_pSSL;
    std::string m_TlsLeftover;

    // Continuation of a job: the first command of the connection and its printer, whether the object
    // was attached to a later connection, and whether that connection asked for the printer status.
    DWORD m_nStoredCommand = 0;
    int m_nStoredPrinterId = 0;
    BOOL m_bHaveStoredCommand = FALSE;
    BOOL m_bAttached = FALSE;
    BOOL m_bStatusSent = FALSE;

    static std::atomic<DWORD> s_nCounter;
};
