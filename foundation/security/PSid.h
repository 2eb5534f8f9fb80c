// CPSID: a SID in a heap block of exactly its length, compared and ordered byte by byte, and
// CPSIDSet, an ordered set of them (the members of a group, for instance).
#pragma once

#include <cstddef>
#include <memory>
#include <set>

#include "platform/ComError.h"
#include "platform/Security.h"

class CPSID {
public:
    CPSID() = default;
    // A SID of `length` bytes from outside; ERROR_INVALID_SID unless the bytes hold a valid SID whole.
    CPSID(const void* sid, std::size_t length);
    CPSID(const CPSID& other);
    CPSID& operator=(const CPSID& other);
    CPSID(CPSID&& other) noexcept = default;
    CPSID& operator=(CPSID&& other) noexcept = default;
    virtual ~CPSID() = default;

    // Replaces the held SID; an invalid one throws ERROR_INVALID_SID and keeps the previous SID.
    void Set(const void* sid, std::size_t length);
    void Reset() noexcept;

    bool IsEmpty() const noexcept { return m_length == 0; }
    PSID Get() const noexcept { return m_sid.get(); }
    DWORD GetLength() const noexcept { return m_length; }

    // Byte for byte.
    bool operator==(const CPSID& other) const noexcept;
    bool operator!=(const CPSID& other) const noexcept { return !(*this == other); }
    // By the bytes of the shorter length, the shorter SID first on a tie; an empty one first of all.
    bool operator<(const CPSID& other) const noexcept;
    // Compares with a SID of `length` bytes; an invalid one equals nothing.
    bool Equals(const void* sid, std::size_t length) const noexcept;

private:
    std::unique_ptr<BYTE[]> m_sid;
    DWORD m_length = 0;
};

class CPSIDSet {
public:
    using const_iterator = std::set<CPSID>::const_iterator;

    // False when the set held the SID already.
    bool Add(const CPSID& sid) { return m_sids.insert(sid).second; }
    bool Add(const void* sid, std::size_t length) { return Add(CPSID(sid, length)); }
    bool Contains(const CPSID& sid) const { return m_sids.count(sid) != 0; }
    // An invalid SID is in no set.
    bool Contains(const void* sid, std::size_t length) const;
    bool Remove(const CPSID& sid) { return m_sids.erase(sid) != 0; }
    void Clear() noexcept { m_sids.clear(); }
    std::size_t Size() const noexcept { return m_sids.size(); }
    bool IsEmpty() const noexcept { return m_sids.empty(); }
    const_iterator begin() const noexcept { return m_sids.begin(); }
    const_iterator end() const noexcept { return m_sids.end(); }

private:
    std::set<CPSID> m_sids;
};
