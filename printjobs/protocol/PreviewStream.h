// The preview stream of an EMF job, part of the job reception phase: the EMF block parser's state,
// the DEVMODE the stream brings, the preview job record and the job the component opened for it,
// and the write ring that counts what the component has not yet finished writing. The protocol object
// drives it (ProtoPreview.cpp) and answers the peer; this object keeps what the component was told,
// so that a job it has closed is never handed to it again.
//
// The packet handling, the component's events (through the listener) and the pool's temporary rejects
// may meet on different threads for a cloud connection, so everything here is used under Lock(), a
// recursive mutex: the packet handling holds it across the parser, which writes under it again.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "classlib/String.h"
#include "platform/WinTypes.h"
#include "printjobs/core/VuVoveHandler.h"

class CPreviewStream {
public:
    // Milliseconds of a steady clock; tests set their own.
    using Clock = std::function<ULONGLONG()>;

    static constexpr DWORD RING_SLOTS = 8192;
    // Above this many bytes outstanding the ring counts as full, and the peer waits for its ack.
    static constexpr DWORD MAX_OUTSTANDING = 0x3FFFFFF;
    // A held ack is followed by a temporary reject once this long has passed without progress.
    static constexpr ULONGLONG TEMP_REJECT_MS = 60000;
    // A DEVMODE block may not be larger than what the ring may hold, and a job may bring only a few.
    static constexpr DWORD MAX_DEVMODE_BLOCK = 0x4000000;
    static constexpr int MAX_DEVMODE_BLOCKS = 16;
    // A DEVMODE block of this many bytes or more is a DEVMODE the component is given.
    static constexpr DWORD MIN_DEVMODE = 220;

    CPreviewStream();
    CPreviewStream(const CPreviewStream&) = delete;
    CPreviewStream& operator=(const CPreviewStream&) = delete;
    ~CPreviewStream();

    std::recursive_mutex& Lock() const { return m_Lock; }
    void SetClock(Clock clock);
    ULONGLONG Now() const { return m_Clock(); }

    // A new job: the parser at its start, no DEVMODE, no job, the ring empty, no ack held.
    void Reset();

    // ---- The EMF block parser: block-header bytes so far, the header (type and u32 length), the
    // block's content bytes passed, and the step (0 block header, 1 DEVMODE, 2 EMF data, 3 skipping,
    // 4 done).
    enum SubState : int { BLOCK_HEADER = 0, DEVMODE = 1, EMF_DATA = 2, SKIPPING = 3, DONE = 4 };
    static constexpr DWORD BLOCK_HEADER_SIZE = 5;
    DWORD m_nHeaderCount = 0;
    BYTE m_Header[BLOCK_HEADER_SIZE] = {};
    DWORD m_nBlockDone = 0;
    int m_nSubState = BLOCK_HEADER;
    BYTE BlockType() const { return m_Header[0]; }
    DWORD BlockLength() const;
    DWORD BlockContent() const
    {
        const DWORD length = BlockLength();
        return length > BLOCK_HEADER_SIZE ? length - BLOCK_HEADER_SIZE : 0;
    }

    // ---- The DEVMODE of the stream: a new block replaces the one before. FALSE when the block is
    // beyond the bounds (its size, the job's count of DEVMODE blocks) or no memory can be had.
    BOOL BeginDevMode(DWORD blockLength);
    // Copies content bytes of the DEVMODE block, never beyond the block.
    void TakeDevMode(const BYTE* data, DWORD size);
    // The open mode for the job: 5, plus 256 times bits 3 and 4 of the option bits after a "QVPD"
    // signature at the end of the DEVMODE's private part. FALSE when the DEVMODE's own sizes run past
    // its block.
    BOOL GetOpenMode(int& mode) const;
    // The DEVMODE the component is given: none for a block below MIN_DEVMODE.
    void* DevModeForJob();

    // ---- The preview job record: printer, document and user name; the window that receives the
    // component's events.
    void PrepareJobInfo(const CString& printer, const CString& document, const CString& user, HWND window);
    QVEMFJOBINFO& JobInfo() { return m_JobInfo; }
    const CString& UserName() const { return m_strUser; }

    // ---- The job. The handle is kept after the job was closed, so a later event for it is still
    // matched, but the component is not called again for it.
    HANDLE Handle() const { return m_hJob; }
    BOOL HasJob() const { return m_hJob != nullptr ? TRUE : FALSE; }
    BOOL IsClosed() const { return m_bClosed; }
    // A job was opened for this stream (the EMF data began and the component took it).
    BOOL WasOpened() const { return m_bOpened; }
    void SetJob(CVuVove* preview, HANDLE job);
    CVuVove* Component() const { return m_pPreview; }
    // Closes the component's job once; TRUE when this call closed it. The ring goes with it.
    BOOL CloseJob();
    // The handle is forgotten (after a close that no event can answer any more).
    void ForgetJob();

    // ---- The write ring.
    struct CSlot {
        DWORD Size = 0;
        DWORD Sequence = 0;
    };
    BOOL IsRingEmpty() const { return m_nOutstanding == 0 && m_nHead == m_nTail ? TRUE : FALSE; }
    BOOL IsRingFull() const
    {
        return (m_nOutstanding > 0 && m_nHead == m_nTail) || m_nOutstanding > MAX_OUTSTANDING ? TRUE : FALSE;
    }
    DWORD Outstanding() const { return m_nOutstanding; }
    DWORD Queued() const { return (m_nHead + RING_SLOTS - m_nTail) % RING_SLOTS; }
    void Push(DWORD size, DWORD sequence);
    CSlot Take();
    void EmptyRing();
    // The time of the last write or temporary reject.
    void NoteProgress() { m_nLastWrite = Now(); }
    BOOL IsTempRejectDue() const { return Now() - m_nLastWrite >= TEMP_REJECT_MS ? TRUE : FALSE; }

    // ---- The ack the peer waits for: held back while the component is busy, released (or the job
    // aborted) on every path.
    BOOL m_bAckHeld = FALSE;
    // The job's last packet has been written.
    BOOL m_bLastPacket = FALSE;

private:
    mutable std::recursive_mutex m_Lock;
    Clock m_Clock;

    std::vector<BYTE> m_DevMode;
    int m_nDevModeBlocks = 0;

    CString m_strPrinter;
    CString m_strDocument;
    CString m_strUser;
    QVEMFJOBINFO m_JobInfo;

    CVuVove* m_pPreview = nullptr;
    HANDLE m_hJob = nullptr;
    BOOL m_bClosed = FALSE;
    BOOL m_bOpened = FALSE;

    std::unique_ptr<CSlot[]> m_Slots;
    DWORD m_nHead = 0;
    DWORD m_nTail = 0;
    DWORD m_nOutstanding = 0;
    ULONGLONG m_nLastWrite = 0;
};
