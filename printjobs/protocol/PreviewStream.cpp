/*
 * Turns a stream of EMF blocks into what a preview component needs: a DEVMODE buffer, an open
 * mode, a job record and a ring of writes still under way. BeginDevMode sizes the buffer,
 * TakeDevMode fills it at the parser's position, and GetOpenMode and DevModeForJob read it once
 * the block is complete. Push and Take keep the byte total in step with the ring's two indices.
 * Apart from SetClock, these methods take no lock themselves; the caller holds Lock() around them.
 */
#include "printjobs/protocol/PreviewStream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/log/DebugLog.h"
#include "platform/PerformanceCounter.h"
#include "printjobs/protocol/ProtoWire.h"

namespace {

// Where a DEVMODE keeps its own size and the size of the driver's part behind it.
constexpr std::size_t kDmSizeOffset = 68;
constexpr std::size_t kDmDriverExtraOffset = 70;
// The private signature at the end of the driver's part: "QVPD" and a u32 of option bits.
constexpr BYTE kPrivateSignature[4] = {'Q', 'V', 'P', 'D'};
constexpr DWORD kPrivateTrailer = 8;

ULONGLONG PerformanceMilliseconds()
{
    LARGE_INTEGER frequency{};
    LARGE_INTEGER count{};
    if (!QueryPerformanceFrequency(&frequency) || !QueryPerformanceCounter(&count) || frequency.QuadPart <= 0)
        return 0;
    // Dividing the frequency first avoids multiplying a large count by 1000: at 10,000,000 ticks a
    // second the divisor is 10,000, so 50,000,000 ticks give 5000 ms. The fallback of 1 prevents a
    // division by zero below 1000 ticks a second.
    return static_cast<ULONGLONG>(count.QuadPart / (frequency.QuadPart / 1000 > 0 ? frequency.QuadPart / 1000 : 1));
}

}  // namespace

CPreviewStream::CPreviewStream()
    : m_Clock(PerformanceMilliseconds), m_Slots(new CSlot[RING_SLOTS])
{
}

CPreviewStream::~CPreviewStream() = default;

void CPreviewStream::SetClock(Clock clock)
{
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    m_Clock = clock ? std::move(clock) : Clock(PerformanceMilliseconds);
}

// Drops the job handle without closing the job, so a job still open must go through CloseJob
// first.
void CPreviewStream::Reset()
{
    m_nHeaderCount = 0;
    std::memset(m_Header, 0, sizeof m_Header);
    m_nBlockDone = 0;
    m_nSubState = BLOCK_HEADER;
    m_DevMode.clear();
    m_DevMode.shrink_to_fit();
    m_nDevModeBlocks = 0;
    m_pPreview = nullptr;
    m_hJob = nullptr;
    m_bClosed = FALSE;
    m_bOpened = FALSE;
    EmptyRing();
    m_bAckHeld = FALSE;
    m_bLastPacket = FALSE;
    // The record may still point into the DEVMODE buffer released above.
    m_JobInfo.pDevMode = nullptr;
}

DWORD CPreviewStream::BlockLength() const
{
    return GetLe32(m_Header + 1);
}

BOOL CPreviewStream::BeginDevMode(DWORD blockLength)
{
    // Cleared before the checks, so a refused block leaves no earlier DEVMODE behind.
    m_DevMode.clear();
    if (blockLength > MAX_DEVMODE_BLOCK || m_nDevModeBlocks >= MAX_DEVMODE_BLOCKS) return FALSE;
    ++m_nDevModeBlocks;
    try {
        // Zero-filled, so bytes the stream never delivers read as 0.
        m_DevMode.assign(blockLength, 0);
    } catch (const std::bad_alloc&) {
        m_DevMode.clear();
        return FALSE;
    }
    return TRUE;
}

