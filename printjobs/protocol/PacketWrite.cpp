/*
 * Inflates and writes a packet, and brings the end of a pooled write back to the thread that
 * started it. Start enters the protocol object under a fresh number and queues a task; the task
 * runs the write and posts the number to the starting thread's answer window, whose procedure
 * takes the object out of the map and calls it. The worker knows only the number, so after Forget
 * a late message finds no entry and does nothing.
 */
#include "printjobs/protocol/PacketWrite.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <new>

#include "printjobs/output/PrintObj.h"
#include "printjobs/protocol/PacketInflate.h"
#include "printjobs/protocol/PacketWriterPool.h"
#include "printjobs/protocol/Proto.h"
#include "printjobs/protocol/ThreadAnswerWindow.h"

namespace {

constexpr const char16_t* kAnswerWindowClass = u"OrvPacketWriteAnswer";
constexpr UINT WM_PACKET_WRITTEN = WM_USER + 0x2A1;

std::atomic<LPARAM> g_lastNumber{0};

// Protocol objects with a packet write under way, by number; each is entered and taken out on its own
// thread, which is also the only thread its answer window runs on.
std::mutex g_waitingLock;
std::map<LPARAM, CProto*> g_waiting;

CProto* TakeWaiting(LPARAM number)
{
    std::lock_guard<std::mutex> hold(g_waitingLock);
    auto it = g_waiting.find(number);
    if (it == g_waiting.end()) return nullptr;
    CProto* proto = it->second;
    g_waiting.erase(it);
    return proto;
}

LRESULT AnswerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_PACKET_WRITTEN) {
        // The map's lock is free again before the call, so OnPacketWritten may itself reach Start
        // or Forget, which take it.
        if (CProto* proto = TakeWaiting(lParam)) proto->OnPacketWritten();
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

std::once_flag g_answerClass;
thread_local CThreadAnswerWindow t_answerWindow(kAnswerWindowClass, AnswerWindowProc, g_answerClass);

}  // namespace

void CPacketWrite::Run()
{
    // The announced size is bounded; a packet of 0 bytes gets a buffer all the same.
    m_pPlain.reset(new (std::nothrow) BYTE[std::max<DWORD>(m_nPlainSize, 1)]);
    if (!m_pPlain) {
        // The inflate code stays 0 here, which equals Z_OK, so NoMemory has to be read before
        // InflateResult.
        m_bNoMemory = TRUE;
    } else {
        uLongf size = m_nPlainSize;
        m_nInflate = InflatePacket(m_pPlain.get(), &size, m_pCompressed, m_nCompressedSize);
        if (m_nInflate == Z_OK) {
            m_nPlainSize = static_cast<DWORD>(size);
            if (m_pOutput != nullptr) {
                m_nWriteError = m_pOutput->WritePrintStream(m_pPlain.get(), m_nPlainSize, m_bLast, m_bFirst);
                m_pPlain.reset();
            }
        }
    }
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_bDone = true;
    }
    m_doneChanged.notify_all();
}

void CPacketWrite::Wait()
{
    std::unique_lock<std::mutex> hold(m_lock);
    m_doneChanged.wait(hold, [this] { return m_bDone; });
}

LPARAM CPacketWrite::Start(CPacketWriterPool& pool, const std::shared_ptr<CPacketWrite>& write, CProto* proto)
{
    const LPARAM number = ++g_lastNumber;
    // Fetched before the task is made: the window is thread_local, and inside the task this would
    // be the pool thread's own.
    const HWND window = t_answerWindow.Get();
    {
        std::lock_guard<std::mutex> hold(g_waitingLock);
        // Entered before Submit, since the task may end and post its message before Submit
        // returns.
        g_waiting[number] = proto;
    }
    // The captured shared_ptr keeps the write alive until the task is gone, even if the caller
    // drops its own.
    pool.Submit([write, window, number] {
        write->Run();
        PostMessageW(window, WM_PACKET_WRITTEN, 0, number);
    });
    return number;
}

void CPacketWrite::Forget(LPARAM number)
{
    std::lock_guard<std::mutex> hold(g_waitingLock);
    g_waiting.erase(number);
}
