// A growable set of bits over 0 .. size-1; the printer list's used-ID set, where bit i stands for
// printer ID i+1. Kept as sorted runs of set bits, not as words: the reserved IDs below a high start ID
// are one run, and a set that covers IDs near 0x7FFFFFFE costs a few nodes, not hundreds of megabytes.
// Setting or testing a bit at or beyond the size does nothing and reads as clear.
#pragma once

#include <map>

#include "platform/WinTypes.h"

class CBitfield {
public:
    CBitfield() = default;
    explicit CBitfield(DWORD bits) : m_nBits(bits) {}
    virtual ~CBitfield() = default;

    DWORD GetSize() const { return m_nBits; }
    // Grows with clear bits, or shrinks and forgets the bits beyond the new size.
    void SetSize(DWORD bits);
    // Clears every bit; the size stays.
    void ClearAll() { m_runs.clear(); }

    void SetBit(DWORD bit) { SetRange(bit, bit); }
    // Sets first .. last (both included), as far as they lie below the size.
    void SetRange(DWORD first, DWORD last);
    void ClearBit(DWORD bit);
    bool IsSet(DWORD bit) const;

    // The lowest bit at or after `from` that is clear (may be at or beyond the size).
    DWORD FirstClear(DWORD from) const;
    // The lowest bit at or after `from` that is clear here and in `other`.
    DWORD FirstClearInBoth(const CBitfield& other, DWORD from) const;

    // Number of runs of set bits, for tests of the representation.
    std::size_t RunCount() const { return m_runs.size(); }

private:
    DWORD m_nBits = 0;
    // First bit of a run -> last bit of it; runs never touch or overlap.
    std::map<DWORD, DWORD> m_runs;
};
