// What the configuration archive needs of the printer list (the printer list implements it; its owner
// hands this face to the running configuration, whose archive then carries the list's printers).
#pragma once

#include <memory>

#include "classlib/Sync.h"
#include "platform/WinTypes.h"

class CArchive;

// Printer records read from a configuration archive, held apart from the printer list until the
// whole archive has been read and found good.
class CArchivedPrinters {
public:
    virtual ~CArchivedPrinters() = default;
};

class CPrinterArchiveServices {
public:
    virtual ~CPrinterArchiveServices() = default;
    // Held by the writer from the printer count to the last record, so the two agree.
    virtual CCriticalSection& GetArchiveLock() = 0;
    // Under the archive lock: the number of records, then each record as an archive object.
    virtual DWORD GetArchivePrinterCount() = 0;
    virtual void StorePrintersToArchive(CArchive& ar) = 0;
    // Reads `count` records; null when one is not a valid printer record (traced). The list is not
    // touched; the archive's own errors pass to the caller.
    virtual std::unique_ptr<CArchivedPrinters> ReadPrintersFromArchive(DWORD count, CArchive& ar) = 0;
    // Replaces the list's printers by the records read, advances the revision and saves with
    // notification.
    virtual BOOL RestoreArchivedPrinters(const CArchivedPrinters& printers) = 0;
};
