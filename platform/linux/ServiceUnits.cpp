/*
 * Turns a service description into a systemd unit file and back, and asks systemctl about the
 * running unit. A service name becomes a file path through UnitName and UnitPath, which the calls
 * that read, write, remove or test a unit share. WriteUnit gets its content from UnitText, which
 * checks the values and resolves the account before a file is opened; ReadUnit undoes the same
 * escaping and maps the keys back. The unit file is the only record kept, so whatever ReadUnit
 * must return has to be written there, partly in X- keys that systemd ignores. Failures come back
 * as Windows error codes.
 */
#include "platform/linux/ServiceUnits.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/Error.h"
#include "platform/Security.h"
#include "platform/ServiceControl.h"
#include "platform/System.h"
#include "platform/Text.h"

extern char** environ;

namespace platform::service::units {

namespace {

constexpr const char* kSystemUnitDirectory = "/etc/systemd/system";
constexpr const char16_t* kLocalSystem = u"LocalSystem";

// ENOENT here means a missing directory, as when WriteUnit opens its temporary file. ReadUnit and
// RemoveUnit test for ENOENT first, because for them it means that the service does not exist.
DWORD ErrorOf(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case ENOENT:
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case ENOSPC: return ERROR_DISK_FULL;
    default: return ERROR_WRITE_FAULT;
    }
}

// A unit file is read line by line, so a line break inside a value would start a new setting.
// UnitText and AccountOf refuse such text instead of escaping it.
bool HasControl(std::u16string_view text)
{
    for (char16_t ch : text) {
        if (ch < 0x20 || ch == 0x7F) return true;
    }
    return false;
}

// A command line of the service manager's form: the program (quoted when it has spaces), then
// arguments separated by blanks, each perhaps in double quotes.
std::vector<std::u16string> SplitCommandLine(std::u16string_view line)
{
    std::vector<std::u16string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == u' ') ++i;
        if (i >= line.size()) break;
        std::u16string word;
        bool quoted = false;
        // A quote toggles the state wherever it stands in a word and is dropped, so `"/opt/a
        // b/run" --x="1 2"` gives `/opt/a b/run` and `--x=1 2`. A lone `""` still yields an empty
        // word. Backslashes are ordinary characters.
        for (; i < line.size() && (quoted || line[i] != u' '); ++i) {
            if (line[i] == u'"') {
                quoted = !quoted;
            } else {
                word += line[i];
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

std::u16string JoinCommandLine(const std::vector<std::u16string>& words)
{
    std::u16string line;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) line += u' ';
        // The program is quoted even without spaces, the form the Unit struct promises. An empty
        // argument needs quotes too, or it would vanish at the next split.
        const bool quote = i == 0 || words[i].empty() || words[i].find(u' ') != std::u16string::npos;
        line += quote ? u"\"" + words[i] + u"\"" : words[i];
    }
    return line;
}

// One word of a unit's command line: quoted, with systemd's escapes, and its specifier (%) and
// variable ($) characters doubled so that they stand for themselves.
std::string UnitWord(const std::string& word)
{
    std::string out = "\"";
    for (char ch : word) {
        // For example, `50%"` becomes `"50%%\""`. SplitUnitWords must undo exactly what is done
        // here.
        if (ch == '\\' || ch == '"') out += '\\';
        if (ch == '%' || ch == '$') out += ch;
        out += ch;
    }
    return out + "\"";
}

// Reads back what UnitWord wrote, and also takes bare or single-quoted words. A quote character
// counts as a delimiter only at the start of a word.
std::vector<std::string> SplitUnitWords(const std::string& text)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= text.size()) break;
        std::string word;
        const char quote = text[i] == '"' || text[i] == '\'' ? text[i] : 0;
        if (quote != 0) ++i;
        for (; i < text.size(); ++i) {
            const char ch = text[i];
            if (quote != 0 && ch == quote) {
                ++i;
                break;
            }
            if (quote == 0 && (ch == ' ' || ch == '\t')) break;
            // A backslash yields the next character as it stands, while `%%` and `$$` shrink to
            // one character. A single `%` or `$` is kept unchanged.
            if (ch == '\\' && i + 1 < text.size()) {
                word += text[++i];
            } else if ((ch == '%' || ch == '$') && i + 1 < text.size() && text[i + 1] == ch) {
                word += ch;
                ++i;
            } else {
                word += ch;
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

// For settings outside the command line: systemd expands `%` in them but not `$`, so only `%` is
// doubled.
std::string EscapeSpecifiers(const std::string& text)
{
    std::string out;
    for (char ch : text) {
        if (ch == '%') out += '%';
        out += ch;
    }
    return out;
}

std::string UnescapeSpecifiers(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        // Skips the second of a pair, so `100%%` gives `100%`; a lone `%` stays.
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
    }
    return out;
}

std::u16string ComputerName()
{
    char16_t name[32] = {};
    DWORD size = 32;
    return GetComputerNameW(name, &size) ? std::u16string(name) : std::u16string();
}

// S-1-5-<rid> for one of the three built-in service accounts, else 0.
DWORD BuiltInRid(const std::vector<BYTE>& sid)
{
    // A SID with one sub-authority is 12 bytes: revision, count, six bytes of authority and four
    // of the sub-authority. Byte 7 is the last byte of the authority, 5 for S-1-5.
    if (sid.size() != 12 || sid[0] != 1 || sid[1] != 1 || sid[7] != 5) return 0;
    for (int i = 2; i < 7; ++i) {
        if (sid[i] != 0) return 0;
    }
    // The sub-authority is stored low byte first, so 19 0 0 0 is 19. The cast keeps the top byte
    // from being shifted into the sign bit of an int.
    const DWORD rid = sid[8] | (sid[9] << 8) | (sid[10] << 16) | (static_cast<DWORD>(sid[11]) << 24);
    return rid >= 18 && rid <= 20 ? rid : 0;
}

// How the account appears in the unit: no line for root, DynamicUser for a built-in service account
// (with its name kept for the manager's answers), else User= with a user of this computer.
struct UnitAccount {
    std::string user;
    std::u16string builtIn;
};

// The name is resolved to a SID first and the decision made on that, so different spellings of one
// account give the same result. Only the empty name and the LocalSystem names skip the lookup.
DWORD AccountOf(std::u16string_view account, UnitAccount& out)
{
    out = UnitAccount{};
    if (account.empty() || CompareNoCase(account, kLocalSystem) == 0 || CompareNoCase(account, u".\\LocalSystem") == 0)
        return NO_ERROR;
    if (HasControl(account)) return ERROR_INVALID_SERVICE_ACCOUNT;
    const std::u16string name(account);
    // 68 bytes hold the largest SID: 8 bytes of header and 15 sub-authorities of 4 bytes.
    std::vector<BYTE> sid(68);
    DWORD sidSize = static_cast<DWORD>(sid.size());
    char16_t domain[256] = {};
    DWORD domainSize = 256;
    SID_NAME_USE use{};
    const std::u16string lookup = name.rfind(u".\\", 0) == 0 ? name.substr(2) : name;
    if (!LookupAccountNameW(nullptr, lookup.c_str(), sid.data(), &sidSize, domain, &domainSize, &use))
        return ERROR_INVALID_SERVICE_ACCOUNT;
    // Cut to the length in use, since BuiltInRid compares the size with 12.
    sid.resize(sidSize);
    if (const DWORD rid = BuiltInRid(sid); rid != 0) {
        if (rid == 18) return NO_ERROR;
        out.builtIn = rid == 19 ? u"NT AUTHORITY\\LocalService" : u"NT AUTHORITY\\NetworkService";
        return NO_ERROR;
    }
    // Groups and accounts of another domain are refused, because `User=` needs a user known here.
    if (use != SidTypeUser || CompareNoCase(domain, ComputerName()) != 0) return ERROR_INVALID_SERVICE_ACCOUNT;
    const std::size_t slash = lookup.find(u'\\');
    const std::u16string user = slash == std::u16string::npos ? lookup : lookup.substr(slash + 1);
    // The account table's own spelling of the name.
    char16_t real[256] = {};
    DWORD realSize = 256;
    char16_t realDomain[256] = {};
    DWORD realDomainSize = 256;
    if (!LookupAccountSidW(nullptr, sid.data(), real, &realSize, realDomain, &realDomainSize, &use))
        return ERROR_INVALID_SERVICE_ACCOUNT;
    out.user = Utf16ToUtf8(real[0] != 0 ? std::u16string(real) : user);
    return NO_ERROR;
}

// The lower case makes names that differ only in case share one file. The permitted characters
// leave out `/`, so the result stays a plain file name inside the unit directory. At 200
// characters there is still room for `.service` and the suffix of WriteUnit's temporary file
// within the usual 255-byte limit.
std::string UnitName(std::u16string_view serviceName)
{
    if (serviceName.empty() || serviceName.size() > 200) return {};
    std::string name;
    for (char16_t ch : ToLower(serviceName)) {
        const bool fits = (ch >= u'a' && ch <= u'z') || (ch >= u'0' && ch <= u'9') || ch == u'_' || ch == u'-' ||
                          ch == u'.';
        if (!fits) return {};
        name += static_cast<char>(ch);
    }
    return name + ".service";
}

std::string ReadWhole(const std::string& path, int& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // The stream need not set errno, so ENOENT stands in for zero and a failed open is never
        // reported as success.
        error = errno != 0 ? errno : ENOENT;
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    error = 0;
    return text.str();
}

}  // namespace

