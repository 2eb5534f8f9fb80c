// The framework's collections in the shapes the system's code walks them: POSITION-based lists and
// maps. CMap keeps its keys in ascending order, so every walk over a map is in key order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <stdexcept>
#include <vector>

#include "classlib/String.h"

// An empty tag that makes POSITION a pointer type of its own. The containers never use it as an
// object: a list casts a node's address to it and a map the address of a key. A position therefore
// only means something to the container that gave it, and null stands for the end.
struct __POSITION {};
using POSITION = __POSITION*;

// A doubly linked list that owns its nodes, which is why copying is disabled. Each element has its
// own allocation and never moves, so a position stays valid until that very element is removed,
// whatever is inserted or removed around it.
template <typename T, typename ARG = const T&>
class CList {
    struct Node {
        Node* prev;
        Node* next;
        T value;
    };

public:
    // The block size is accepted for the callers' sake and has no effect: nodes are allocated one
    // at a time.
    explicit CList(int blockSize = 10) { (void)blockSize; }
    CList(const CList&) = delete;
    CList& operator=(const CList&) = delete;
    ~CList() { RemoveAll(); }

    int GetCount() const { return m_count; }
    int GetSize() const { return m_count; }
    bool IsEmpty() const { return m_count == 0; }

    POSITION AddHead(ARG value) { return Link(new Node{nullptr, m_head, value}, nullptr, m_head); }
    POSITION AddTail(ARG value) { return Link(new Node{m_tail, nullptr, value}, m_tail, nullptr); }
    void AddTail(const CList& other)
    {
        for (Node* n = other.m_head; n != nullptr; n = n->next) AddTail(n->value);
    }
    // A null position means the head here and the tail in InsertAfter, so the call still inserts
    // when a search found nothing.
    POSITION InsertBefore(POSITION pos, ARG value)
    {
        Node* at = N(pos);
        if (at == nullptr) return AddHead(value);
        return Link(new Node{at->prev, at, value}, at->prev, at);
    }
    POSITION InsertAfter(POSITION pos, ARG value)
    {
        Node* at = N(pos);
        if (at == nullptr) return AddTail(value);
        return Link(new Node{at, at->next, value}, at, at->next);
    }

    T& GetHead() { return Checked(m_head)->value; }
    const T& GetHead() const { return Checked(m_head)->value; }
    T& GetTail() { return Checked(m_tail)->value; }
    const T& GetTail() const { return Checked(m_tail)->value; }
    // The value is moved out first because Unlink deletes the node. An empty list throws
    // std::out_of_range through Checked, so test IsEmpty before calling.
    T RemoveHead()
    {
        Node* n = Checked(m_head);
        T value = std::move(n->value);
        Unlink(n);
        return value;
    }
    T RemoveTail()
    {
        Node* n = Checked(m_tail);
        T value = std::move(n->value);
        Unlink(n);
        return value;
    }
    void RemoveAt(POSITION pos) { Unlink(Checked(N(pos))); }
    void RemoveAll()
    {
        while (m_head != nullptr) Unlink(m_head);
    }

    POSITION GetHeadPosition() const { return P(m_head); }
    POSITION GetTailPosition() const { return P(m_tail); }
    // The position moves on before the element is returned, so a caller that saved the old
    // position may remove that element and go on walking. With A and B in the list, the first call
    // returns A and leaves pos at B, the second returns B and leaves null, and a third throws.
    T& GetNext(POSITION& pos)
    {
        Node* n = Checked(N(pos));
        pos = P(n->next);
        return n->value;
    }
    const T& GetNext(POSITION& pos) const
    {
        Node* n = Checked(N(pos));
        pos = P(n->next);
        return n->value;
    }
    T& GetPrev(POSITION& pos)
    {
        Node* n = Checked(N(pos));
        pos = P(n->prev);
        return n->value;
    }
    T& GetAt(POSITION pos) { return Checked(N(pos))->value; }
    const T& GetAt(POSITION pos) const { return Checked(N(pos))->value; }
    void SetAt(POSITION pos, ARG value) { Checked(N(pos))->value = value; }

    // The search begins behind startAfter, so passing the last hit finds the next equal element.
    // In 5, 7, 5 the first Find(5) gives the first node, Find(5, thatPosition) the third, and one
    // more call null.
    POSITION Find(ARG value, POSITION startAfter = nullptr) const
    {
        Node* n = startAfter != nullptr ? N(startAfter)->next : m_head;
        for (; n != nullptr; n = n->next) {
            if (n->value == value) return P(n);
        }
        return nullptr;
    }
    // The walk is linear from the head and the index counts from 0. With three elements, index 2
    // gives the last one and index 3 runs off the end and gives null.
    POSITION FindIndex(int index) const
    {
        if (index < 0) return nullptr;
        Node* n = m_head;
        while (n != nullptr && index-- > 0) n = n->next;
        return P(n);
    }

private:
    static Node* N(POSITION p) { return reinterpret_cast<Node*>(p); }
    static POSITION P(Node* n) { return reinterpret_cast<POSITION>(n); }
    static Node* Checked(Node* n)
    {
        if (n == nullptr) throw std::out_of_range("CList: no element at this position");
        return n;
    }
    // Each conditional picks the pointer to be changed: the neighbour's link or, where there is no
    // neighbour, the list's own end. In an empty list both neighbours are null, so the node
    // becomes head and tail at once.
    POSITION Link(Node* n, Node* prev, Node* next)
    {
        n->prev = prev;
        n->next = next;
        (prev != nullptr ? prev->next : m_head) = n;
        (next != nullptr ? next->prev : m_tail) = n;
        ++m_count;
        return P(n);
    }
    // The mirror of Link. Both neighbours are joined before the delete, because the node's own
    // links are read to find them.
    void Unlink(Node* n)
    {
        (n->prev != nullptr ? n->prev->next : m_head) = n->next;
        (n->next != nullptr ? n->next->prev : m_tail) = n->prev;
        --m_count;
        delete n;
    }

