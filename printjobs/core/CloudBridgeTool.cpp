/*
 * Turns lists of names into one command line for an external program and runs it. Run reads the
 * program's path and the port from the registry, has BuildCommandLine join them with the requests,
 * and passes the result to StartProcess. Names that do not suit the command line go through a
 * temporary file, whose path takes their place. Nothing is kept between calls, so a registry
 * change takes effect at the next Run. Empty text is the failure signal of the string builders,
 * and Run turns it into FALSE before any process is started.
 */
#include "printjobs/core/CloudBridgeTool.h"

#include <fstream>

#include "foundation/log/DebugLog.h"
#include "platform/File.h"
#include "platform/Registry.h"
#include "platform/Shell.h"
#include "platform/Sync.h"
#include "platform/System.h"
#include "platform/Text.h"

namespace {

constexpr const char16_t* kClientKey = u"SOFTWARE\\Orvalis\\Client";

const char16_t* OptionOf(CCloudBridgeTool::Operation operation)
{
    switch (operation) {
    case CCloudBridgeTool::Add: return u"--add ";
    case CCloudBridgeTool::Remove: return u"--remove ";
    case CCloudBridgeTool::Update: return u"--update ";
    case CCloudBridgeTool::Printers: return u"--printers ";
    }
    return u"";
}

// A name with a quote could not stand quoted on the command line; it goes through the file.
bool Quotable(const std::vector<std::u16string>& names)
{
    for (const auto& name : names) {
        if (name.find(u'"') != std::u16string::npos || name.find(u'\n') != std::u16string::npos) return false;
    }
    return true;
}

}  // namespace

std::u16string CCloudBridgeTool::ToolPath()
{
    // The user's value wins over the machine's. A value that is missing, empty, of another type or
    // too long for the buffer moves the search on, and after both roots the default name is used.
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        char16_t buffer[1024];
        // RegGetValueW counts in bytes, not characters, and ends the string with a NUL itself. It
        // also overwrites the size, so it is set afresh for each root.
        DWORD size = sizeof(buffer);
        if (RegGetValueW(root, kClientKey, u"KelvoaTool", RRF_RT_REG_SZ, nullptr, buffer, &size) == ERROR_SUCCESS &&
            buffer[0] != 0) {
            return buffer;
        }
    }
    return u"kv.clientwin.bridge.exe";
}

DWORD CCloudBridgeTool::ClientPort()
{
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        DWORD port = 0;
        DWORD size = sizeof(port);
        // Any stored DWORD is accepted, 0 included; only a failed read leads on to the next root
        // or the default.
        if (RegGetValueW(root, kClientKey, u"Port", RRF_RT_REG_DWORD, nullptr, &port, &size) == ERROR_SUCCESS) return port;
    }
    return 4000;
}

std::u16string CCloudBridgeTool::BuildCommandLine(const std::u16string& tool, DWORD port, const std::vector<Request>& requests)
{
    // A path with a blank is quoted so that it stays one argument.
    std::u16string line = tool.find(u' ') != std::u16string::npos ? u"\"" + tool + u"\"" : tool;
    line += u" --clientport " + platform::Utf8ToUtf16(std::to_string(port));
    line += u" --client-type PrintServerClient";
    line += u" --registry HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvalis\\Client";
    if (!requests.empty()) line += u" ";
    // Every name (and a file's path) is followed by a blank, which separates it from the next option.
    for (const auto& [operation, names] : requests) {
        line += OptionOf(operation);
        // 50 plain names stay inline; 51 names, or a single name with a quote in it, send the
        // whole request to a file.
        if (names.size() > kMaxInlineNames || !Quotable(names)) {
            const std::u16string file = generate_file_parameter(names);
            // One failed file gives up the whole line, so the tool is never started with only part
            // of the requests.
            if (file.empty()) return u"";
            line += u"@" + file + u" ";
            continue;
        }
        for (const auto& name : names) line += u"\"" + name + u"\" ";
    }
    return line;
}

std::u16string CCloudBridgeTool::generate_temp_file_name()
{
    char16_t directory[MAX_PATH + 1] = {};
    if (GetTempPathW(MAX_PATH, directory) == 0) return u"";
    char16_t path[MAX_PATH + 1] = {};
    // With 0 as the unique number, Windows picks a free name and creates the file, which reserves
    // it until the names are written.
    if (GetTempFileNameW(directory, u"kv_", 0, path) == 0) return u"";
    return path;
}

std::u16string CCloudBridgeTool::generate_file_parameter(const std::vector<std::u16string>& names)
{
    const std::u16string path = generate_temp_file_name();
    if (path.empty()) {
        QV_TRACE(QV_TRACE_ERROR, "CCloudBridgeTool::generate_file_parameter", "no temporary file (%u)", GetLastError());
        return u"";
    }
    std::ofstream out(platform::Utf16ToUtf8(path), std::ios::binary | std::ios::trunc);
    for (const auto& name : names) out << platform::Utf16ToUtf8(name) << "\n";
    out.close();
    // Checked after close, because buffered output may fail only when it is flushed there.
    if (!out) {
        QV_TRACE(QV_TRACE_ERROR, "CCloudBridgeTool::generate_file_parameter", "could not write '%s'", path);
        DeleteFileW(path.c_str());
        return u"";
    }
    QV_TRACE(QV_TRACE_INFO, "CCloudBridgeTool::generate_file_parameter", "Successfully created file parameter '%s'.", path);
    return path;
}

BOOL CCloudBridgeTool::StartProcess(const std::u16string& commandLine, bool wait, DWORD* exitCode)
{
    QV_TRACE(QV_TRACE_INFO, "CCloudBridgeTool::StartProcess", "Starting external tool: %s", commandLine);
    // CreateProcessW may write into its command line buffer, so it gets a copy of the caller's
    // constant text.
    std::u16string line = commandLine;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &process)) {
        QV_TRACE(QV_TRACE_ERROR, "CCloudBridgeTool::StartProcess", "external tool not started (%u)", GetLastError());
        return FALSE;
    }
    // Without `wait`, a successful start is already the result, and `exitCode` stays untouched.
    BOOL ended = TRUE;
    if (wait) {
        ended = FALSE;
        // 600 seconds in steps of 200 ms make at most 3000 looks. Running out of them leaves the
        // tool running and returns FALSE.
        for (DWORD waited = 0; waited < kWaitSeconds * 1000; waited += kPollMilliseconds) {
            DWORD code = STILL_ACTIVE;
            if (!GetExitCodeProcess(process.hProcess, &code)) break;
            if (code != STILL_ACTIVE) {
                if (exitCode != nullptr) *exitCode = code;
                ended = TRUE;
                break;
            }
            Sleep(kPollMilliseconds);
        }
        if (!ended) QV_TRACE(QV_TRACE_ERROR, "CCloudBridgeTool::StartProcess", "external tool did not end in time");
    }
    if (process.hThread != nullptr) CloseHandle(process.hThread);
    // Closing the handles only releases them; it does not end the process.
    CloseHandle(process.hProcess);
    return ended;
}

BOOL CCloudBridgeTool::Run(const std::vector<Request>& requests, bool wait, DWORD* exitCode)
{
    const std::u16string line = BuildCommandLine(ToolPath(), ClientPort(), requests);
    if (line.empty()) return FALSE;
    return StartProcess(line, wait, exitCode);
}
