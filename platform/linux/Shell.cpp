// Shell verbs: the registered command of a file type, split into arguments and started directly with
// posix_spawn, and the process handles of the programs it starts.
#include "platform/Shell.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/File.h"
#include "platform/Registry.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "platform/linux/KernelObject.h"

// Finds the command registered for a file's type, turns it into an argument list and runs it as a
// child process behind a waitable handle. A verb goes from extension to type name to command text,
// is split first and has its place-holders filled in afterwards, so a file name with blanks stays
// one argument. CreateProcessW skips the lookup and joins the same path at Spawn. Each child
// belongs to a ProcessObject, which collects its exit status once and remembers it; waits, exit
// code queries and termination all go through that one Reap.
extern char** environ;

namespace {

class ProcessObject final : public platform::KernelObject {
public:
    explicit ProcessObject(pid_t pid) : m_pid(pid) {}
    ~ProcessObject() override
    {
        if (Reap(WNOHANG)) return;
        // Still running: someone must collect its end, or it stays a zombie until the service ends.
        const pid_t pid = m_pid;
        // The thread takes a copy of the pid and nothing else, because the object is gone by the
        // time the child ends. It is detached since no one is left to join it.
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }

    // Runs under the wait lock, as do the others below.
    bool TryAcquire(bool& abandoned) override
    {
        abandoned = false;
        // Acquiring changes nothing that a later wait would see: once the child has ended, every
        // further wait succeeds at once.
        return Reap(WNOHANG);
    }
    // The end of a child shows only when waitpid is asked, so a waiter has to keep calling
    // TryAcquire.
    bool NeedsPolling() const override { return true; }

    pid_t Pid() const { return m_pid; }
    bool Exited() const { return m_exited; }
    DWORD ExitCode() const { return m_exitCode; }
    void SetTerminated(UINT code)
    {
        m_terminated = true;
        m_terminationCode = code;
    }

    // Collects the child's end if it has come and says whether it has. With WNOHANG it returns at
    // once; with 0 it would block. The callers in TryAcquire, TerminateProcess and
    // GetExitCodeProcess use WNOHANG, as they must not stall other waits.
    bool Reap(int options)
    {
        // The kernel hands out an exit status once and may then reuse the pid, so waitpid must not
        // be called again after a success.
        if (m_exited) return true;
        int status = 0;
        pid_t got;
        do {
            got = ::waitpid(m_pid, &status, options);
        } while (got < 0 && errno == EINTR);
        // waitpid gives 0 while the child still runs and -1 on an error; neither counts as an end,
        // and the exit code stays STILL_ACTIVE.
        if (got != m_pid) return false;
        m_exited = true;
        // The code given to TerminateProcess wins over the real status, which would only report
        // the SIGKILL.
        if (m_terminated) {
            m_exitCode = m_terminationCode;
        } else if (WIFEXITED(status)) {
            m_exitCode = static_cast<DWORD>(WEXITSTATUS(status));
        } else {
            // A death by signal follows the shell's convention: signal 11 gives 128 + 11 = 139.
            m_exitCode = 128 + static_cast<DWORD>(WTERMSIG(status));
        }
        return true;
    }

private:
    pid_t m_pid;
    bool m_exited = false;
    bool m_terminated = false;
    UINT m_terminationCode = 0;
    DWORD m_exitCode = STILL_ACTIVE;
};

// A command line split as Windows splits one: blanks separate outside double quotes; 2n backslashes
// before a quote are n backslashes and the quote groups, 2n+1 are n backslashes and a literal quote;
// other backslashes are literal.
std::vector<std::u16string> SplitCommandLine(std::u16string_view line)
{
    std::vector<std::u16string> args;
    std::u16string current;
    // Tells an empty argument from no argument: a pair of quotes sets it without adding a
    // character, so "" still yields an empty string.
    bool inArg = false;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size();) {
        const char16_t c = line[i];
        if (c == u'\\') {
            std::size_t n = 0;
            while (i < line.size() && line[i] == u'\\') {
                ++n;
                ++i;
            }
            inArg = true;
            if (i < line.size() && line[i] == u'"') {
                // With three backslashes before a quote, 3 / 2 = 1 backslash is kept and the odd
                // one makes the quote literal. With two, one is kept and the quote is left for the
                // next round, where it opens or closes a group.
                current.append(n / 2, u'\\');
                if (n % 2 == 1) {
                    current.push_back(u'"');
                    ++i;
                }
            } else {
                current.append(n, u'\\');
            }
            continue;
        }
        if (c == u'"') {
            inArg = true;
            // Inside quotes a doubled quote is one literal quote and the group goes on, so "a""b"
            // gives a"b.
            if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
                current.push_back(u'"');
                i += 2;
                continue;
            }
            quoted = !quoted;
            ++i;
            continue;
        }
        if ((c == u' ' || c == u'\t') && !quoted) {
            if (inArg) args.push_back(std::move(current));
            // A moved-from string has no promised content, so it is cleared before the next
            // argument is built.
            current.clear();
            inArg = false;
            ++i;
            continue;
        }
        current.push_back(c);
        inArg = true;
        ++i;
    }
    // The last argument has no blank after it to end it. A quote left open ends here too, with its
    // blanks kept.
    if (inArg) args.push_back(std::move(current));
    return args;
}

