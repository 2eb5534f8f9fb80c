// The module versions record over any bytes, read from an archive as the configuration archive
// carries it (one text holding a ClientInfo document), and its round trip: a record that reads
// writes a document that reads back to a record writing the same document again.
#include <cstdint>
#include <memory>

#include "classlib/Exceptions.h"
#include "foundation/config/QVModVer.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/printers/PrinterTestSupport.h"

using printertest::Bytes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CQVModVer record;
    bool read = false;
    printertest::LoadBytes(Bytes(data, data + size), [&](CArchive& ar) {
        try {
            record.Serialize(ar);
            read = true;
        } catch (const CException&) {
            ar.Abort();
        }
    });
    if (!read) return 0;
    // A text that is no ClientInfo document leaves the record reset: nothing of it to write back.
    if (!record.m_bDetermined) return 0;

    const CString written = record.SaveToXML();
    CQVModVer back;
    if (!back.LoadFromXMLText(written)) fuzzsupport::Broken("archive_modver", "the written document does not read: " + written.Utf8());
    if (back.SaveToXML() != written) fuzzsupport::Broken("archive_modver", "the document reads back as another: " + written.Utf8());
    return 0;
}
