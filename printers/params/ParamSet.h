// An ordered set of tagged parameters, itself a parameter, with lookups by header byte and occurrence.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>

#include "printers/params/Parameter.h"

namespace Orvalis::QVPairline::Protocol {

// How one kind of parameter appears in the dump; it has no effect on reading, writing or
// validation.
struct ParamNameRecord {
    // Tag and type in one byte, the tag in the upper five bits: 0x0C is tag 1, type 4. It is also
    // the key in m_records, so equal tags of different types need separate records.
    unsigned char header;
    char masked;  // non-zero: the dump shows "****" instead of the value
    std::string name;
};

// One permitted header for Validate; a header without a rule makes the set invalid.
struct ParamRuleRecord {
    unsigned char header;
    // Non-zero: at least one such parameter must be present.
    unsigned char required;
    // Zero: a second parameter with this header makes the set invalid.
    unsigned char repeatable;
};

// Owns its children and keeps them in the order of insertion. A tag may occur several times, also
// with different types; an index counts only the children with the same tag and type.
class CParamSet final : public CParameter {
public:
    explicit CParamSet(unsigned tag = 0) : CParameter(tag, ParamSet) {}
    CParamSet(const CParamSet& other);
    // Copies are made through the copy constructor or Clone, which duplicate the children; the
    // owning pointers in the list could not be assigned.
    CParamSet& operator=(const CParamSet&) = delete;

    std::uint32_t GetSize() const override;
    std::unique_ptr<CParameter> Clone() const override { return std::make_unique<CParamSet>(*this); }
    void Write(std::ostream& out) const override;
    void WriteText(CStringW& text) const override { WriteTextEntries(text, true); }
    void Dump(std::ostream& out) const override;

    virtual bool IsValid() const { return true; }
    // Starts at depth 0, so it is meant for the outermost set; nested ones are reached through
    // ReadTextValue with their real depth.
    void ReadTextEntries(const char16_t*& cursor, bool withCount) { ReadEntries(cursor, withCount, 0); }
    // Throws if a child of this size would no longer fit, and changes nothing.
    void CheckAddSize(std::uint32_t childSize) const;

    // The name records stay, so a set can be read again and dumped with the same names.
    void Clear() { m_children.clear(); }
    CParameter* Find(unsigned char header, unsigned index) const;
    unsigned Count(unsigned char header) const;
    bool Has(unsigned char header) const { return Count(header) > 0; }
    void Remove(unsigned tag, unsigned type, unsigned index);
    void SetRecords(const ParamNameRecord* pRecords, unsigned uCount);
    bool Validate(const ParamRuleRecord* pRecords, unsigned uCount) const;
    void WriteTextEntries(CStringW& text, bool withHeader) const;
    std::size_t ChildCount() const { return m_children.size(); }

    void AddInt8(unsigned tag, signed char value) { AddGeneric<CInt8Parameter>(tag, value); }
    void AddInt16(unsigned tag, short value) { AddGeneric<CInt16Parameter>(tag, value); }
    void AddInt32(unsigned tag, int value) { AddGeneric<CInt32Parameter>(tag, value); }
    void AddInt64(unsigned tag, std::int64_t value) { AddGeneric<CInt64Parameter>(tag, value); }
    // The getters throw when the tag is missing under exactly this type: an Int16 is not found by
    // GetInt32. HasInt8 and its siblings test for it beforehand.
    signed char GetInt8(unsigned tag, unsigned index = 0) const { return GetGeneric<CInt8Parameter>(tag, index); }
    short GetInt16(unsigned tag, unsigned index = 0) const { return GetGeneric<CInt16Parameter>(tag, index); }
    int GetInt32(unsigned tag, unsigned index = 0) const { return GetGeneric<CInt32Parameter>(tag, index); }
    std::int64_t GetInt64(unsigned tag, unsigned index = 0) const { return GetGeneric<CInt64Parameter>(tag, index); }
    // The setters replace the value at the index, or append a new parameter when there is none.
    void SetInt8(unsigned tag, signed char value, unsigned index = 0) { SetGeneric<CInt8Parameter>(tag, value, index); }
    void SetInt16(unsigned tag, short value, unsigned index = 0) { SetGeneric<CInt16Parameter>(tag, value, index); }
    void SetInt32(unsigned tag, int value, unsigned index = 0) { SetGeneric<CInt32Parameter>(tag, value, index); }
    void SetInt64(unsigned tag, std::int64_t value, unsigned index = 0) { SetGeneric<CInt64Parameter>(tag, value, index); }
    bool HasInt8(unsigned tag) const { return Has(MakeHeader(tag, ParamInt8)); }
    bool HasInt16(unsigned tag) const { return Has(MakeHeader(tag, ParamInt16)); }
    bool HasInt32(unsigned tag) const { return Has(MakeHeader(tag, ParamInt32)); }
    bool HasInt64(unsigned tag) const { return Has(MakeHeader(tag, ParamInt64)); }
    unsigned CountInt8(unsigned tag) const { return Count(MakeHeader(tag, ParamInt8)); }
    unsigned CountInt16(unsigned tag) const { return Count(MakeHeader(tag, ParamInt16)); }
    unsigned CountInt32(unsigned tag) const { return Count(MakeHeader(tag, ParamInt32)); }
    unsigned CountInt64(unsigned tag) const { return Count(MakeHeader(tag, ParamInt64)); }

