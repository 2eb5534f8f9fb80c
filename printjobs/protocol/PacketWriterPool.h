// The threads that inflate and write the packets of print jobs, so that concurrent jobs use every core
// and one job's write or fsync holds up no other connection. Tasks run in no particular order; a
// connection keeps its packets in order by handing over its next packet only after the answer for the
// one before (PacketWrite.h).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class CPacketWriterPool {
public:
    // `threads` of 0 takes one a core.
    explicit CPacketWriterPool(unsigned threads = 0);
    CPacketWriterPool(const CPacketWriterPool&) = delete;
    CPacketWriterPool& operator=(const CPacketWriterPool&) = delete;
    // Runs what is queued to its end, then the threads end.
    ~CPacketWriterPool();

    void Submit(std::function<void()> task);

private:
    void Run();

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_bStopping = false;
    std::vector<std::thread> m_threads;
};
