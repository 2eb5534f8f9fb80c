// sendjob: lists a print client service's printers and sends a file to one of them as a print job.
//
//   sendjob [--host HOST] [--port PORT] --list
//   sendjob [--host HOST] [--port PORT] --printer NAME|ID [--document NAME] FILE
//
// The host is 127.0.0.1 and the port 4000 unless given. Each acknowledgement of the job is printed;
// a file of more than 1 MiB shows its progress on standard error. Exit code 0 when the service took
// the whole job, 1 when it refused or could not be reached, 2 for a wrong command line.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/Security.h"
#include "platform/Text.h"
#include "tools/sendjob/JobSender.h"

namespace {

constexpr std::size_t kPacketSize = 64 * 1024;
constexpr std::size_t kProgressFrom = 1024 * 1024;

int Usage(const std::string& why)
{
    if (!why.empty()) std::cerr << "sendjob: " << why << "\n";
    std::cerr << "usage: sendjob [--host HOST] [--port PORT] --list\n"
                 "       sendjob [--host HOST] [--port PORT] --printer NAME|ID [--document NAME] FILE\n";
    return 2;
}

std::string CurrentUser()
{
    char16_t name[256] = {};
    DWORD size = 256;
    if (!GetUserNameW(reinterpret_cast<LPWSTR>(name), &size)) return {};
    return platform::Utf16ToUtf8(name);
}

std::string BaseName(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void PrintList(const std::vector<sendjob::PrinterEntry>& printers)
{
    if (printers.empty()) {
        std::cout << "The service offers no printers.\n";
        return;
    }
    std::printf("%-6s %-8s %s\n", "ID", "CLASS", "PRINTER (DRIVER)");
    for (const auto& p : printers) {
        std::printf("%-6u %-8s %s (%s)%s\n", static_cast<unsigned>(p.id), p.printerClass.empty() ? "-" : p.printerClass.c_str(), p.name.c_str(),
                    p.driver.c_str(), p.isDefault ? " [default]" : "");
    }
}

// Progress of a large file: a line on standard error at each tenth.
class CProgress {
public:
    void operator()(std::size_t sent, std::size_t total)
    {
        if (total < kProgressFrom) return;
        const int percent = static_cast<int>(sent * 100 / total);
        if (percent / 10 == m_lastTenth) return;
        m_lastTenth = percent / 10;
        std::fprintf(stderr, "sent %.1f of %.1f MiB (%d%%)\n", static_cast<double>(sent) / (1024.0 * 1024.0),
                     static_cast<double>(total) / (1024.0 * 1024.0), percent);
    }

private:
    int m_lastTenth = -1;
};

}  // namespace

int main(int argc, char** argv)
{
    std::string host = "127.0.0.1";
    std::string port = "4000";
    std::string printer;
    std::string document;
    std::string file;
    bool list = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--list") {
            list = true;
        } else if (arg == "--host" || arg == "--port" || arg == "--printer" || arg == "--document") {
            if (i + 1 >= argc) return Usage(arg + " needs a value");
            const char* v = argv[++i];
            (arg == "--host" ? host : arg == "--port" ? port : arg == "--printer" ? printer : document) = v;
        } else if (arg == "-h" || arg == "--help") {
            Usage("");
            return 0;
        } else if (!arg.empty() && arg[0] == '-') {
            return Usage("unknown switch " + arg);
        } else if (file.empty()) {
            file = arg;
        } else {
            return Usage("only one file is sent at a time");
        }
    }
    if (list == (!printer.empty() || !file.empty())) return Usage(list ? "--list takes no printer or file" : "");
    if (!list && (printer.empty() || file.empty())) return Usage("a job needs --printer and a FILE");

    try {
        sendjob::CJobSender sender(host, port, [](const std::string& line) { std::cout << line << "\n"; });
        const auto printers = sender.ListPrinters();
        if (list) {
            PrintList(printers);
            return 0;
        }
        const auto target = sendjob::CJobSender::Find(printers, printer);
        if (!target) {
            std::cerr << "sendjob: the service at " << host << " port " << port << " has no printer \"" << printer
                      << "\"; its printers are:\n";
            PrintList(printers);
            return 1;
        }
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::cerr << "sendjob: cannot read " << file << "\n";
            return 1;
        }
        std::ostringstream bytes;
        bytes << in.rdbuf();
        const std::string data = bytes.str();
        if (data.empty()) {
            std::cerr << "sendjob: " << file << " is empty: nothing to print\n";
            return 1;
        }
        if (document.empty()) document = BaseName(file);
        std::cout << "sending " << file << " (" << data.size() << " bytes) to printer " << target->id << " \""
                  << target->name << "\" as \"" << document << "\"\n";
        CProgress progress;
        sender.SendJob(target->id, CurrentUser(), document, data, kPacketSize,
                       [&progress](std::size_t sent, std::size_t total) { progress(sent, total); });
        std::cout << "done: the service took the whole job for printer \"" << target->name << "\"\n";
        return 0;
    } catch (const sendjob::Failure& failure) {
        std::cerr << "sendjob: " << failure.text << "\n";
        return 1;
    }
}
