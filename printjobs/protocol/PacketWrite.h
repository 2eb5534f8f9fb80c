// One packet of a print job on its way to the job's output: inflated and written, on a thread of the
// packet writers (PacketWriterPool.h) or on the connection's own thread. While the write is under way
// its connection leaves the job's output and the packet's buffer alone; a pool's write posts
// WM_PACKET_WRITTEN with its number to the answer window of the connection's thread, where the
// protocol object it is entered under sends the packet's answer.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/Window.h"
#include "platform/WinTypes.h"

class CPrinterObj;
class CProto;
class CPacketWriterPool;

class CPacketWrite {
public:
    // Without `output` the packet is only inflated, and its bytes kept for the caller (Plain).
    CPacketWrite(CPrinterObj* output, const BYTE* compressed, DWORD compressedSize, DWORD plainSize, BOOL last,
                 BOOL first)
        : m_pOutput(output), m_pCompressed(compressed), m_nCompressedSize(compressedSize), m_nPlainSize(plainSize),
          m_bLast(last), m_bFirst(first)
    {
    }
    CPacketWrite(const CPacketWrite&) = delete;
    CPacketWrite& operator=(const CPacketWrite&) = delete;

    // Inflates the packet and writes it to the output; then the write counts as done.
    void Run();
    // Returns once Run has ended.
    void Wait();

    // The results, read after Run or Wait. A buffer that could not be had, zlib's code of the inflate,
    // the output's error (0: written), and the inflated size.
    BOOL NoMemory() const { return m_bNoMemory; }
    int InflateResult() const { return m_nInflate; }
    DWORD WriteError() const { return m_nWriteError; }
    DWORD PlainSize() const { return m_nPlainSize; }
    const BYTE* Plain() const { return m_pPlain.get(); }

    // Hands the write to `pool`; `proto` hears of its end on the calling thread (its answer window),
    // unless it was taken out with Forget first. The number for Forget.
    static LPARAM Start(CPacketWriterPool& pool, const std::shared_ptr<CPacketWrite>& write, CProto* proto);
    static void Forget(LPARAM number);

private:
    CPrinterObj* m_pOutput;
    std::unique_ptr<BYTE[]> m_pPlain;
    const BYTE* m_pCompressed;
    DWORD m_nCompressedSize;
    DWORD m_nPlainSize;
    BOOL m_bLast;
    BOOL m_bFirst;
    BOOL m_bNoMemory = FALSE;
    int m_nInflate = 0;
    DWORD m_nWriteError = 0;

    std::mutex m_lock;
    std::condition_variable m_doneChanged;
    bool m_bDone = false;
};