std::string UnitPath(std::u16string_view serviceName)
{
    const std::string name = UnitName(serviceName);
    return name.empty() ? std::string() : UnitDirectory() + "/" + name;
}

bool UnitExists(std::u16string_view serviceName)
{
    const std::string path = UnitPath(serviceName);
    // The file must be a regular one after links are followed, so a unit masked by a link to
    // /dev/null counts as absent.
    struct stat st{};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// `text` is assigned only at the end, so on an error the caller's string is unchanged.
DWORD UnitText(const Unit& unit, std::string& text)
{
    if (HasControl(unit.displayName) || HasControl(unit.description) || HasControl(unit.commandLine))
        return ERROR_INVALID_PARAMETER;
    const std::vector<std::u16string> words = SplitCommandLine(unit.commandLine);
    // The program must be an absolute path. The emptiness tests come first because the last one
    // reads the first character.
    if (words.empty() || words[0].empty() || words[0][0] != u'/') return ERROR_INVALID_PARAMETER;
    UnitAccount account;
    if (const DWORD error = AccountOf(unit.account, account); error != NO_ERROR) return error;

    std::string exec;
    for (const std::u16string& word : words) exec += (exec.empty() ? "" : " ") + UnitWord(Utf16ToUtf8(word));
    // With no description the display name is written in its place, and ReadUnit will then return
    // it as the description too.
    const std::u16string& description = unit.description.empty() ? unit.displayName : unit.description;
    std::ostringstream out;
    // With `Type=notify` systemd holds the unit in "activating" until the program reports that it
    // is ready; SystemdState shows that time as SERVICE_START_PENDING.
    out << "[Unit]\n"
        << "Description=" << EscapeSpecifiers(Utf16ToUtf8(description)) << "\n"
        << "X-DisplayName=" << EscapeSpecifiers(Utf16ToUtf8(unit.displayName)) << "\n"
        << "Wants=network-online.target\n"
        << "After=network-online.target\n"
        << "\n[Service]\n"
        << "Type=notify\n"
        << "ExecStart=" << exec << "\n"
        << "Environment=\"ORV_STATE_DIR=" << RootStateDirectory() << "\"\n";
    const std::string stateDir = RootStateDirectory();
    // `StateDirectory=` takes a name relative to systemd's own state root, not an absolute path,
    // so only the last component is written: `/var/lib/demo` gives `demo`.
    out << "StateDirectory=" << stateDir.substr(stateDir.rfind('/') + 1) << "\n";
    // The registry there holds the cloud tokens and secrets: only the service's account may enter.
    out << "StateDirectoryMode=0700\n";
    if (!account.user.empty()) out << "User=" << account.user << "\n";
    // A dynamic user has no fixed name from which the account could be recovered, so the extra key
    // records it for ReadUnit.
    if (!account.builtIn.empty()) {
        out << "DynamicUser=yes\n"
            << "X-ServiceAccount=" << Utf16ToUtf8(account.builtIn) << "\n";
    }
    out << "Restart=on-failure\n"
        << "\n[Install]\n";
    // The start type is stored only as the presence of this line. Without it ReadUnit reports
    // SERVICE_DEMAND_START, whatever other type was given.
    if (unit.startType == SERVICE_AUTO_START) out << "WantedBy=multi-user.target\n";
    text = out.str();
    return NO_ERROR;
}

DWORD ReadUnit(std::u16string_view serviceName, Unit& unit)
{
    const std::string path = UnitPath(serviceName);
    if (path.empty()) return ERROR_INVALID_NAME;
    int error = 0;
    const std::string text = ReadWhole(path, error);
    if (error == ENOENT) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (error != 0) return ErrorOf(error);
    // Reset only after the file was read, so a failure leaves the caller's unit alone. The
    // defaults below stand for lines that UnitText leaves out.
    unit = Unit{};
    unit.account = kLocalSystem;
    unit.startType = SERVICE_DEMAND_START;
    std::u16string user, builtIn;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first `=`, so later ones stay in the value. Section headers have no `=`
        // and are skipped; keys are matched without regard to their section, and a repeated key
        // overrides the earlier one.
        const std::size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || line[0] == ';' || equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "Description") unit.description = Utf8ToUtf16(UnescapeSpecifiers(value));
        if (key == "X-DisplayName") unit.displayName = Utf8ToUtf16(UnescapeSpecifiers(value));
        if (key == "User") user = Utf8ToUtf16(value);
        if (key == "X-ServiceAccount") builtIn = Utf8ToUtf16(value);
        if (key == "WantedBy" && value.find("multi-user.target") != std::string::npos)
            unit.startType = SERVICE_AUTO_START;
        if (key == "ExecStart") {
            std::vector<std::u16string> words;
            for (const std::string& word : SplitUnitWords(value)) words.push_back(Utf8ToUtf16(word));
            unit.commandLine = JoinCommandLine(words);
        }
    }
    // The recorded built-in name wins over `User=`. Otherwise the computer name is put in front, a
    // form that AccountOf takes back when the unit is written again.
    if (!builtIn.empty()) {
        unit.account = builtIn;
    } else if (!user.empty() && user != u"root") {
        unit.account = ComputerName() + u"\\" + user;
    }
    return NO_ERROR;
}

