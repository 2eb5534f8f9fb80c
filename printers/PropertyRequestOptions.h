// What one printer-properties request asks for: which parts of the property blob the answer keeps,
// and whether the answer is the zipped PPD file instead of the sections.
#pragma once

#include "platform/WinTypes.h"

struct PropertyRequestOptions {
    // 0 for every request of the service.
    DWORD CacheMode = 0;
    // Each 0 or 1. The order is the record's own; the option word of the properties command carries
    // them in other bits (FromOptionWord).
    BYTE EmptyProps = 0;   // sections 1 to 3 (trays, papers, resolutions) empty
    BYTE Comments = 0;     // keep section 4 (comment and location)
    BYTE Color = 0;        // keep section 5 (colour information)
    BYTE Capability2 = 0;  // keep bit 0x002 of the advanced capabilities
    BYTE SecurePrint = 0;  // keep bit 0x001 (secure printing)
    BYTE Punch = 0;
    BYTE Staple = 0;
    BYTE Bind = 0;
    BYTE NUp = 0;
    BYTE ZippedPPD = 0;  // answer with the zipped PPD form

    // Bits of the properties command's option word.
    static constexpr DWORD kZippedPPD = 0x001;
    static constexpr DWORD kComments = 0x002;
    static constexpr DWORD kEmptyProps = 0x004;
    static constexpr DWORD kColor = 0x008;
    static constexpr DWORD kCapability2 = 0x010;
    static constexpr DWORD kSecurePrint = 0x020;
    static constexpr DWORD kPunch = 0x040;
    static constexpr DWORD kStaple = 0x080;
    static constexpr DWORD kBind = 0x100;
    static constexpr DWORD kNUp = 0x200;

    // One bit each; higher bits are ignored and CacheMode is 0.
    static PropertyRequestOptions FromOptionWord(DWORD word)
    {
        PropertyRequestOptions o;
        auto bit = [word](DWORD mask) { return static_cast<BYTE>((word & mask) != 0 ? 1 : 0); };
        o.ZippedPPD = bit(kZippedPPD);
        o.Comments = bit(kComments);
        o.EmptyProps = bit(kEmptyProps);
        o.Color = bit(kColor);
        o.Capability2 = bit(kCapability2);
        o.SecurePrint = bit(kSecurePrint);
        o.Punch = bit(kPunch);
        o.Staple = bit(kStaple);
        o.Bind = bit(kBind);
        o.NUp = bit(kNUp);
        return o;
    }

    // What the cache workers and a live request of the printer list gather: every part of the
    // section form.
    static PropertyRequestOptions Everything()
    {
        return FromOptionWord(kComments | kColor | kCapability2 | kSecurePrint | kPunch | kStaple | kBind | kNUp);
    }

    // What a virtual or blocked printer is asked for: nothing from its driver.
    static PropertyRequestOptions EmptyOnly() { return FromOptionWord(kEmptyProps); }

    // Section 6 is kept when any of the advanced options is set.
    bool WantsAdvancedCaps() const
    {
        return Capability2 != 0 || SecurePrint != 0 || Punch != 0 || Staple != 0 || Bind != 0 || NUp != 0;
    }

    // A request for everything is answered with the whole blob as it stands.
    bool AsksForEverything() const
    {
        if (ZippedPPD != 0) return true;
        return EmptyProps == 0 && Comments != 0 && Color != 0 && Capability2 != 0 && SecurePrint != 0 &&
               Punch != 0 && Staple != 0 && Bind != 0 && NUp != 0;
    }
};
