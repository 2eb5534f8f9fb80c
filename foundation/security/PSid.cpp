/*
 * Keeps a SID as a private heap copy whose length is the one platform::security::SidFromBytes
 * reports, 0 meaning invalid input. Set and the copy assignment build the new block before they
 * touch the members, and the constructors go through them. The comparisons take the length first
 * or guard against the null block of an empty object.
 */
#include "foundation/security/PSid.h"

#include <algorithm>
#include <cstring>

#include "platform/Error.h"

CPSID::CPSID(const void* sid, std::size_t length) { Set(sid, length); }

// The members hold their empty defaults here, so the assignment has nothing to free.
CPSID::CPSID(const CPSID& other) { *this = other; }

CPSID& CPSID::operator=(const CPSID& other)
{
    if (this == &other) return *this;
    if (other.IsEmpty()) {
        Reset();
        return *this;
    }
    // Allocated before the old block is given up, so a failed allocation leaves this object
    // unchanged.
    auto copy = std::make_unique<BYTE[]>(other.m_length);
    std::memcpy(copy.get(), other.m_sid.get(), other.m_length);
    m_sid = std::move(copy);
    m_length = other.m_length;
    return *this;
}

void CPSID::Set(const void* sid, std::size_t length)
{
    const DWORD size = platform::security::SidFromBytes(sid, length);
    if (size == 0) _com_issue_error(HRESULT_FROM_WIN32(ERROR_INVALID_SID));
    auto copy = std::make_unique<BYTE[]>(size);
    std::memcpy(copy.get(), sid, size);
    // The old block is freed only after the copy, so the source bytes may lie in this object's own
    // block.
    m_sid = std::move(copy);
    m_length = size;
}

void CPSID::Reset() noexcept
{
    m_sid.reset();
    m_length = 0;
}

bool CPSID::operator==(const CPSID& other) const noexcept
{
    return m_length == other.m_length && (m_length == 0 || std::memcmp(m_sid.get(), other.m_sid.get(), m_length) == 0);
}

bool CPSID::operator<(const CPSID& other) const noexcept
{
    if (IsEmpty() || other.IsEmpty()) return IsEmpty() && !other.IsEmpty();
    // S-1-5-18 has 12 bytes and S-1-5-32-544 has 16: 12 are compared, and the second byte, the
    // subauthority count, decides with 1 against 2.
    const int order = std::memcmp(m_sid.get(), other.m_sid.get(), std::min(m_length, other.m_length));
    return order < 0 || (order == 0 && m_length < other.m_length);
}

bool CPSID::Equals(const void* sid, std::size_t length) const noexcept
{
    const DWORD size = platform::security::SidFromBytes(sid, length);
    // Without the test for 0 an invalid SID would match an empty object, whose length is 0 too.
    return size != 0 && size == m_length && std::memcmp(m_sid.get(), sid, size) == 0;
}

bool CPSIDSet::Contains(const void* sid, std::size_t length) const
{
    // Tested first because the CPSID constructor throws for an invalid SID, where this answers
    // false.
    if (platform::security::SidFromBytes(sid, length) == 0) return false;
    return Contains(CPSID(sid, length));
}
