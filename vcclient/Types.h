// The virtual channel client's own small type library: owning holders that share one resource
// through a chain of holders, the base that keeps a last error, and a list of owned objects.
//
// A holder chain is a doubly linked list of holders of the same value. Copying a holder joins its
// source's chain; destroying or resetting one unlinks it, and the holder that leaves a chain alone
// (no neighbour on either side) releases the value. The chain is explicit (not a reference count)
// because the request stream walks it: its connections are the holders chained with its own.
// Holders are not thread-safe; their users lock around them.
#pragma once

#include <cstdint>
#include <new>

#include "platform/WinTypes.h"

namespace Orvalis::System::Types {

// Base of every class of the library that reports failures: the last Windows error code.
class CErrorHandler {
public:
    CErrorHandler() = default;
    CErrorHandler(const CErrorHandler&) = default;
    CErrorHandler& operator=(const CErrorHandler&) = default;
    virtual ~CErrorHandler() = default;

    DWORD GetError() const { return m_lastError; }
    void SetError(DWORD error) { m_lastError = error; }

private:
    DWORD m_lastError = 0;
};

// The chain and value common to CArrayPtr, CClassPtr and CWinHandle. `Release` gives the empty value
// and frees a value.
template <typename T, typename Release>
class CHolder {
public:
    CHolder() : m_value(Release::Empty()) {}
    explicit CHolder(T value) : m_value(value) {}
    // Joins the source's chain, behind the source.
    CHolder(const CHolder& other) : m_value(other.m_value) { LinkBehind(other); }
    CHolder& operator=(const CHolder& other)
    {
        if (this == &other || InChainOf(other)) return *this;
        Unlink();
        m_value = other.m_value;
        LinkBehind(other);
        return *this;
    }
    virtual ~CHolder() { Unlink(); }

    // Leaves the chain (releasing the value when this was its only holder) and holds the empty value.
    void Reset() { Unlink(); }
    // The same, then holds `value` alone.
    void Reset(T value)
    {
        Unlink();
        m_value = value;
    }
    // Leaves its chain and joins `other`'s, in front of it, sharing its value.
    void JoinBefore(const CHolder& other)
    {
        if (this == &other) return;
        Unlink();
        m_value = other.m_value;
        m_previous = other.m_previous;
        m_next = const_cast<CHolder*>(&other);
        if (m_previous != nullptr) m_previous->m_next = this;
        other.m_previous = this;
    }

    T Get() const { return m_value; }
    bool IsEmpty() const { return Release::IsEmpty(m_value); }
    CHolder* Previous() const { return m_previous; }
    CHolder* Next() const { return m_next; }
    bool IsShared() const { return m_previous != nullptr || m_next != nullptr; }

private:
    void LinkBehind(const CHolder& other)
    {
        m_previous = const_cast<CHolder*>(&other);
        m_next = other.m_next;
        if (m_next != nullptr) m_next->m_previous = this;
        other.m_next = this;
    }

    bool InChainOf(const CHolder& other) const
    {
        for (const CHolder* h = m_previous; h != nullptr; h = h->m_previous) {
            if (h == &other) return true;
        }
        for (const CHolder* h = m_next; h != nullptr; h = h->m_next) {
            if (h == &other) return true;
        }
        return false;
    }

    // The neighbours are joined first; the value goes only with the last holder.
    void Unlink()
    {
        const bool alone = m_previous == nullptr && m_next == nullptr;
        if (m_previous != nullptr) m_previous->m_next = m_next;
        if (m_next != nullptr) m_next->m_previous = m_previous;
        if (alone && !Release::IsEmpty(m_value)) Release::Free(m_value);
        m_previous = nullptr;
        m_next = nullptr;
        m_value = Release::Empty();
    }

