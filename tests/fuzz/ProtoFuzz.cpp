// The protocol engine over any connection: one accepted connection per input on a transport in
// memory, fed the input as the peer's bytes in pieces of a chosen size through the transport's own
// receive handling, then closed by the peer, with the messages it posted to its thread dispatched.
// The run-time core (the running configuration, a printer list over a driver and a printer) is made
// once; only the connection is made per input, and a properties request is answered before the next
// piece comes, as a peer waits for it. Input: a piece size code (pieces of (code + 1) * 8
// bytes, 255: the whole stream in one piece), a flags byte (bit 0: the peer is an administrator of
// this computer), then the stream.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/ProtoFuzzCore.h"

using fuzzsupport::ProtoFuzzCore;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ProtoFuzzCore::Get();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    const std::size_t piece = data[0] == 0xFF ? size : (static_cast<std::size_t>(data[0]) + 1) * 8;
    {
        auto transport = ProtoFuzzCore::Accept((data[1] & 1) != 0, "proto");
        CProto* proto = transport->GetProto();
        for (std::size_t at = 2; at < size; at += piece) {
            const std::size_t take = std::min(piece, size - at);
            transport->Deliver(prototest::Bytes(data + at, data + at + take));
            ProtoFuzzCore::AwaitAnswer(*proto);
            transport->TakeSent();
            ProtoFuzzCore::DispatchPosted();
        }
        transport->PeerCloses();
        ProtoFuzzCore::DispatchPosted();
    }
    ProtoFuzzCore::DispatchPosted();
    return 0;
}