    Node* m_head = nullptr;
    Node* m_tail = nullptr;
    int m_count = 0;
};

// Declaring AddHead and AddTail here hides the base versions of the same name, so the CString and
// whole-list forms are repeated beside those for plain text.
class CStringList : public CList<CString, const CString&> {
public:
    explicit CStringList(int blockSize = 10) : CList(blockSize) {}
    POSITION AddHead(const char16_t* text) { return CList::AddHead(CString(text)); }
    POSITION AddTail(const char16_t* text) { return CList::AddTail(CString(text)); }
    POSITION AddHead(const CString& text) { return CList::AddHead(text); }
    POSITION AddTail(const CString& text) { return CList::AddTail(text); }
    void AddTail(const CStringList& other) { CList::AddTail(other); }
    void CopyFrom(const CStringList& other)
    {
        // Without this test, copying a list onto itself would empty the source before it was read.
        if (&other == this) return;
        RemoveAll();
        AddTail(other);
    }
};

// The map rests on std::map, so KEY needs an operator< and no hash function; InitHashTable has
// nothing to set up.
template <typename KEY, typename ARG_KEY, typename VALUE, typename ARG_VALUE>
class CMap {
public:
    explicit CMap(int blockSize = 10) { (void)blockSize; }
    CMap(const CMap&) = delete;
    CMap& operator=(const CMap&) = delete;

    void InitHashTable(UINT, bool = true) {}
    int GetCount() const { return static_cast<int>(m_map.size()); }
    int GetSize() const { return GetCount(); }
    bool IsEmpty() const { return m_map.empty(); }

    // On a missing key the value is left as it was, and nothing is inserted.
    BOOL Lookup(ARG_KEY key, VALUE& value) const
    {
        auto it = m_map.find(key);
        if (it == m_map.end()) return FALSE;
        value = it->second;
        return TRUE;
    }
    // The pointer leads into the map itself and stays good until that key is removed, even when
    // other keys are added.
    VALUE* PLookup(ARG_KEY key)
    {
        auto it = m_map.find(key);
        return it == m_map.end() ? nullptr : &it->second;
    }
    // A missing key is inserted with a default value, so use Lookup or PLookup for a mere test.
    VALUE& operator[](ARG_KEY key) { return m_map[key]; }
    void SetAt(ARG_KEY key, ARG_VALUE value) { m_map[key] = value; }
    BOOL RemoveKey(ARG_KEY key) { return m_map.erase(key) > 0 ? TRUE : FALSE; }
    void RemoveAll() { m_map.clear(); }

    // Positions stand for keys; a walk survives removal of the element it just returned.
    POSITION GetStartPosition() const { return m_map.empty() ? nullptr : Pos(m_map.begin()); }
    // The key behind pos is looked up again and pos is then set to its successor. With keys 1, 4
    // and 9, a position at 4 yields 4 and moves to 9. The element pos now stands for must stay in
    // the map until the next call, since its key is read through the pointer.
    void GetNextAssoc(POSITION& pos, KEY& key, VALUE& value) const
    {
        auto it = m_map.find(*reinterpret_cast<const KEY*>(pos));
        if (it == m_map.end()) throw std::out_of_range("CMap: position no longer valid");
        key = it->first;
        value = it->second;
        ++it;
        pos = it == m_map.end() ? nullptr : Pos(it);
    }

private:
    using Map = std::map<KEY, VALUE>;
    static POSITION Pos(typename Map::const_iterator it) { return reinterpret_cast<POSITION>(const_cast<KEY*>(&it->first)); }
    Map m_map;
};

template <typename T, typename ARG = const T&>
class CArray {
public:
    int GetSize() const { return static_cast<int>(m_items.size()); }
    int GetCount() const { return GetSize(); }
    bool IsEmpty() const { return m_items.empty(); }
    int GetUpperBound() const { return GetSize() - 1; }
    // A negative size counts as 0. New elements are value-initialised, and the second argument is
    // ignored.
    void SetSize(int size, int = -1) { m_items.resize(static_cast<std::size_t>(size < 0 ? 0 : size)); }
    int Add(ARG value)
    {
        m_items.push_back(value);
        return GetSize() - 1;
    }
    // A bad index throws std::out_of_range; a negative one becomes a huge unsigned number and
    // fails the same check.
    T& ElementAt(int i) { return m_items.at(static_cast<std::size_t>(i)); }
    const T& GetAt(int i) const { return m_items.at(static_cast<std::size_t>(i)); }
    void SetAt(int i, ARG value) { m_items.at(static_cast<std::size_t>(i)) = value; }
    T& operator[](int i) { return ElementAt(i); }
    const T& operator[](int i) const { return GetAt(i); }
    void RemoveAt(int i, int count = 1)
    {
        // The range must lie wholly inside the array, and a count of 0 is refused too. With five
        // elements, RemoveAt(3, 2) passes as 3 + 2 = 5, while RemoveAt(3, 3) throws.
        if (i < 0 || count <= 0 || i + count > GetSize()) throw std::out_of_range("CArray: bad index");
        m_items.erase(m_items.begin() + i, m_items.begin() + i + count);
    }
    // An index beyond the end appends without filling a gap: index 10 in an array of three inserts
    // at 3.
    void InsertAt(int i, ARG value) { m_items.insert(m_items.begin() + std::min(i, GetSize()), value); }
    void RemoveAll() { m_items.clear(); }
    T* GetData() { return m_items.data(); }

private:
    std::vector<T> m_items;
};
