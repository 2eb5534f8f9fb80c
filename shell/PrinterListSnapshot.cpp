/*
 * Walks the printer list and copies its records by value, passing over empty holders, so the
 * result stays usable after the list changes.
 */
#include "shell/PrinterListSnapshot.h"

#include "printers/PrinterList.h"

std::vector<CPrinterInfo> CPrinterListSnapshot::Take(CPrinterList* list)
{
    std::vector<CPrinterInfo> records;
    if (list == nullptr) return records;
    CPrinterListIterator walk(*list);
    records.reserve(static_cast<std::size_t>(walk.GetCount()));
    CPrinterInfoHolder record;
    while (walk.Next(record)) {
        if (record.Get() != nullptr) records.push_back(*record);
    }
    return records;
}
