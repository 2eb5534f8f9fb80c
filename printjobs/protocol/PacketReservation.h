// A share of the memory that the packets of all print connections together may hold. A packet's
// header announces its compressed and uncompressed sizes; each is bounded by MaxPacketSize, but a
// bound per connection alone lets many connections that announce the largest packet and then send
// nothing take far more memory than the machine can spare. A connection therefore reserves its
// packet's bytes against one process-wide total before it makes the buffers, and gives them back
// when the packet is done or dropped.
//
// Reservations are counted with an atomic total, so connections on any thread (the cloud
// connections run on their own) share the one budget.
#pragma once

#include <atomic>

#include "platform/WinTypes.h"

class CPacketReservation {
public:
    CPacketReservation() = default;
    ~CPacketReservation() { Release(); }
    CPacketReservation(const CPacketReservation&) = delete;
    CPacketReservation& operator=(const CPacketReservation&) = delete;

    // Reserves `bytes` (in place of what this object held) unless all reservations together would
    // then exceed `budget`. FALSE, holding nothing, when they would.
    BOOL Reserve(ULONGLONG bytes, ULONGLONG budget);
    void Release();
    ULONGLONG GetBytes() const { return m_nBytes; }

    // What all reservations of the process hold now.
    static ULONGLONG GetReservedTotal() { return s_nReserved.load(); }

private:
    ULONGLONG m_nBytes = 0;
    static std::atomic<ULONGLONG> s_nReserved;
};
