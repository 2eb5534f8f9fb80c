// A second process for the virtual channel log's tests: appends records to one log file from several
// threads at once, through its own file stream and logger.
//   vclog_writer <file> <tag> <threads> <records>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/Text.h"
#include "vcclient/Logger.h"

int main(int argc, char** argv)
{
    if (argc != 5) return 2;
    const std::u16string path = platform::Utf8ToUtf16(argv[1]);
    const std::string tag = argv[2];
    const int threads = std::atoi(argv[3]);
    const int records = std::atoi(argv[4]);
    Orvalis::Logging::CLogStreamFile stream;
    if (!stream.Open(path.c_str(), u"Global\\RIRARUVIDI", false)) return 3;
    Orvalis::Logging::SetLogger(new Orvalis::Logging::CDefaultLogger(&stream, 0xF, true, true), true);
    // Long records make a torn write likely to show if records were not written whole.
    const std::string padding(700, '=');
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < records; ++i) {
                ORV_VCLOG(Orvalis::Logging::kLogInformation, u"Writer", "writer ", tag.c_str(), " thread ", t, " record ",
                          i, " ", padding.c_str());
            }
        });
    }
    for (auto& w : workers) w.join();
    Orvalis::Logging::SetLogger(nullptr, true);
    return 0;
}
