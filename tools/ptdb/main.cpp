// ptdb: writes a driver feature database from its XML source, or reads one back into XML.
//
//   ptdb pack <xml file> <database file> <flags>    flags: 1 compressed, 2 or 4 enciphered (4 word-wise)
//   ptdb unpack <database file> <xml file>
//
// The database file is the "XML_DATA" resource of the QVPrintTicket library: the flags word, then the
// payload. Exit code 0 on success, 1 on a failure (the trace log says why), 2 for a wrong command line.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "classlib/String.h"
#include "platform/Text.h"
#include "printtickets/PTStorage.h"

namespace {

int Usage()
{
    std::fputs("usage: ptdb pack <xml file> <database file> <flags>\n"
               "       ptdb unpack <database file> <xml file>\n",
               stderr);
    return 2;
}

CString Path(const char* arg) { return CString(platform::Utf8ToUtf16(arg)); }

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    CPTStorage storage;
    if (command == "pack" && argc == 5) {
        char* end = nullptr;
        const unsigned long flags = std::strtoul(argv[4], &end, 0);
        if (end == argv[4] || *end != 0 || flags > 7) return Usage();
        if (!storage.CreateDBFile(Path(argv[2]), Path(argv[3]), static_cast<DWORD>(flags))) {
            std::fprintf(stderr, "ptdb: could not write the database %s\n", argv[3]);
            return 1;
        }
        return 0;
    }
    if (command == "unpack" && argc == 4) {
        if (!storage.CreateXMLFile(Path(argv[2]), Path(argv[3]))) {
            std::fprintf(stderr, "ptdb: could not read the database %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    return Usage();
}
