/*
 * Keeps the set bits as an ordered map of separate, inclusive runs. SetRange merges whatever it
 * overlaps or touches, and ClearBit splits a run, so that the lookups need to examine just one
 * run: the last that starts at or before the bit asked for.
 */
#include "printers/Bitfield.h"

#include <algorithm>
#include <iterator>

void CBitfield::SetSize(DWORD bits)
{
    if (bits < m_nBits) {
        // Bits beyond the new size are gone, as a later growth must bring them back clear.
        for (auto it = m_runs.lower_bound(bits); it != m_runs.end();) it = m_runs.erase(it);
        if (!m_runs.empty()) {
            auto last = std::prev(m_runs.end());
            // The last run may straddle the new size: shrinking to 6 cuts a run 4..9 to 4..5.
            if (last->second >= bits) last->second = bits - 1;
        }
    }
    m_nBits = bits;
}

void CBitfield::SetRange(DWORD first, DWORD last)
{
    if (m_nBits == 0 || first >= m_nBits || first > last) return;
    last = std::min(last, m_nBits - 1);

    // Only the nearest run starting at or before `first` can reach it. With runs 0..3 and 8..9,
    // setting 4..7 absorbs 0..3 here and 8..9 in the loop below, leaving 0..9.
    auto it = m_runs.upper_bound(first);
    if (it != m_runs.begin()) {
        auto previous = std::prev(it);
        if (previous->second + 1 >= first) {
            first = previous->first;
            last = std::max(last, previous->second);
            it = m_runs.erase(previous);
        }
    }
    while (it != m_runs.end() && it->first <= last + 1) {
        last = std::max(last, it->second);
        it = m_runs.erase(it);
    }
    m_runs.emplace(first, last);
}

// Clearing bit 5 of a run 3..8 leaves 3..4 and 6..8; at an end of the run only one piece remains.
void CBitfield::ClearBit(DWORD bit)
{
    auto it = m_runs.upper_bound(bit);
    if (it == m_runs.begin()) return;
    --it;
    if (it->second < bit) return;
    const DWORD first = it->first;
    const DWORD last = it->second;
    m_runs.erase(it);
    if (first < bit) m_runs.emplace(first, bit - 1);
    if (bit < last) m_runs.emplace(bit + 1, last);
}

bool CBitfield::IsSet(DWORD bit) const
{
    auto it = m_runs.upper_bound(bit);
    if (it == m_runs.begin()) return false;
    return bit <= std::prev(it)->second;
}

DWORD CBitfield::FirstClear(DWORD from) const
{
    auto it = m_runs.upper_bound(from);
    if (it == m_runs.begin()) return from;
    const DWORD last = std::prev(it)->second;
    // Runs never touch, so the bit after a run is clear.
    return last >= from ? last + 1 : from;
}

DWORD CBitfield::FirstClearInBoth(const CBitfield& other, DWORD from) const
{
    for (;;) {
        const DWORD here = FirstClear(from);
        const DWORD there = other.FirstClear(here);
        if (there == here) return here;
        // `there` is past `here`, so the search moves forward until both sets agree.
        from = there;
    }
}
