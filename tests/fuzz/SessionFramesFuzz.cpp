// The request route of a nested session over any bytes: the server's frames written to a connection
// in pieces, every reply read out, as the virtual channel driver passes them. Input: pieces, each a
// length byte and that many bytes (the last piece takes what is left).
#include <cstdint>
#include <vector>

#include "tests/fuzz/FuzzSupport.h"
#include "vcclient/ClientStreamVd.h"

using namespace Orvalis::VirtualChannel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Orvalis::System::Types::CClassPtr<Orvalis::Glydex::CVirtualChannelDll> none;
    CClientStreamVd::Connection connection(none);
    std::size_t at = 0;
    std::vector<unsigned char> replies(4096);
    while (at < size) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        ++at;
        const DWORD result = connection.PutData(data + at, static_cast<DWORD>(length));
        at += length;
        if (result != 0 && !connection.HasEnded()) fuzzsupport::Broken("session_frames", "a write failed without ending");
        // The replies are read in small reads, as the driver's poll reads them.
        DWORD count = 0;
        do {
            connection.GetData(replies.data(), 7, &count);
        } while (count != 0);
        if (connection.GetInputLength() > kMaximumRequestFrame) {
            fuzzsupport::Broken("session_frames", "the connection holds more than one request may be");
        }
    }
    return 0;
}