DWORD WriteUnit(std::u16string_view serviceName, const Unit& unit, bool create)
{
    const std::string path = UnitPath(serviceName);
    if (path.empty()) return ERROR_INVALID_NAME;
    std::string text;
    if (const DWORD error = UnitText(unit, text); error != NO_ERROR) return error;
    // The temporary file lies in the same directory because link and rename cannot cross file
    // systems. The process id keeps two processes from writing to the same one, and the name does
    // not end in `.service`, so systemd does not load it.
    const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return ErrorOf(errno);
    std::size_t done = 0;
    int error = 0;
    // A write may take only part of the text, so the loop goes on from `done`; an interrupted call
    // is repeated.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = errno != 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the file gets its final name, or a crash could leave
    // that name on an incomplete unit.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    // link fails with EEXIST if the name is taken, where rename would replace the file, so
    // creation needs no separate existence check. After link the temporary name is still a second
    // name for the file and has to be unlinked; after rename it is already gone.
    if (error == 0) {
        // A new unit only where there is none; a changed one replaces the old in one step.
        if (create ? ::link(temporary.c_str(), path.c_str()) != 0 : ::rename(temporary.c_str(), path.c_str()) != 0)
            error = errno;
    }
    ::unlink(temporary.c_str());
    if (error == EEXIST) return ERROR_SERVICE_EXISTS;
    return error == 0 ? NO_ERROR : ErrorOf(error);
}