std::u16string JoinParameters(const std::vector<std::u16string>& parameters)
{
    std::u16string joined;
    for (const auto& p : parameters) {
        if (!joined.empty()) joined.push_back(u' ');
        joined += p;
    }
    return joined;
}

// The arguments of a verb's command with its place-holders filled in.
std::vector<std::u16string> ExpandCommand(const std::vector<std::u16string>& command, const std::u16string& file,
                                          const std::vector<std::u16string>& parameters)
{
    std::vector<std::u16string> args;
    for (const auto& arg : command) {
        // Standing alone, %* gives one argument per parameter, and none when there are no
        // parameters. Within a longer argument it becomes the parameters joined by blanks, still
        // in that one argument.
        if (arg == u"%*") {
            args.insert(args.end(), parameters.begin(), parameters.end());
            continue;
        }
        std::u16string out;
        for (std::size_t i = 0; i < arg.size(); ++i) {
            // A percent sign at the very end has nothing to select and is kept as it is.
            if (arg[i] != u'%' || i + 1 == arg.size()) {
                out.push_back(arg[i]);
                continue;
            }
            const char16_t n = arg[++i];
            if (n == u'1' || n == u'L' || n == u'l') {
                out += file;
            } else if (n >= u'2' && n <= u'9') {
                // %1 is the file, so the parameters start at %2: %3 is parameters[1]. A number
                // past the last parameter adds nothing, but the argument itself stays, perhaps
                // empty.
                const std::size_t index = static_cast<std::size_t>(n - u'2');
                if (index < parameters.size()) out += parameters[index];
            } else if (n == u'*') {
                out += JoinParameters(parameters);
            } else if (n == u'%') {
                out.push_back(u'%');
            } else {
                // An unknown place-holder is passed on unchanged, so %x stays %x.
                out.push_back(u'%');
                out.push_back(n);
            }
        }
        args.push_back(std::move(out));
    }
    return args;
}

// Reads the unnamed value of a key under HKEY_CLASSES_ROOT. It is false for a missing key, a value
// that is no string, or an empty string, and then `value` is left untouched. REG_EXPAND_SZ text is
// returned as stored, without expanding variables.
bool ReadDefaultValue(const std::u16string& path, std::u16string& value)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0;
    DWORD size = 0;
    bool ok = false;
    if (RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size >= sizeof(char16_t)) {
        // Stored text may lack its terminator, so there is one unit more than the size asks for:
        // 10 bytes give 6 units, the last one zero. The resize below then cuts at the first zero.
        std::u16string text(size / sizeof(char16_t) + 1, u'\0');
        if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) ==
            ERROR_SUCCESS) {
            text.resize(platform::WideLength(text.c_str()));
            value = std::move(text);
            ok = !value.empty();
        }
    }
    RegCloseKey(key);
    return ok;
}

// The extension of the file's last component with its dot, or nothing.
std::u16string ExtensionOf(std::u16string_view file)
{
    const std::size_t slash = file.rfind(u'/');
    const std::size_t dot = file.rfind(u'.');
    // A dot before the last slash belongs to a directory: /a.b/c has no extension, while
    // /a/x.tar.gz has .gz.
    if (dot == std::u16string_view::npos || (slash != std::u16string_view::npos && dot < slash)) return {};
    return std::u16string(file.substr(dot));
}

