/*
 * Keeps the process-wide total by compare-and-swap, so that the check against the budget and the
 * addition are one step.
 */
#include "printjobs/protocol/PacketReservation.h"

std::atomic<ULONGLONG> CPacketReservation::s_nReserved{0};

BOOL CPacketReservation::Reserve(ULONGLONG bytes, ULONGLONG budget)
{
    Release();
    ULONGLONG reserved = s_nReserved.load();
    do {
        // Subtracting cannot overflow: with a budget of 100 and 70 reserved, 30 bytes pass and 31
        // do not.
        if (bytes > budget || reserved > budget - bytes) return FALSE;
    } while (!s_nReserved.compare_exchange_weak(reserved, reserved + bytes));
    m_nBytes = bytes;
    return TRUE;
}

void CPacketReservation::Release()
{
    if (m_nBytes == 0) return;
    s_nReserved.fetch_sub(m_nBytes);
    m_nBytes = 0;
}