    void AddString(unsigned tag, const char* pszData, std::uint16_t length);
    // The stored bytes, terminator included, and their count.
    const char* GetString(unsigned tag, std::uint32_t& size, unsigned index = 0) const;
    bool HasString(unsigned tag) const { return Has(MakeHeader(tag, ParamString)); }
    void AddBytes(unsigned tag, const unsigned char* pData, std::uint16_t length);
    const unsigned char* GetBytes(unsigned tag, std::uint32_t& size, unsigned index = 0) const;
    bool HasBytes(unsigned tag) const { return Has(MakeHeader(tag, ParamBytes)); }
    // Adopts the set, which keeps its own tag.
    void AddParamSet(std::unique_ptr<CParamSet> pParamSet);
    // The set keeps ownership. What is added through this pointer is checked against the nested
    // set's size only, not against this one's.
    CParamSet* GetParamSet(unsigned tag, unsigned index = 0) const;
    bool HasParamSet(unsigned tag) const { return Has(MakeHeader(tag, ParamSet)); }

protected:
    void ReadValue(std::istream& in, int depth) override;
    // A set inside text always carries its count, since otherwise its end could not be told from
    // the next entry of the outer set.
    void ReadTextValue(const char16_t*& cursor, int depth) override { ReadEntries(cursor, true, depth); }

private:
    void Append(std::unique_ptr<CParameter> child);
    void ReadEntries(const char16_t*& cursor, bool withCount, int depth);
    static std::unique_ptr<CParameter> MakeEmpty(unsigned tag, unsigned type);
    static std::unique_ptr<CParameter> ReadParameter(std::istream& in, int depth);
    static std::unique_ptr<CParameter> ParseParameter(const char16_t*& cursor, int depth);
    void DumpChildren(std::ostream& out) const;

    template <typename P, typename V>
    void AddGeneric(unsigned tag, V value)
    {
        Append(std::make_unique<P>(tag, value));
    }
    // P::kType is part of the header searched for, so the child found is a P and the cast holds.
    template <typename P>
    typename P::ValueType GetGeneric(unsigned tag, unsigned index) const
    {
        return static_cast<P*>(Find(MakeHeader(tag, P::kType), index))->GetValue();
    }
    template <typename P, typename V>
    void SetGeneric(unsigned tag, V value, unsigned index)
    {
        const unsigned char header = MakeHeader(tag, P::kType);
        // An index past the end appends instead of leaving a gap: with two values present, index 5
        // creates the third one, which is then found at index 2.
        if (index >= Count(header)) {
            AddGeneric<P>(tag, value);
        } else {
            static_cast<P*>(Find(header, index))->SetValue(value);
        }
    }

    // Since each child is allocated on its own, pointers from Find stay good while other children
    // are added or removed.
    std::list<std::unique_ptr<CParameter>> m_children;
    // Used by this set's dump alone; a nested set looks in its own map.
    std::map<unsigned char, ParamNameRecord> m_records;
};

}  // namespace Orvalis::QVPairline::Protocol