// The split command of the verb of the file's type; empty when the type has none.
std::vector<std::u16string> VerbCommand(std::u16string_view file, std::u16string_view verb)
{
    const std::u16string extension = ExtensionOf(file);
    std::u16string progId;
    std::u16string command;
    if (extension.empty() || !ReadDefaultValue(extension, progId)) return {};
    // For example .txt may name the type txtfile, whose open command is then read from
    // txtfile\shell\open\command.
    if (!ReadDefaultValue(progId + u"\\shell\\" + std::u16string(verb) + u"\\command", command)) return {};
    return SplitCommandLine(command);
}

// A relative file is put under the given directory: a.pdf with /tmp gives /tmp/a.pdf. An absolute
// file, or a missing or empty directory, leaves the path as it was.
std::u16string FullPath(LPCWSTR file, LPCWSTR directory)
{
    std::u16string path(file);
    if (!path.empty() && path[0] != u'/' && directory != nullptr && directory[0] != 0) {
        std::u16string dir(directory);
        if (dir.back() != u'/') dir.push_back(u'/');
        path = dir + path;
    }
    return path;
}

// Starts the program (the first argument unless `program` names it); 0 and the process handle, or
// the errno of the failure. Only the first argument is looked up in PATH, and only without a "/".
int Spawn(const std::vector<std::u16string>& args, LPCWSTR directory, HANDLE& process,
          const std::u16string* program = nullptr)
{
    // All strings are made before any pointer is taken, since growing the vector would move them
    // and leave argv dangling. The arguments must not be empty, as narrow[0] is used below; both
    // callers check this.
    std::vector<std::string> narrow;
    for (const auto& a : args) narrow.push_back(platform::Utf16ToUtf8(a));
    std::vector<char*> argv;
    for (auto& a : narrow) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Output goes nowhere, but descriptor 2 is not redirected, so error text still reaches the
    // service's own stderr.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Sockets, spool files and the registry database of the service stay with the service.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string dir;
    if (directory != nullptr && directory[0] != 0) {
        dir = platform::Utf16ToUtf8(directory);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The program starts with the default signal handling, whatever the service blocks.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Blocked and ignored signals are both inherited through exec, and each of the two sets takes
    // effect only with its flag.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const std::string programPath = program != nullptr ? platform::Utf16ToUtf8(*program) : narrow[0];
    const bool searchPath = program == nullptr && narrow[0].find('/') == std::string::npos;
    // These calls return the error number instead of setting errno. argv[0] stays the first
    // argument even when `program` names another file to run.
    const int rc = searchPath ? posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ)
                              : posix_spawn(&pid, programPath.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return rc;
    // From here the handle keeps the ProcessObject alive, so the caller must close it or pass it
    // on.
    process = platform::InsertObject(std::make_shared<ProcessObject>(pid));
    return 0;
}

HINSTANCE AsInstance(UINT_PTR value) { return reinterpret_cast<HINSTANCE>(value); }

}  // namespace

