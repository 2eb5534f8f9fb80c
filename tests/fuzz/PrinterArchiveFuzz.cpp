// The printer list's restore from an archive over any bytes: the records are read and, when all are
// good, replace the list's printers. Then the list's own archive of its printers reads back and
// restores to a list that writes the same archive again. Input: the record count (one byte), then
// the records.
#include <cstdint>

#include "classlib/Exceptions.h"
#include "tests/fuzz/FuzzCore.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/printers/PrinterTestSupport.h"

using printertest::Bytes;

namespace {

Bytes WriteList(CPrinterList& list)
{
    return printertest::StoreBytes([&](CArchive& ar) { list.StorePrintersToArchive(ar); });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsupport::FuzzCore::Get();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    CPrinterList& list = fuzzsupport::FuzzCore::Get().List();
    BOOL restored = FALSE;
    printertest::LoadBytes(Bytes(data + 1, data + size), [&](CArchive& ar) {
        try {
            restored = list.RestoreFromArchiveStream(data[0], ar);
        } catch (const CException&) {
            ar.Abort();
        }
    });
    if (!restored) return 0;

    const DWORD count = list.GetArchivePrinterCount();
    const Bytes written = WriteList(list);
    BOOL again = FALSE;
    printertest::LoadBytes(written, [&](CArchive& ar) {
        try {
            again = list.RestoreFromArchiveStream(count, ar);
        } catch (const CException& e) {
            fuzzsupport::Broken("archive_printers", std::string("the list's archive does not read: ") + e.what());
        }
    });
    if (!again) fuzzsupport::Broken("archive_printers", "the list's archive does not restore");
    if (WriteList(list) != written) fuzzsupport::Broken("archive_printers", "the restored list writes another archive");
    return 0;
}
