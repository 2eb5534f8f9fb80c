// A program the process tests start: notes how it was started in "<ORV_STATE_DIR>/stub.txt", waits
// VCSTUB_SLEEP_MS milliseconds when that is set, notes its end and exits with code 5.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    const char* state = std::getenv("ORV_STATE_DIR");
    if (state == nullptr) return 2;
    const std::string record = std::string(state) + "/stub.txt";
    {
        std::ofstream out(record, std::ios::app);
        out << "started " << argc << " " << (argc > 0 ? argv[0] : "") << "\n";
    }
    if (const char* sleep = std::getenv("VCSTUB_SLEEP_MS")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(sleep)));
    }
    std::ofstream(record, std::ios::app) << "done\n";
    return 5;
}
