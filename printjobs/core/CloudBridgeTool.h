// The external cloud bridge tool of the run-time core: tells the cloud service which printers this
// client adds, removes, updates or has. The tool and the print port come from the client key (the
// user's first, then the machine's); more than kMaxInlineNames names go in a file the tool reads.
// Nothing in the program starts the tool yet.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/WinTypes.h"

class CCloudBridgeTool {
public:
    enum Operation { Add = 1, Remove = 2, Update = 3, Printers = 4 };
    using Request = std::pair<Operation, std::vector<std::u16string>>;

    static constexpr std::size_t kMaxInlineNames = 50;
    // How often and how long a waited-for tool is looked at.
    static constexpr DWORD kPollMilliseconds = 200;
    static constexpr DWORD kWaitSeconds = 600;

    // `KelvoaTool` (default "kv.clientwin.bridge.exe") and `Port` (default 4000).
    static std::u16string ToolPath();
    static DWORD ClientPort();
    // The tool, its client options, then each request's option and names (each quoted and followed by
    // a blank, or "@" and the path of a file holding them). Empty when a name file cannot be made.
    static std::u16string BuildCommandLine(const std::u16string& tool, DWORD port, const std::vector<Request>& requests);
    // A new empty file "kv*" in the temporary directory; empty text on failure.
    static std::u16string generate_temp_file_name();
    // The names one per line in UTF-8 in a new temporary file; its path, or empty text on failure.
    static std::u16string generate_file_parameter(const std::vector<std::u16string>& names);
    // Starts the command without a window; with `wait`, until it ends (at most kWaitSeconds), its exit
    // code in `exitCode`. FALSE when it cannot start or does not end in time.
    static BOOL StartProcess(const std::u16string& commandLine, bool wait, DWORD* exitCode);
    // The whole run: the command line from the configured tool and port, then StartProcess.
    static BOOL Run(const std::vector<Request>& requests, bool wait, DWORD* exitCode);
};
