// A copy of the printer list's records for the configuration pages, in ascending printer ID. The
// list's lock is held only while the records are copied, so no page holds it across a box or a menu.
#pragma once

#include <vector>

#include "printers/PrinterInfo.h"

class CPrinterList;

class CPrinterListSnapshot {
public:
    // None without a list.
    static std::vector<CPrinterInfo> Take(CPrinterList* list);
};