void CPreviewStream::TakeDevMode(const BYTE* data, DWORD size)
{
    // The block's content follows its 5-byte header; the DEVMODE buffer holds the block's length.
    const std::size_t at = m_nBlockDone;
    // Keeps the subtraction below from wrapping. m_nBlockDone is only read here; the caller
    // advances it after each piece.
    if (at >= m_DevMode.size()) return;
    const std::size_t take = std::min<std::size_t>(size, m_DevMode.size() - at);
    std::memcpy(m_DevMode.data() + at, data, take);
}

BOOL CPreviewStream::GetOpenMode(int& mode) const
{
    mode = QVEMF_OPEN_MODE;
    const std::size_t block = m_DevMode.size();
    if (block < MIN_DEVMODE) return TRUE;
    const DWORD size = GetLe16(m_DevMode.data() + kDmSizeOffset);
    const DWORD extra = GetLe16(m_DevMode.data() + kDmDriverExtraOffset);
    // Both sizes come from the stream; this bound keeps the trailer pointer below inside the
    // buffer.
    if (size + extra > block) return FALSE;
    if (extra >= kPrivateTrailer) {
        const BYTE* trailer = m_DevMode.data() + size + extra - kPrivateTrailer;
        if (std::memcmp(trailer, kPrivateSignature, sizeof kPrivateSignature) == 0) {
            const DWORD options = GetLe32(trailer + sizeof kPrivateSignature);
            // Option bits 0x18 give 3 * 256 + 5 = 773, and 0x08 gives 261; without the signature
            // the mode stays 5.
            mode = static_cast<int>((options >> 3) & 3) * 256 + QVEMF_OPEN_MODE;
        }
    }
    return TRUE;
}

void* CPreviewStream::DevModeForJob()
{
    return m_DevMode.size() >= MIN_DEVMODE ? m_DevMode.data() : nullptr;
}

void CPreviewStream::PrepareJobInfo(const CString& printer, const CString& document, const CString& user,
                                    HWND window)
{
    m_strPrinter = printer;
    m_strDocument = document;
    m_strUser = user;
    m_JobInfo = QVEMFJOBINFO{};
    // These pointers borrow the member strings' buffers, so the record holds good only until those
    // strings change.
    m_JobInfo.pPrinterName = m_strPrinter.GetString();
    m_JobInfo.pDocumentName = m_strDocument.GetString();
    m_JobInfo.pUserName = m_strUser.GetString();
    m_JobInfo.hNotifyWindow = window;
    m_JobInfo.pDevMode = nullptr;
}

void CPreviewStream::SetJob(CVuVove* preview, HANDLE job)
{
    m_pPreview = preview;
    m_hJob = job;
    m_bClosed = FALSE;
    // A null job leaves m_bOpened as it was; only Reset clears it.
    if (job != nullptr) m_bOpened = TRUE;
}

BOOL CPreviewStream::CloseJob()
{
    EmptyRing();
    if (m_hJob == nullptr || m_bClosed) return FALSE;
    // Set before the component is called, so a nested CloseJob on the same thread returns FALSE
    // instead of closing twice.
    m_bClosed = TRUE;
    if (m_pPreview != nullptr) m_pPreview->QVEMFCloseJob(m_hJob);
    return TRUE;
}

void CPreviewStream::ForgetJob()
{
    m_hJob = nullptr;
    m_bClosed = FALSE;
}

void CPreviewStream::Push(DWORD size, DWORD sequence)
{
    // Nothing here checks for room, so the caller tests IsRingFull() first. After slot 8191 the
    // head returns to 0.
    m_Slots[m_nHead] = CSlot{size, sequence};
    m_nOutstanding += size;
    m_nHead = (m_nHead + 1) % RING_SLOTS;
}

CPreviewStream::CSlot CPreviewStream::Take()
{
    const CSlot slot = m_Slots[m_nTail];
    m_nTail = (m_nTail + 1) % RING_SLOTS;
    // The clamp keeps the unsigned total from wrapping below zero.
    m_nOutstanding -= std::min(m_nOutstanding, slot.Size);
    return slot;
}

void CPreviewStream::EmptyRing()
{
    m_nHead = 0;
    m_nTail = 0;
    m_nOutstanding = 0;
}
