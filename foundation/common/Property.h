// Small value holders used as public members of the common library's classes: a flag that anyone
// may read and set, one that only its owner class may set, and a base that lets a member type carry
// the same polymorphic shape. Their only virtual operation is the destructor.
#pragma once

template <typename T, T Default = T{}>
class CProperty {
public:
    CProperty() : m_value(Default) {}
    virtual ~CProperty() = default;
    CProperty(const CProperty&) = default;
    CProperty& operator=(const CProperty&) = default;

    CProperty& operator=(T value)
    {
        m_value = value;
        return *this;
    }
    operator T() const { return m_value; }
    T Get() const { return m_value; }

private:
    T m_value;
};

// Readable by anyone, assigned only by `Owner`.
template <typename T, T Default, typename Owner>
class CPropertyR {
    friend Owner;

public:
    CPropertyR() : m_value(Default) {}
    virtual ~CPropertyR() = default;
    CPropertyR(const CPropertyR&) = default;

    operator T() const { return m_value; }
    T Get() const { return m_value; }

private:
    CPropertyR& operator=(const CPropertyR&) = default;
    CPropertyR& operator=(T value)
    {
        m_value = value;
        return *this;
    }

    T m_value;
};

// The type itself, default-constructed, as a polymorphic member.
template <typename T>
class CPropertyZ : public T {
public:
    CPropertyZ() = default;
    virtual ~CPropertyZ() = default;
};
