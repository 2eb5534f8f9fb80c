// The run-time core the protocol targets share: the running configuration and a printer list over a
// driver and a printer, made once per process; only the connections are made per input. The main
// window answers every box at once with its default.
#pragma once

#include <memory>

#include "printjobs/protocol/Proto.h"
#include "tests/printjobs/ProtoTestSupport.h"

namespace fuzzsupport {

class ProtoFuzzCore {
public:
    // Made on the first call, never destroyed: the engine's detached threads may still reach it while
    // the process exits.
    static prototest::TestCore& Get();

    // A connection accepted on a transport in memory, its start byte taken away; `target` names the
    // caller in the message of a broken property.
    static std::unique_ptr<prototest::FakeTransport> Accept(bool peerIsAdministrator, const char* target);

    // Dispatches the messages posted to the calling thread (answers of property requests among them).
    static void DispatchPosted();

    // A peer waits for the answer to its properties request before it goes on. The bound only keeps a
    // request that never answers from holding the run (the fuzzer's own time-out reports it first).
    static void AwaitAnswer(CProto& proto);
};

}  // namespace fuzzsupport