// Writes only the program of the type's open command, without its arguments. The caller's buffer
// must hold MAX_PATH characters; it is emptied before the lookups, so a failed one leaves an empty
// string.
HINSTANCE FindExecutableW(LPCWSTR file, LPCWSTR directory, LPWSTR result)
{
    if (file == nullptr || result == nullptr) return AsInstance(SE_ERR_FNF);
    result[0] = 0;
    const std::u16string path = FullPath(file, directory);
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return AsInstance(SE_ERR_FNF);
    const auto command = VerbCommand(path, u"open");
    // Equal to MAX_PATH is already too long, because the terminator needs a place as well.
    if (command.empty() || command[0].size() >= MAX_PATH) return AsInstance(SE_ERR_NOASSOC);
    command[0].copy(result, command[0].size());
    result[command[0].size()] = 0;
    return AsInstance(SE_SUCCESS);
}

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info)
{
    if (info == nullptr || info->cbSize != sizeof(SHELLEXECUTEINFOW) || info->lpFile == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Cleared before anything can fail, so a caller that closes hProcess never meets an old
    // handle.
    info->hProcess = nullptr;
    const std::u16string path = FullPath(info->lpFile, info->lpDirectory);
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        info->hInstApp = AsInstance(SE_ERR_FNF);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    const std::u16string verb = info->lpVerb != nullptr && info->lpVerb[0] != 0 ? info->lpVerb : u"open";
    const auto command = VerbCommand(path, verb);
    if (command.empty()) {
        info->hInstApp = AsInstance(SE_ERR_NOASSOC);
        SetLastError(ERROR_NO_ASSOCIATION);
        return FALSE;
    }
    const auto parameters =
        info->lpParameters == nullptr ? std::vector<std::u16string>() : SplitCommandLine(info->lpParameters);
    HANDLE process = nullptr;
    const int rc = Spawn(ExpandCommand(command, path, parameters), info->lpDirectory, process);
    if (rc != 0) {
        const DWORD error = platform::ErrorFromErrno(rc);
        info->hInstApp = AsInstance(error == ERROR_ACCESS_DENIED ? SE_ERR_ACCESSDENIED : SE_ERR_FNF);
        SetLastError(error);
        return FALSE;
    }
    info->hInstApp = AsInstance(SE_SUCCESS);
    if ((info->fMask & SEE_MASK_NOCLOSEPROCESS) != 0) {
        info->hProcess = process;
    } else {
        // The program runs on without its handle; once the object is released, its destructor sees
        // to collecting the child.
        CloseHandle(process);
    }
    return TRUE;
}

// The command line supplies the arguments, and its first one is the program unless applicationName
// is set. An own environment and a suspended start are refused rather than ignored; the security
// attributes, the inherit flag and the startup information have no effect.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                    DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW,
                    LPPROCESS_INFORMATION processInformation)
{
    const bool named = applicationName != nullptr && applicationName[0] != 0;
    std::vector<std::u16string> args;
    if (commandLine != nullptr) args = SplitCommandLine(commandLine);
    if (args.empty() && named) args.emplace_back(applicationName);
    if (processInformation == nullptr || args.empty() || environment != nullptr ||
        (creationFlags & CREATE_SUSPENDED) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::u16string program = named ? std::u16string(applicationName) : std::u16string();
    HANDLE process = nullptr;
    const int rc = Spawn(args, currentDirectory, process, named ? &program : nullptr);
    if (rc != 0) {
        SetLastError(platform::ErrorFromErrno(rc));
        return FALSE;
    }
    const auto object = platform::LookupObjectAs<ProcessObject>(process);
    HANDLE thread = nullptr;
    // Callers close the process and the thread handle separately, so the thread gets a second
    // handle to the same object. Waiting on either waits for the process.
    DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &thread, 0, FALSE, DUPLICATE_SAME_ACCESS);
    processInformation->hProcess = process;
    processInformation->hThread = thread;
    // The first thread of a process has the process's own id on this system.
    processInformation->dwProcessId = object ? static_cast<DWORD>(object->Pid()) : 0;
    processInformation->dwThreadId = processInformation->dwProcessId;
    return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode)
{
    auto object = platform::LookupObjectAs<ProcessObject>(process);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    bool done = false;
    platform::ChangeAndSignal(*object, [&] {
        // Reaping first makes the kill sound: while the child is uncollected its pid cannot go to
        // another process, so the signal reaches this one or a zombie.
        if (object->Reap(WNOHANG)) {
            done = true;
            return;
        }
        // Set before the kill so that whichever Reap collects the child finds it. After
        // TerminateProcess(h, 5) the exit code becomes 5, not 128 + 9 = 137.
        object->SetTerminated(exitCode);
        ::kill(object->Pid(), SIGKILL);
    });
    if (done) {
        SetLastError(ERROR_ACCESS_DENIED);  // as for a process that has already ended
        return FALSE;
    }
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode)
{
    auto object = platform::LookupObjectAs<ProcessObject>(process);
    if (!object || exitCode == nullptr) {
        SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Reap changes the same fields as a wait running on another thread, so it needs the wait lock.
    // A child still running gives STILL_ACTIVE.
    platform::LockWaitState();
    object->Reap(WNOHANG);
    *exitCode = object->ExitCode();
    platform::UnlockWaitState();
    return TRUE;
}
