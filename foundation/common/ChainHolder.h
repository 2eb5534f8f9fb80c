// The ownership model shared by the array, object and handle holders: copies of a holder form a
// chain that shares one resource, and the last member of the chain to let go releases it. Copying
// costs two pointer updates and no allocation, which is why records and blobs are passed around and
// kept in maps as holders. A chain is not thread-safe: it belongs to one thread at a time, or to the
// lock of the structure that keeps it.
#pragma once

namespace Orvalis::System::Types {

// Policy: `static R Empty()` gives the value of a holder that holds nothing, `static void Release(R)`
// frees a resource and is called once, by the last holder of its chain.
template <typename R, typename Policy>
class CChainHolder {
public:
    CChainHolder() noexcept : m_resource(Policy::Empty()) {}
    explicit CChainHolder(R resource) noexcept : m_resource(resource) {}
    CChainHolder(const CChainHolder& source) noexcept : m_resource(source.m_resource) { JoinChainOf(source); }
    CChainHolder& operator=(const CChainHolder& source) noexcept
    {
        if (&source != this) {
            LetGo();
            m_resource = source.m_resource;
            JoinChainOf(source);
        }
        return *this;
    }
    virtual ~CChainHolder() { LetGo(); }

    R Get() const noexcept { return m_resource; }

protected:
    // Owns `resource` alone from now on. Handing a holder the value it already holds changes nothing:
    // letting go first would free the resource it is then asked to keep.
    void Reset(R resource) noexcept
    {
        if (resource == m_resource) return;
        LetGo();
        m_resource = resource;
    }

private:
    void LetGo() noexcept
    {
        if (m_prev != nullptr) m_prev->m_next = m_next;
        if (m_next != nullptr) m_next->m_prev = m_prev;
        if (m_prev == nullptr && m_next == nullptr) Policy::Release(m_resource);
        m_prev = nullptr;
        m_next = nullptr;
        m_resource = Policy::Empty();
    }

    // Links this holder in right after `source`; where in the chain a member sits has no meaning.
    // The source is const to its users, but its chain links are bookkeeping that a copy must change.
    void JoinChainOf(const CChainHolder& source) noexcept
    {
        CChainHolder* const at = const_cast<CChainHolder*>(&source);
        m_prev = at;
        m_next = at->m_next;
        if (m_next != nullptr) m_next->m_prev = this;
        at->m_next = this;
    }

    CChainHolder* m_prev = nullptr;
    CChainHolder* m_next = nullptr;
    R m_resource;
};

}  // namespace Orvalis::System::Types
