// Bytes from one producer passed on to a slow sink on a thread of their own, through a buffer of fixed
// size: the producer goes on while the sink works, and waits only when the buffer is full, so memory
// stays bounded whatever the stream's length.
//
// A sink failure ends the stream: what is still buffered is dropped, and the failure is returned by
// the next Write or by Drain. Stop ends the stream at once; the interrupt given to the constructor is
// called then so that a sink blocked in a call (a socket write) returns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Error.h"
#include "platform/WinTypes.h"

namespace platform::spooler::detail {

class BoundedWriter {
public:
    // Takes bytes; ERROR_SUCCESS or the Windows error that ends the stream. Runs on the writer's thread.
    using Sink = std::function<DWORD(const BYTE* data, std::size_t size)>;

    // `piece` is the most bytes given to one sink call.
    BoundedWriter(Sink sink, std::function<void()> interrupt, std::size_t capacity, std::size_t piece);
    ~BoundedWriter();  // stops as Stop does
    BoundedWriter(const BoundedWriter&) = delete;
    BoundedWriter& operator=(const BoundedWriter&) = delete;

    // Copies the bytes into the buffer, waiting while it is full. ERROR_SUCCESS, or the failure of an
    // earlier sink call (then none of these bytes is taken), or ERROR_PRINT_CANCELLED after Stop.
    DWORD Write(const BYTE* data, std::size_t size);
    // Waits until every byte taken has gone to the sink and ends the thread: ERROR_SUCCESS or the
    // sink's failure.
    DWORD Drain();
    // Drops what is buffered, interrupts the sink and waits for its call in progress to return.
    void Stop();

    // The most bytes the buffer has held at once.
    std::size_t PeakBuffered() const;
    // The bytes a Write now takes without waiting (the producer being the only one to fill the buffer,
    // that many stay free until it writes); 0 once the stream has ended or failed.
    std::size_t Room() const;

private:
    void Run();
    void Join();

    Sink m_sink;
    std::function<void()> m_interrupt;
    const std::size_t m_piece;
    std::vector<BYTE> m_buffer;  // a ring: m_used bytes from m_head
    mutable std::mutex m_lock;
    // Each side is woken only when the other waits for it, and the thread only once a whole piece
    // (or the end) is there: a wake-up per packet would cost more than the copy.
    std::condition_variable m_dataReady;
    std::condition_variable m_spaceFree;
    bool m_writerWaits = false;
    bool m_producerWaits = false;
    std::size_t m_head = 0;
    std::size_t m_used = 0;
    std::size_t m_peak = 0;
    bool m_draining = false;
    bool m_stopping = false;
    bool m_done = false;  // the thread has left its loop
    DWORD m_failure = ERROR_SUCCESS;
    std::thread m_thread;  // last: starts once the rest is set up
};

}  // namespace platform::spooler::detail