    mutable CHolder* m_previous = nullptr;
    mutable CHolder* m_next = nullptr;
    T m_value;
};

namespace detail {

template <typename E>
struct ArrayRelease {
    static E* Empty() { return nullptr; }
    static bool IsEmpty(E* value) { return value == nullptr; }
    static void Free(E* value) { delete[] value; }
};

template <typename C>
struct ObjectRelease {
    static C* Empty() { return nullptr; }
    static bool IsEmpty(C* value) { return value == nullptr; }
    static void Free(C* value) { delete value; }
};

// A handle of 0 or all bits set is no handle and is never closed.
template <typename H, auto Closer>
struct HandleRelease {
    static H Empty() { return reinterpret_cast<H>(static_cast<std::intptr_t>(-1)); }
    static bool IsEmpty(H value) { return value == nullptr || value == Empty(); }
    static void Free(H value) { Closer(value); }
};

}  // namespace detail

// An array (unsigned char or char16_t here), released by array deletion.
template <typename E>
class CArrayPtr : public CHolder<E*, detail::ArrayRelease<E>> {
public:
    using CHolder<E*, detail::ArrayRelease<E>>::CHolder;
    // A zero-filled array of `count` elements; null when it cannot be allocated.
    static E* Allocate(std::size_t count) { return new (std::nothrow) E[count](); }
    E& operator[](std::size_t index) const { return this->Get()[index]; }
};

// One object, deleted through its virtual destructor by the last holder.
template <typename C>
class CClassPtr : public CHolder<C*, detail::ObjectRelease<C>> {
public:
    using CHolder<C*, detail::ObjectRelease<C>>::CHolder;
    C* operator->() const { return this->Get(); }
    C& operator*() const { return *this->Get(); }
};

// A handle and its closer, for example (HANDLE, CloseHandle). The empty value is -1.
template <typename H, auto Closer>
class CWinHandle : public CHolder<H, detail::HandleRelease<H, Closer>> {
public:
    using CHolder<H, detail::HandleRelease<H, Closer>>::CHolder;
    bool IsValid() const { return !this->IsEmpty(); }
};

// A singly linked list that owns its objects, each in a CClassPtr of its node.
template <typename C>
class CPointerList {
public:
    class Node {
    public:
        C* Object() const { return m_object.Get(); }
        Node* Next() const { return m_next; }

    private:
        friend class CPointerList;
        explicit Node(C* object) : m_object(object) {}
        CClassPtr<C> m_object;
        Node* m_next = nullptr;
    };

    CPointerList() = default;
    CPointerList(const CPointerList&) = delete;
    CPointerList& operator=(const CPointerList&) = delete;
    ~CPointerList() { Clear(); }

    // Takes the object over and appends it. A null object is not added. When no node can be made the
    // object is deleted, so that the list's promise of ownership holds on every path.
    void Add(C* object)
    {
        if (object == nullptr) return;
        Node* node = new (std::nothrow) Node(object);
        if (node == nullptr) {
            delete object;
            return;
        }
        if (m_tail == nullptr) {
            m_head = node;
        } else {
            m_tail->m_next = node;
        }
        m_tail = node;
    }

    bool Contains(const C* object) const
    {
        if (object == nullptr) return false;
        for (Node* node = m_head; node != nullptr; node = node->m_next) {
            if (node->Object() == object) return true;
        }
        return false;
    }

    // Removes the object's node and deletes the object; false when it is not in the list.
    bool Remove(const C* object)
    {
        Node* previous = nullptr;
        for (Node* node = m_head; node != nullptr; previous = node, node = node->m_next) {
            if (node->Object() != object || object == nullptr) continue;
            if (previous == nullptr) {
                m_head = node->m_next;
            } else {
                previous->m_next = node->m_next;
            }
            if (m_tail == node) m_tail = previous;
            delete node;
            return true;
        }
        return false;
    }

    // Deletes every node and so every object.
    void Clear()
    {
        Node* node = m_head;
        m_head = nullptr;
        m_tail = nullptr;
        while (node != nullptr) {
            Node* const next = node->m_next;
            delete node;
            node = next;
        }
    }

    Node* Head() const { return m_head; }
    bool IsEmpty() const { return m_head == nullptr; }

private:
    Node* m_head = nullptr;
    Node* m_tail = nullptr;
};

}  // namespace Orvalis::System::Types