// Touches the file only; nothing here stops or disables the unit or makes systemd reload.
DWORD RemoveUnit(std::u16string_view serviceName)
{
    const std::string path = UnitPath(serviceName);
    if (path.empty()) return ERROR_INVALID_NAME;
    if (::unlink(path.c_str()) != 0) return errno == ENOENT ? ERROR_SERVICE_DOES_NOT_EXIST : ErrorOf(errno);
    return NO_ERROR;
}

bool SystemdManages()
{
    struct stat st{};
    // This directory exists only when systemd is the running init system, so an installed but
    // inactive systemd does not count.
    if (::stat("/run/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return UnitDirectory() == kSystemUnitDirectory;
}

void SayFilesAlone()
{
    static std::atomic<bool> said{false};
    // exchange returns the previous value, so just one caller prints even when several threads
    // arrive together.
    if (said.exchange(true)) return;
    std::fprintf(stderr, "service manager: systemd does not manage %s, so only the unit files there are written "
                         "and removed; nothing is enabled, started or stopped\n",
                 UnitDirectory().c_str());
}

int Systemctl(const std::vector<std::string>& arguments, std::string* output)
{
    std::vector<std::string> words{"systemctl"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers refer to the strings inside `words`, which must stay unchanged until the
    // process has been spawned.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes on descriptor
    // 1 does not inherit the flag and stays open.
    if (output != nullptr && ::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output != nullptr) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to be closed first, or read would never see the end of the
    // output. The pipe is drained before waitpid because a child facing a full pipe would block
    // and never exit.
    if (output != nullptr) {
        ::close(pipeFds[1]);
        if (rc == 0) {
            char buffer[512];
            for (;;) {
                const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                output->append(buffer, static_cast<std::size_t>(n));
            }
        }
        ::close(pipeFds[0]);
    }
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A child ended by a signal has no exit code and gives -1, like a failed start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// On false neither `state` nor `pid` has been set.
bool SystemdState(std::u16string_view serviceName, DWORD& state, DWORD& pid)
{
    std::string text;
    if (Systemctl({"show", "-p", "ActiveState", "-p", "MainPID", UnitName(serviceName)}, &text) != 0) return false;
    std::istringstream lines(text);
    std::string active;
    pid = 0;
    for (std::string line; std::getline(lines, line);) {
        // 12 and 8 are the lengths of the prefixes `ActiveState=` and `MainPID=`. Matching by
        // prefix makes the order of the lines irrelevant.
        if (line.rfind("ActiveState=", 0) == 0) active = line.substr(12);
        if (line.rfind("MainPID=", 0) == 0) pid = static_cast<DWORD>(std::strtoul(line.c_str() + 8, nullptr, 10));
    }
    // States not named here, such as "inactive" and "failed", count as stopped, and so does output
    // without an ActiveState line.
    if (active == "active" || active == "reloading") {
        state = SERVICE_RUNNING;
    } else if (active == "activating") {
        state = SERVICE_START_PENDING;
    } else if (active == "deactivating") {
        state = SERVICE_STOP_PENDING;
    } else {
        state = SERVICE_STOPPED;
    }
    return true;
}

}  // namespace platform::service::units
