// The print ticket mapping database over any custom database file: the file is read (UTF-8 or
// UTF-16, as the database reads it), the printerdef of a driver is selected and its replacers
// applied to both mapper templates and to option values.
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/Text.h"
#include "printtickets/PTDatabase.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

const std::string& DatabasePath()
{
    static const std::string path = fuzzsupport::StateDirectory() + "/custom.xml";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::FILE* file = std::fopen(DatabasePath().c_str(), "wb");
    if (file == nullptr) fuzzsupport::Broken("ptdatabase", "the database file cannot be written");
    if (size > 0 && std::fwrite(data, 1, size, file) != size) fuzzsupport::Broken("ptdatabase", "short write");
    std::fclose(file);

    CPTDatabase db;
    if (!db.AddCustomDB(CString(platform::W(DatabasePath())), FALSE)) return 0;
    for (const char16_t* driver : {u"Office Laser Driver", u"Example Finisher PS"}) {
        CSearchData search;
        search.m_strDriverName = driver;
        if (!db.SelectPrinterDef(&search)) continue;
        db.AdjustMapper(db.GetCapabilitiesMapper());
        db.AdjustMapper(db.GetTicketMapper());
        for (const char16_t* placeholder : {u"TNUpDirection", u"TStapleDefault", u"TBindCapabilities", u"TPunchDefault"}) {
            db.AdjustOption(placeholder, u"psk:StapleTopLeft", TRUE);
            db.AdjustOption(placeholder, u"ofl:TopLeft", FALSE);
        }
    }
    return 0;
}
