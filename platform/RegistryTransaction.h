// The registry calls one thread makes while a Transaction lives form a single transaction: readers in
// every process see all of them once it commits, or none of them (it is dropped, or the process ends
// before the commit). Each call inside still succeeds or fails on its own, as without it.
//
// Meanwhile the registry is this thread's: other threads' registry calls wait for the end, and other
// processes' writers wait up to the store's busy timeout. So keep it short, and never wait inside it
// for another thread that may use the registry.
#pragma once

#include <mutex>

#include "platform/Registry.h"

namespace platform::registry {

class Transaction {
public:
    Transaction();
    // Rolls back unless committed.
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // Whether it began; when not, the calls inside still run, each on its own.
    LSTATUS Status() const { return m_status; }
    LSTATUS Commit();

private:
    std::unique_lock<std::recursive_mutex> m_lock;
    LSTATUS m_status;
    bool m_open = false;
};

}  // namespace platform::registry
