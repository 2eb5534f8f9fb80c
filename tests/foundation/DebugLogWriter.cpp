// A second process for the trace log's tests: writes lines from several threads at once, or takes the
// trace log's mutex and ends without releasing it.
//   debuglog_writer <tag> <threads> <lines>
//   debuglog_writer --abandon
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/DebugLog.h"
#include "platform/Sync.h"

int main(int argc, char** argv)
{
    if (argc == 2 && std::string(argv[1]) == "--abandon") {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, u"DIDEVEZEZ");
        if (mutex == nullptr || WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return 2;
        std::_Exit(0);
    }
    if (argc != 4) return 2;
    const std::string tag = argv[1];
    const int threads = std::atoi(argv[2]);
    const int lines = std::atoi(argv[3]);
    // Long lines make a torn write likely to show if lines were not written whole.
    const std::string padding(700, '=');
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < lines; ++i) {
                QV_TRACE(4, "Writer::Run", "writer %s thread %d line %d %s.", tag, t, i, padding);
            }
        });
    }
    for (auto& w : workers) w.join();
    return 0;
}
