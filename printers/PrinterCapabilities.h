// A printer's advanced finishing capabilities (secure printing, punching, stapling, binding, pages
// per sheet) as one parameter set: eighteen named records and the mask AvailableCapabilities that says
// which groups are present. Print ticket translation fills the set; the property blob carries its
// text form and cuts it down to what a request asks for.
#pragma once

#include <memory>
#include <string_view>

#include "printers/PropertyRequestOptions.h"
#include "printers/params/ParamSet.h"

// Groups of AvailableCapabilities.
constexpr DWORD QV_CAPS_SECUREPRINT = 0x001;
constexpr DWORD QV_CAPS_CAPABILITY2 = 0x002;  // nothing here sets it; kept or cleared by the request
constexpr DWORD QV_CAPS_PUNCH = 0x004;
constexpr DWORD QV_CAPS_STAPLE = 0x008;
constexpr DWORD QV_CAPS_BIND = 0x010;
constexpr DWORD QV_CAPS_NUP = 0x020;
constexpr DWORD QV_CAPS_STAPLE_EXTRA = 0x040;  // nothing here sets it; cleared with the staple group
constexpr DWORD QV_CAPS_STAPLEMAX = 0x080;
constexpr DWORD QV_CAPS_BINDGUTTER = 0x100;
constexpr DWORD QV_CAPS_NUPDIRECTION = 0x200;
constexpr DWORD QV_CAPS_PREVIEW_EXTENDED = 0x800;  // the preview component offers its extended interface

// One record of the capability set: its tag and type code (header = tag * 8 + type).
struct PrinterCapRecord {
    unsigned tag;
    unsigned type;
    const char* name;
    constexpr unsigned char Header() const { return static_cast<unsigned char>(tag * 8 + type); }
};

namespace PrinterCaps {
using namespace Orvalis::QVPairline::Protocol;
// The record names are spelled as the print servers know them.
inline constexpr PrinterCapRecord AvailableCapabilities{2, ParamInt32, "AvailableCapabilities"};
inline constexpr PrinterCapRecord PunchCapabilities{4, ParamInt32, "PunchCapabilties"};
inline constexpr PrinterCapRecord PunchDefault{2, ParamInt8, "PunchDefault"};
inline constexpr PrinterCapRecord PunchCapNumHoles{12, ParamInt8, "PunchCapNumHoles"};
inline constexpr PrinterCapRecord PunchDefaultNumHoles{14, ParamInt8, "PunchDefaultNumHoles"};
inline constexpr PrinterCapRecord StapleCapabilities{6, ParamInt32, "StapleCapabilties"};
inline constexpr PrinterCapRecord StapleDefault{4, ParamInt8, "StapleDefault"};
inline constexpr PrinterCapRecord StapleMax{8, ParamInt32, "StapleMax"};
inline constexpr PrinterCapRecord StapleAngle{2, ParamInt16, "StapleAngle"};
inline constexpr PrinterCapRecord BindCapabilities{10, ParamInt32, "BindCapabilties"};
inline constexpr PrinterCapRecord BindDefault{6, ParamInt8, "BindDefault"};
inline constexpr PrinterCapRecord BindGutterMin{12, ParamInt32, "BindGutterMin"};
inline constexpr PrinterCapRecord BindGutterMax{14, ParamInt32, "BindGutterMax"};
inline constexpr PrinterCapRecord BindGutterDefault{16, ParamInt32, "BindGutterDefault"};
inline constexpr PrinterCapRecord NUpPossibilities{18, ParamInt32, "NUpPossibilities"};
inline constexpr PrinterCapRecord NUpDefault{8, ParamInt8, "NUpDefault"};
inline constexpr PrinterCapRecord NUpDirection{20, ParamInt32, "NUpDirection"};
inline constexpr PrinterCapRecord NUpDirDefault{10, ParamInt8, "NUpDirDefault"};

// Every record, in the order the set's names and the rule schema list them.
inline constexpr PrinterCapRecord kAll[] = {
    AvailableCapabilities, PunchCapabilities, PunchDefault,      PunchCapNumHoles, PunchDefaultNumHoles,
    StapleCapabilities,    StapleDefault,     StapleMax,         StapleAngle,      BindCapabilities,
    BindDefault,           BindGutterMin,     BindGutterMax,     BindGutterDefault, NUpPossibilities,
    NUpDefault,            NUpDirection,      NUpDirDefault,
};
inline constexpr unsigned kRecordCount = sizeof(kAll) / sizeof(kAll[0]);
static_assert(kRecordCount == 18);
}  // namespace PrinterCaps

class CPrinterCapabilities {
public:
    // An empty set with its record names and AvailableCapabilities 0. Raises what the set raises.
    CPrinterCapabilities();
    CPrinterCapabilities(const CPrinterCapabilities&) = delete;
    CPrinterCapabilities& operator=(const CPrinterCapabilities&) = delete;
    ~CPrinterCapabilities();

    Orvalis::QVPairline::Protocol::CParamSet& GetParamSet() { return *m_pSet; }
    const Orvalis::QVPairline::Protocol::CParamSet& GetParamSet() const { return *m_pSet; }

    // Gives the set the names of the eighteen records (for its readable dump).
    static void InitRecords(Orvalis::QVPairline::Protocol::CParamSet& set);

    // The rule schema "CPrinterCapabilities_Bitmasks": only AvailableCapabilities is required, none of
    // the eighteen records may repeat, no other record may appear.
    static bool ValidateBitmasks(const Orvalis::QVPairline::Protocol::CParamSet& set);

    // Removes the groups the request leaves clear and their bits from AvailableCapabilities; bits
    // outside the groups (the preview bit among them) stay. A set without AvailableCapabilities
    // raises std::logic_error, as does one that fails the rule schema afterwards
    // ("CPrinterCapabilities_Bitmasks did not validate.").
    static void ReduceForRequest(Orvalis::QVPairline::Protocol::CParamSet& set, const PropertyRequestOptions& options);

    // An empty set again, with AvailableCapabilities 0.
    void Reset();

    // The set's text form without the set's own entry: each entry followed by one NUL.
    CStringW GetText() const;
    // Replaces the set's records by those of the text: its entries up to the first empty one or to
    // the end of the text, whichever comes first.
    void ReadText(std::u16string_view text);

private:
    std::unique_ptr<Orvalis::QVPairline::Protocol::CParamSet> m_pSet;
};
