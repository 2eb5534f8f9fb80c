// One snapshot of the spooler's local printers and printer connections (PRINTER_INFO_2) of a print
// server or of this computer. The printer list takes printers out of the snapshot as it matches them
// with stored records, so a walk afterwards yields the printers no stored record covers. The snapshot
// never refreshes itself: each build of the list makes a new iterator.
#pragma once

#include "classlib/String.h"
#include "foundation/common/ArrayPtr.h"
#include "printers/BaseIter.h"

struct PRINTER_INFO_2W;

class CPrinterIter : public CBaseIter<CStringW> {
public:
    // A null or empty server name enumerates this computer.
    explicit CPrinterIter(LPCWSTR serverName = nullptr);
    ~CPrinterIter() override = default;

    // Takes the snapshot; a valid iterator answers true without enumerating again. A computer without
    // printers answers true and stays not valid, so First answers false.
    bool Initialize() override;
    bool IsValid() override { return m_pBuffer.Get() != nullptr; }
    // The name of the first printer at or after the position that is still in scope.
    bool Load(CStringW* name) override;

    // Takes the first printer of that name (letter case ignored) out of the scope, handing out its
    // driver's name when `driverName` is given. False when no printer in scope has the name.
    bool FindAndRemoveFromIterScope(LPCWSTR printerName, CStringW* driverName);
    // The driver of the entry at the position, also when that entry is out of scope.
    bool GetDriverName(CStringW* driverName);

    DWORD GetCount() const { return m_nReturned; }

private:
    PRINTER_INFO_2W* Entries() const;

    Orvalis::System::Types::CArrayPtr<BYTE> m_pBuffer;
    DWORD m_nReturned = 0;
    CStringW m_strServerName;
};
