/*
 * Keeps the records of a parameter set and its AvailableCapabilities mask in step. A table ties
 * each request option to the mask bits and records it governs; ReduceForRequest walks that table,
 * strips what the request leaves clear and validates the result. The constructor and Reset both
 * store the mask as 0 instead of leaving it out, because the rule schema requires that record.
 */
#include "printers/PrinterCapabilities.h"

#include <stdexcept>
#include <string>

using namespace Orvalis::QVPairline::Protocol;

namespace {

// A request option and the records and bits it keeps; what the request leaves clear is removed.
struct CapGroup {
    BYTE PropertyRequestOptions::*option;
    DWORD bits;
    PrinterCapRecord records[5];
    // Only the first recordCount entries of records are read; the rest of the five are
    // zero-filled. A group with 0 has mask bits but no records to remove.
    unsigned recordCount;
};

const CapGroup kGroups[] = {
    {&PropertyRequestOptions::SecurePrint, QV_CAPS_SECUREPRINT, {}, 0},
    {&PropertyRequestOptions::Capability2, QV_CAPS_CAPABILITY2, {}, 0},
    {&PropertyRequestOptions::Punch, QV_CAPS_PUNCH, {PrinterCaps::PunchCapabilities, PrinterCaps::PunchDefault}, 2},
    {&PropertyRequestOptions::Staple,
     QV_CAPS_STAPLE | QV_CAPS_STAPLE_EXTRA | QV_CAPS_STAPLEMAX,
     {PrinterCaps::StapleCapabilities, PrinterCaps::StapleDefault, PrinterCaps::StapleMax, PrinterCaps::StapleAngle},
     4},
    {&PropertyRequestOptions::Bind,
     QV_CAPS_BIND | QV_CAPS_BINDGUTTER,
     {PrinterCaps::BindCapabilities, PrinterCaps::BindDefault, PrinterCaps::BindGutterMin, PrinterCaps::BindGutterMax,
      PrinterCaps::BindGutterDefault},
     5},
    {&PropertyRequestOptions::NUp,
     QV_CAPS_NUP | QV_CAPS_NUPDIRECTION,
     {PrinterCaps::NUpPossibilities, PrinterCaps::NUpDefault, PrinterCaps::NUpDirection, PrinterCaps::NUpDirDefault},
     4},
};

}  // namespace

CPrinterCapabilities::CPrinterCapabilities() : m_pSet(std::make_unique<CParamSet>())
{
    InitRecords(*m_pSet);
    m_pSet->SetInt32(PrinterCaps::AvailableCapabilities.tag, 0, 0);
}

CPrinterCapabilities::~CPrinterCapabilities() = default;

void CPrinterCapabilities::Reset()
{
    m_pSet->Clear();
    m_pSet->SetInt32(PrinterCaps::AvailableCapabilities.tag, 0, 0);
}

void CPrinterCapabilities::InitRecords(CParamSet& set)
{
    ParamNameRecord records[PrinterCaps::kRecordCount];
    for (unsigned i = 0; i < PrinterCaps::kRecordCount; ++i) {
        records[i] = ParamNameRecord{PrinterCaps::kAll[i].Header(), 0, PrinterCaps::kAll[i].name};
    }
    set.SetRecords(records, PrinterCaps::kRecordCount);
}

bool CPrinterCapabilities::ValidateBitmasks(const CParamSet& set)
{
    ParamRuleRecord rules[PrinterCaps::kRecordCount];
    for (unsigned i = 0; i < PrinterCaps::kRecordCount; ++i) {
        // The tag alone does not identify a record: AvailableCapabilities, PunchDefault and
        // StapleAngle all have tag 2 and differ only by type, so the comparison uses the header,
        // which combines both.
        const unsigned char header = PrinterCaps::kAll[i].Header();
        rules[i] = ParamRuleRecord{header, static_cast<unsigned char>(
                                               header == PrinterCaps::AvailableCapabilities.Header() ? 1 : 0),
                                   0};
    }
    return set.Validate(rules, PrinterCaps::kRecordCount);
}

void CPrinterCapabilities::ReduceForRequest(CParamSet& set, const PropertyRequestOptions& options)
{
    DWORD mask = static_cast<DWORD>(set.GetInt32(PrinterCaps::AvailableCapabilities.tag, 0));
    for (const CapGroup& group : kGroups) {
        if (options.*group.option != 0) continue;
        for (unsigned i = 0; i < group.recordCount; ++i) set.Remove(group.records[i].tag, group.records[i].type, 0);
        // With Staple 0 and Punch set, a mask of 0x08C loses the staple bits 0x0C8 and ends as
        // 0x004.
        mask &= ~group.bits;
    }
    set.SetInt32(PrinterCaps::AvailableCapabilities.tag, static_cast<int>(mask), 0);
    // The set is changed in place before this check, so a caller that catches the exception holds
    // the reduced set, not the one it passed in.
    if (!ValidateBitmasks(set)) throw std::logic_error("CPrinterCapabilities_Bitmasks did not validate.");
}

CStringW CPrinterCapabilities::GetText() const
{
    CStringW text;
    m_pSet->WriteTextEntries(text, false);
    return text;
}

void CPrinterCapabilities::ReadText(std::u16string_view text)
{
    // The reader walks entries until it meets an empty one, so the copy always ends with one, however
    // the text given ends.
    std::u16string bounded(text);
    // When the text lacks a final NUL, the first one added here ends its last entry and the second
    // forms the empty entry.
    bounded.append(2, u'\0');
    const char16_t* cursor = bounded.c_str();
    m_pSet->ReadTextEntries(cursor, false);
}
