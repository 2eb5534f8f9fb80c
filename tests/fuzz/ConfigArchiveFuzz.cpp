// The configuration archive over any bytes, read as the remote configuration command reads it (the
// printers it carries read but not applied), and its round trip: a configuration that reads is
// written, and the written archive reads back to one that writes the same bytes again.
#include <cstdint>
#include <memory>

#include "classlib/Exceptions.h"
#include "foundation/config/Config.h"
#include "tests/fuzz/FuzzCore.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/printers/PrinterTestSupport.h"

using printertest::Bytes;

namespace {

std::unique_ptr<CConfiguration> Read(const std::uint8_t* data, std::size_t size)
{
    std::unique_ptr<CConfiguration> read;
    printertest::LoadBytes(Bytes(data, data + size), [&](CArchive& ar) {
        try {
            ar.m_pDocument = fuzzsupport::FuzzCore::Get().Config();
            read = ar.ReadOwnedObject<CConfiguration>();
            ar.Close();
        } catch (const CException&) {
            read.reset();
            ar.Abort();
        }
    });
    return read;
}

Bytes Write(const CConfiguration& config)
{
    return printertest::StoreBytes([&](CArchive& ar) {
        ar.m_pDocument = fuzzsupport::FuzzCore::Get().Config();
        ar.WriteObject(&config);
    });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsupport::FuzzCore::Get();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CSingleLock lock(&fuzzsupport::FuzzCore::Get().m_csConfig, TRUE);
    const std::unique_ptr<CConfiguration> read = Read(data, size);
    if (read == nullptr) return 0;
    const Bytes written = Write(*read);
    const std::unique_ptr<CConfiguration> again = Read(written.data(), written.size());
    if (again == nullptr) fuzzsupport::Broken("archive_config", "the written configuration does not read");
    if (Write(*again) != written) fuzzsupport::Broken("archive_config", "the written configuration reads back as another");
    return 0;
}
