/*
 * Holds a list of parameters and converts it to and from two forms, a binary stream and a text of
 * NUL-terminated entries. Both readers work alike: a header gives tag and type, MakeEmpty creates
 * the matching object, and that object reads its own value, which for a nested set leads back into
 * the same code one level deeper. Typed additions go through Append, which enforces the size
 * limit, and typed reads go through Find. Name records affect only the dump, while rule records
 * are passed to Validate on each call and not kept.
 */
#include "printers/params/ParamSet.h"

#include <stdexcept>

#include "printers/params/HexText.h"

namespace Orvalis::QVPairline::Protocol {

namespace {
// Each nested set costs several stack frames in the readers, so this bound keeps the input from
// deciding how deep the recursion goes. The outermost set has depth 0 when it is read through
// ReadTextEntries.
void CheckDepth(int depth)
{
    if (depth > kMaxNesting) throw std::logic_error("Parameter sets nested too deeply.");
}
}  // namespace

// A deep copy: the children are cloned in order, so the two sets share no parameter.
CParamSet::CParamSet(const CParamSet& other) : CParameter(other), m_records(other.m_records)
{
    for (const auto& child : other.m_children) m_children.push_back(child->Clone());
}

// Computed anew on each call through all nested sets, so a change in a nested set shows up here at
// once.
std::uint32_t CParamSet::GetSize() const
{
    std::uint32_t content = 0;
    for (const auto& child : m_children) content += child->GetSize();
    return SizeWithLength(content);
}

void CParamSet::Write(std::ostream& out) const
{
    ArmExceptions(out);
    std::uint32_t content = 0;
    for (const auto& child : m_children) content += child->GetSize();
    // Checked again here because children read from text, or added later to a nested set, did not
    // pass this set's CheckAddSize. It comes before the header byte, so a refused set writes
    // nothing.
    if (content > 0xFFFF) throw std::overflow_error("Parameter value exceeds maximum size.");
    out.put(static_cast<char>(m_header));
    WriteLength(out, content);
    for (const auto& child : m_children) child->Write(out);
}

void CParamSet::CheckAddSize(std::uint32_t childSize) const
{
    // The limit applies to the whole set as GetSize reports it, not just to its content: at 0xFFF0
    // a child of 0x0F bytes still fits, one of 0x10 is refused. The sum is formed in 64 bits so
    // that it cannot wrap.
    if (static_cast<std::uint64_t>(GetSize()) + childSize >= 0x10000) {
        throw std::overflow_error("Parameter set exceeds maximum size.");
    }
}

void CParamSet::Append(std::unique_ptr<CParameter> child)
{
    // The check comes first, so a refused child leaves the set as it was.
    CheckAddSize(child->GetSize());
    m_children.push_back(std::move(child));
}

CParameter* CParamSet::Find(unsigned char header, unsigned index) const
{
    for (const auto& child : m_children) {
        // index falls only on a matching header. With headers A, B, A and index 1, the first A
        // lowers it to 0, B is passed over and the second A is returned.
        if (child->GetHeader() == header && index-- == 0) return child.get();
    }
    throw std::logic_error("Specified parameter not found in parameter set.");
}

unsigned CParamSet::Count(unsigned char header) const
{
    unsigned n = 0;
    for (const auto& child : m_children) n += child->GetHeader() == header ? 1 : 0;
    return n;
}

// Unlike Find, this does nothing when there is no such occurrence. Later ones with the same header
// move down by one index.
void CParamSet::Remove(unsigned tag, unsigned type, unsigned index)
{
    const unsigned char header = MakeHeader(tag, type);
    for (auto it = m_children.begin(); it != m_children.end(); ++it) {
        if ((*it)->GetHeader() == header && index-- == 0) {
            m_children.erase(it);
            return;
        }
    }
}

void CParamSet::SetRecords(const ParamNameRecord* pRecords, unsigned uCount)
{
    if (pRecords == nullptr || uCount == 0) throw std::invalid_argument("pRecords or uCount is invalid.");
    // Adds to the records already there; a later record for the same header replaces the earlier
    // one.
    for (unsigned i = 0; i < uCount; ++i) m_records[pRecords[i].header] = pRecords[i];
}

bool CParamSet::Validate(const ParamRuleRecord* pRecords, unsigned uCount) const
{
    // No rules means that no parameter is allowed.
    if (uCount == 0) return m_children.empty();
    if (pRecords == nullptr) throw std::invalid_argument("Invalid pRecords or uCount definition.");
    for (unsigned i = 0; i < uCount; ++i) {
        const ParamRuleRecord& rule = pRecords[i];
        const CParameter* first = nullptr;
        for (const auto& child : m_children) {
            if (child->GetHeader() == rule.header) {
                first = child.get();
                break;
            }
        }
        if (first == nullptr) {
            if (rule.required) return false;
            continue;
        }
        if (first->GetType() == ParamSet && !static_cast<const CParamSet*>(first)->IsValid()) return false;
        if (!rule.repeatable && Count(rule.header) > 1) return false;
    }
    // The loop above sees only headers that have a rule; this one refuses a child whose header has
    // none.
    for (const auto& child : m_children) {
        bool listed = false;
        for (unsigned i = 0; i < uCount && !listed; ++i) listed = pRecords[i].header == child->GetHeader();
        if (!listed) return false;
    }
    return true;
}

void CParamSet::WriteTextEntries(CStringW& text, bool withHeader) const
{
    if (withHeader) {
        WriteHeaderText(text, m_header);
        // A set's own entry is its header and the hexadecimal number of its direct children, such
        // as "16,3" for header 0x16 with three; the children's entries follow.
        text += platform::WSprintf("%X", static_cast<unsigned>(m_children.size()));
        text += u'\0';
    }
    for (const auto& child : m_children) child->WriteText(text);
}

// The zero or empty value is a placeholder, which both callers fill at once from their input.
std::unique_ptr<CParameter> CParamSet::MakeEmpty(unsigned tag, unsigned type)
{
    switch (type) {
    case ParamInt8: return std::make_unique<CInt8Parameter>(tag, 0);
    case ParamInt16: return std::make_unique<CInt16Parameter>(tag, 0);
    case ParamInt32: return std::make_unique<CInt32Parameter>(tag, 0);
    case ParamInt64: return std::make_unique<CInt64Parameter>(tag, 0);
    case ParamString: return std::make_unique<CStringParameter>(tag, nullptr, 0);
    case ParamBytes: return std::make_unique<CBytesParameter>(tag, nullptr, 0);
    case ParamSet: return std::make_unique<CParamSet>(tag);
    default: throw std::logic_error("Invalid parameter type found.");
    }
}

std::unique_ptr<CParameter> CParamSet::ReadParameter(std::istream& in, int depth)
{
    ArmExceptions(in);
    // Since the stream throws at its end, a missing byte cannot be taken for a header of 0xFF.
    const auto header = static_cast<unsigned char>(in.get());
    auto child = MakeEmpty(header >> 3, header & 7);
    child->ReadValue(in, depth);
    return child;
}

void CParamSet::ReadValue(std::istream& in, int depth)
{
    CheckDepth(depth);
    ArmExceptions(in);
    Clear();
    std::uint16_t remaining = ReadLength(in);
    while (remaining > 0) {
        auto child = ReadParameter(in, depth + 1);
        const std::uint32_t size = child->GetSize();
        // Must come before the subtraction, which would wrap in 16 bits. A content of 5 bytes with
        // an Int16 (3) and an Int8 (2) counts down 5, 2, 0.
        if (remaining < size) throw std::logic_error("Invalid parameter set size found.");
        remaining = static_cast<std::uint16_t>(remaining - size);
        m_children.push_back(std::move(child));
    }
}

std::unique_ptr<CParameter> CParamSet::ParseParameter(const char16_t*& cursor, int depth)
{
    bool overflow = false;
    // The number ends at the comma by itself. "C,abc" gives 0x0C, which is type 4 and tag 1, and
    // leaves the cursor on "abc".
    const std::uint32_t number = HexToUInt32(cursor, nullptr, overflow);
    const char16_t* comma = cursor;
    while (*comma != 0 && *comma != u',') ++comma;
    if (*comma != u',') throw std::logic_error("parameter value in set NOT found.");
    cursor = comma + 1;
    const unsigned type = number & 7;
    if (type == 7) throw std::logic_error("Invalid parameter type found.");
    const unsigned tag = (number >> 3) & 0xFF;
    auto child = MakeEmpty(tag, type);  // a tag above 31 is refused by the constructor
    child->ReadTextValue(cursor, depth);
    return child;
}

void CParamSet::ReadEntries(const char16_t*& cursor, bool withCount, int depth)
{
    CheckDepth(depth);
    Clear();
    std::uint32_t count = 0;
    if (withCount) {
        bool overflow = false;
        count = HexToUInt32(cursor, nullptr, overflow);
        SkipEntry(cursor);
        if (count == 0) return;
    }
    // An empty entry, a NUL where a header should start, ends the list, even before the count is
    // reached. Without a count it is the only end, and the cursor stays on it.
    while (*cursor != 0) {
        m_children.push_back(ParseParameter(cursor, depth + 1));
        if (withCount && --count == 0) break;
    }
}

void CParamSet::AddString(unsigned tag, const char* pszData, std::uint16_t length)
{
    Append(std::make_unique<CStringParameter>(tag, pszData, length));
}

const char* CParamSet::GetString(unsigned tag, std::uint32_t& size, unsigned index) const
{
    // The header contains the type, so a match guarantees that the cast fits. The returned pointer
    // leads into the child and holds only while that child exists unchanged.
    auto* p = static_cast<CStringParameter*>(Find(MakeHeader(tag, ParamString), index));
    size = p->GetStoredSize();
    return p->GetData();
}

void CParamSet::AddBytes(unsigned tag, const unsigned char* pData, std::uint16_t length)
{
    Append(std::make_unique<CBytesParameter>(tag, pData, length));
}

const unsigned char* CParamSet::GetBytes(unsigned tag, std::uint32_t& size, unsigned index) const
{
    auto* p = static_cast<CBytesParameter*>(Find(MakeHeader(tag, ParamBytes), index));
    size = p->GetStoredSize();
    return p->GetData();
}

void CParamSet::AddParamSet(std::unique_ptr<CParamSet> pParamSet)
{
    // Tested here because Append uses the child without a check.
    if (!pParamSet) throw std::invalid_argument("pParamSet is invalid.");
    Append(std::move(pParamSet));
}

CParamSet* CParamSet::GetParamSet(unsigned tag, unsigned index) const
{
    return static_cast<CParamSet*>(Find(MakeHeader(tag, ParamSet), index));
}

void CParamSet::DumpChildren(std::ostream& out) const
{
    bool first = true;
    for (const auto& child : m_children) {
        if (!first) out << ", ";
        first = false;
        const auto record = m_records.find(child->GetHeader());
        if (record != m_records.end()) {
            out << "Parameter[" << record->second.name << " | " << TypeName(child->GetType()) << "]: (";
            if (record->second.masked) {
                out << "****";
            } else {
                child->Dump(out);
            }
        } else {
            // No record for this header: tag and header are shown as numbers, and the casts keep
            // them from being printed as characters.
            out << "Parameter[" << static_cast<unsigned>(child->GetTag()) << " | "
                << static_cast<unsigned>(child->GetHeader()) << " | " << TypeName(child->GetType()) << "]: (";
            child->Dump(out);
        }
        out << ")";
    }
}

void CParamSet::Dump(std::ostream& out) const { DumpChildren(out); }

}  // namespace Orvalis::QVPairline::Protocol
