/*
 * Serves the Windows module and version calls from three kinds of module: symbol tables registered
 * in the process, shared libraries opened with dlopen, and files loaded only for their data.
 * LoadLibraryExW tries the registered tables first, then a data file if the flags ask for one,
 * then a shared library; each route ends in Record, which hands out one counted handle per module.
 * The tables live in one State behind one lock, which is released before a library's own code
 * runs. Version queries look in the same State before they turn to the file.
 */
#include "platform/Module.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/Resources.h"
#include "platform/Sync.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "platform/linux/BuiltInModules.h"
#include "platform/linux/ResourceImage.h"
#include "platform/linux/KernelObject.h"

namespace platform::modules {
namespace {

// Not changed after registration. Loaded modules share ownership of it, so replacing or removing
// the registration leaves them their symbols. An empty path means the module is found by name
// only.
struct FakeDefinition {
    std::u16string name;
    SymbolTable symbols;
    std::u16string path;
    std::optional<FileVersion> version;
};

struct VersionRecord {
    FileVersion file;
    FileVersion product;
};

enum class Kind { Shared, Fake, Data };

struct LoadedModule {
    explicit LoadedModule(Kind k) : kind(k) {}
    Kind kind;
    void* dl = nullptr;                           // Shared: the dlopen handle
    std::shared_ptr<const FakeDefinition> fake;  // Fake: the table it was loaded with
    std::u16string fileName;
    std::shared_ptr<const resources::detail::ResourceImage> image;  // a resource library's resources
    unsigned loads = 0;
};

// The lock covers every member. A handle is a key of the loaded map and not an address, so it must
// not be dereferenced.
struct State {
    std::mutex lock;
    std::map<std::u16string, std::shared_ptr<const FakeDefinition>> fakes;  // by Key()
    std::set<std::u16string> hidden;                                          // Key()s
    std::map<std::u16string, VersionRecord> versions;                         // by path
    std::map<std::uintptr_t, LoadedModule> loaded;
    std::uintptr_t nextHandle = 0x10000000;
};

// The built-in modules are in place before anyone can ask for one; the state is never destroyed, so
// a static object's destructor may still free its library.
State& Modules();

// The lookup key of a module name: upper case, without a final ".DLL".
std::u16string Key(std::u16string_view name)
{
    std::u16string key = ToUpper(name);
    // "advapi32.dll" and "ADVAPI32" both give ADVAPI32, while "Winspool.drv" keeps its ending as
    // WINSPOOL.DRV. A name that is just ".dll" is left whole, so the key does not become empty.
    if (key.size() > 4 && key.compare(key.size() - 4, 4, u".DLL") == 0) key.resize(key.size() - 4);
    return key;
}

State& Modules()
{
    static State& state = *[] {
        auto* s = new State;
        auto advapi = std::make_shared<FakeDefinition>();
        advapi->name = u"advapi32.dll";
        advapi->symbols = builtin::AdvApi32();
        // std::move is only a cast here: the pointer is emptied inside the assignment, after Key
        // has read the name through it.
        s->fakes[Key(advapi->name)] = std::move(advapi);
        auto dns = std::make_shared<FakeDefinition>();
        dns->name = u"Dnsapi.dll";
        dns->symbols = builtin::DnsApi();
        s->fakes[Key(dns->name)] = std::move(dns);
        auto winspool = std::make_shared<FakeDefinition>();
        winspool->name = u"Winspool.drv";
        winspool->symbols = builtin::Winspool();
        s->fakes[Key(winspool->name)] = std::move(winspool);
        auto prntvpt = std::make_shared<FakeDefinition>();
        prntvpt->name = u"prntvpt.dll";
        prntvpt->symbols = builtin::PrntVpt();
        s->fakes[Key(prntvpt->name)] = std::move(prntvpt);
        auto secur32 = std::make_shared<FakeDefinition>();
        secur32->name = u"Secur32.dll";
        secur32->symbols = builtin::Secur32();
        s->fakes[Key(secur32->name)] = std::move(secur32);
        auto crypt32 = std::make_shared<FakeDefinition>();
        crypt32->name = u"crypt32.dll";
        crypt32->symbols = builtin::Crypt32();
        s->fakes[Key(crypt32->name)] = std::move(crypt32);
        for (auto& [name, symbols] : builtin::ChosenOutsideLibraries()) {
            auto outside = std::make_shared<FakeDefinition>();
            outside->name = name;
            outside->symbols = std::move(symbols);
            // Added last, so an outside library with the key of a built-in one replaces it.
            s->fakes[Key(outside->name)] = std::move(outside);
        }
        return s;
    }();
    return state;
}

// Only a forward slash makes a path; a name with backslashes is treated as a bare name.
bool IsPath(std::u16string_view name) { return name.find(u'/') != std::u16string_view::npos; }

std::u16string_view FileNamePart(std::u16string_view path)
{
    const std::size_t slash = path.find_last_of(u'/');
    return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

HMODULE ToHandle(std::uintptr_t id) { return reinterpret_cast<HMODULE>(id); }
std::uintptr_t FromHandle(HMODULE module) { return reinterpret_cast<std::uintptr_t>(module); }

// The loaded module behind a handle, under the lock; null, with `error` as the last error, when the
// handle is not (or no longer) loaded.
LoadedModule* FindLoaded(State& state, HMODULE module, DWORD error)
{
    // The pointer returned stays valid only under the lock, since another thread's FreeLibrary may
    // erase the entry.
    auto it = state.loaded.find(FromHandle(module));
    if (it != state.loaded.end()) return &it->second;
    SetLastError(error);
    return nullptr;
}

// Counts one more load of a module already loaded as `same`, or records a new one. Under the lock.
HMODULE Record(State& state, LoadedModule module, bool (*same)(const LoadedModule&, const LoadedModule&))
{
    for (auto& [id, existing] : state.loaded) {
        // The kinds are compared first, so the callback sees two modules of one kind and may
        // compare the field that belongs to it. On a match the new record is dropped and the
        // existing one keeps its data.
        if (existing.kind == module.kind && same(existing, module)) {
            ++existing.loads;
            return ToHandle(id);
        }
    }
    // Handles run 0x10000000, 0x10010000 and so on. A freed one is not handed out again, so a
    // stale handle fails the lookup instead of reaching another module.
    const std::uintptr_t id = state.nextHandle;
    state.nextHandle += 0x10000;
    module.loads = 1;
    state.loaded.emplace(id, std::move(module));
    return ToHandle(id);
}

std::shared_ptr<const FakeDefinition> FindFake(State& state, std::u16string_view name)
{
    if (IsPath(name)) {
        for (const auto& [key, fake] : state.fakes) {
            // Paths must match exactly, case included, while bare names go through Key. A module
            // registered with a path can be found either way, and hiding it blocks both.
            if (!fake->path.empty() && fake->path == name && state.hidden.count(key) == 0) return fake;
        }
        return nullptr;
    }
    const std::u16string key = Key(name);
    auto it = state.fakes.find(key);
    if (it == state.fakes.end() || state.hidden.count(key) != 0) return nullptr;
    return it->second;
}

HMODULE LoadFake(std::shared_ptr<const FakeDefinition> fake)
{
    LoadedModule module(Kind::Fake);
    // Read before fake is moved from on the next line.
    module.fileName = fake->path.empty() ? fake->name : fake->path;
    module.fake = std::move(fake);
    State& state = Modules();
    std::lock_guard<std::mutex> guard(state.lock);
    // Identity is the definition object, not the name: a module registered again under the same
    // name gets a new handle beside the old one.
    return Record(state, std::move(module), [](const LoadedModule& a, const LoadedModule& b) { return a.fake == b.fake; });
}

// ERROR_SUCCESS when the path names a regular file.
DWORD CheckFile(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return ERROR_MOD_NOT_FOUND;
    // stat follows symbolic links, so a link is judged by its target. Whatever exists and is not a
    // directory passes.
    if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

std::u16string LinkMapName(void* dl, const std::u16string& fallback)
{
    link_map* map = nullptr;
    // A bare name is resolved by the loader's search, and the link map tells which file was found.
    // Without a usable entry the requested name stands.
    if (::dlinfo(dl, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr && map->l_name[0] != 0) {
        return Utf8ToUtf16(map->l_name);
    }
    return fallback;
}

HMODULE LoadDataFile(const std::u16string& name);

// A library's own entry point, DllMain, with the reasons of the first load and the last free.
using DllEntryProc = BOOL (*)(HMODULE module, DWORD reason, void* reserved);
constexpr DWORD kProcessDetach = 0;
constexpr DWORD kProcessAttach = 1;
constexpr DWORD ERROR_DLL_INIT_FAILED = 1114;

HMODULE LoadShared(const std::u16string& name)
{
    const std::string narrow = Utf16ToUtf8(name);
    const bool path = IsPath(name);
    if (path) {
        // Checked before dlopen to tell the errors apart: a missing file gives ERROR_MOD_NOT_FOUND
        // and a directory ERROR_ACCESS_DENIED.
        if (const DWORD error = CheckFile(narrow); error != ERROR_SUCCESS) {
            SetLastError(error);
            return nullptr;
        }
        // A resource library has no code to run: it loads as its resources.
        if (resources::detail::IsResourceLibraryFile(narrow)) return LoadDataFile(name);
    }
    // Not under the lock: the library's initialisation may load libraries itself.
    void* dl = ::dlopen(narrow.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) {
        // A path was already seen to exist, so a failure here means it could not be loaded as a
        // library; a bare name is reported as not found.
        SetLastError(path ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    LoadedModule module(Kind::Shared);
    module.dl = dl;
    module.fileName = LinkMapName(dl, name);
    State& state = Modules();
    HMODULE handle = nullptr;
    bool first = false;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        // dlopen returns the same pointer for a library that is already open, so comparing dl
        // recognises a repeated load even under another name.
        handle = Record(state, std::move(module),
                        [](const LoadedModule& a, const LoadedModule& b) { return a.dl == b.dl; });
        // Read under the same lock as Record, before another thread can change the count. Only the
        // load that created the entry sees 1.
        first = state.loaded.at(FromHandle(handle)).loads == 1;
    }
    // As on Windows, a library's entry point hears of its first load, with its own handle; one that
    // refuses it is unloaded again.
    if (first) {
        // A library without a DllMain simply counts as loaded. The call is made outside the lock
        // because the entry point may load or look up modules itself.
        if (const auto entry = reinterpret_cast<DllEntryProc>(::dlsym(dl, "DllMain"));
            entry != nullptr && !entry(handle, kProcessAttach, nullptr)) {
            ::FreeLibrary(handle);
            // Set after FreeLibrary, because unloading may change the last error.
            SetLastError(ERROR_DLL_INIT_FAILED);
            return nullptr;
        }
    }
    return handle;
}

HMODULE LoadDataFile(const std::u16string& name)
{
    if (const DWORD error = CheckFile(Utf16ToUtf8(name)); error != ERROR_SUCCESS) {
        SetLastError(error);
        return nullptr;
    }
    LoadedModule module(Kind::Data);
    module.fileName = name;
    const std::string narrow = Utf16ToUtf8(name);
    // Other files load as well, but without an image; only a resource library that cannot be read
    // is an error.
    if (resources::detail::IsResourceLibraryFile(narrow)) {
        module.image = resources::detail::ReadResourceLibrary(narrow);
        if (!module.image) {
            SetLastError(ERROR_BAD_EXE_FORMAT);
            return nullptr;
        }
    }
    State& state = Modules();
    std::lock_guard<std::mutex> guard(state.lock);
    // The name is compared as given, so two spellings of one file get two handles. A repeated load
    // keeps the first image and drops the one just read.
    return Record(state, std::move(module),
                  [](const LoadedModule& a, const LoadedModule& b) { return a.fileName == b.fileName; });
}

std::u16string ExecutablePath()
{
    std::string buffer(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0) return {};
    // readlink adds no terminating null; the returned length is what ends the text.
    buffer.resize(static_cast<std::size_t>(n));
    return Utf8ToUtf16(buffer);
}

bool ParseVersion(const std::string& text, FileVersion& out)
{
    unsigned parts[4] = {};
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
        const std::size_t begin = at;
        unsigned value = 0;
        // At most six digits are read, so the value cannot overflow. A seventh is left over and
        // fails the check for a dot or for the end of the text.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - begin < 6) {
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
            ++at;
        }
        if (at == begin || value > 0xFFFF) return false;
        parts[i] = value;
    }
    while (at < text.size() && (text[at] == '\r' || text[at] == ' ' || text[at] == '\t')) ++at;
    if (at != text.size()) return false;
    out = FileVersion{static_cast<WORD>(parts[0]), static_cast<WORD>(parts[1]), static_cast<WORD>(parts[2]),
                      static_cast<WORD>(parts[3])};
    return true;
}

// Reads the text file beside the module, named by adding ".version" to its path. The first line is
// the file version; the second is the product version, which equals the first when the line is
// missing or empty. A malformed line discards the whole record.
std::optional<VersionRecord> SidecarVersion(const std::string& path)
{
    std::ifstream in(path + ".version");
    if (!in) return std::nullopt;
    std::string line;
    VersionRecord record;
    if (!std::getline(in, line) || !ParseVersion(line, record.file)) return std::nullopt;
    record.product = record.file;
    if (std::getline(in, line) && !line.empty() && !ParseVersion(line, record.product)) return std::nullopt;
    return record;
}

// The data GetFileVersionInfoW fills in. VerQueryValueW recognises it by the first two fields, so
// both functions rely on this layout.
struct VersionBlock {
    DWORD magic;
    DWORD size;
    VS_FIXEDFILEINFO fixed;
};
constexpr DWORD kVersionMagic = 0x5652564F;  // "OVRV"

DWORD VersionMS(const FileVersion& v) { return MAKELONG(v.minor, v.major); }
DWORD VersionLS(const FileVersion& v) { return MAKELONG(v.revision, v.build); }

// A resource library's version resource (type RT_VERSION, name 1).
DWORD ResourceLibraryVersion(const std::string& path, VersionRecord& out)
{
    auto image = resources::detail::ReadResourceLibrary(path);
    // An unreadable library counts as one without the resource, and both give the same error.
    const int index = image ? resources::detail::FindEntry(*image, u"#16", u"#1") : -1;
    if (index < 0) return ERROR_RESOURCE_TYPE_NOT_FOUND;
    const auto& entry = image->entries[static_cast<std::size_t>(index)];
    VS_FIXEDFILEINFO info{};
    // Checked before the copy, which would otherwise read past the entry. The fixed block must
    // stand at the very start of the entry's data.
    if (entry.size < sizeof info) return ERROR_RESOURCE_TYPE_NOT_FOUND;
    std::memcpy(&info, image->bytes.data() + entry.offset, sizeof info);
    if (info.dwSignature != VS_FFI_SIGNATURE) return ERROR_RESOURCE_TYPE_NOT_FOUND;
    auto split = [](DWORD ms, DWORD ls) {
        return FileVersion{HIWORD(ms), LOWORD(ms), HIWORD(ls), LOWORD(ls)};
    };
    out.file = split(info.dwFileVersionMS, info.dwFileVersionLS);
    out.product = split(info.dwProductVersionMS, info.dwProductVersionLS);
    return ERROR_SUCCESS;
}

// The version of a file, or the error to report.
DWORD FindVersion(LPCWSTR fileName, VersionRecord& out, DWORD& fileType)
{
    if (fileName == nullptr || fileName[0] == 0) return ERROR_INVALID_PARAMETER;
    const std::u16string name(fileName);
    fileType = VFT_DLL;
    {
        State& state = Modules();
        std::lock_guard<std::mutex> guard(state.lock);
        // A registered version wins over a fake module's, which wins over what the file itself
        // says.
        auto it = state.versions.find(name);
        if (it != state.versions.end()) {
            out = it->second;
            if (name == ExecutablePath()) fileType = VFT_APP;
            return ERROR_SUCCESS;
        }
        for (const auto& [key, fake] : state.fakes) {
            // A module without a path is matched by key, so "advapi32" and "ADVAPI32.DLL" are the
            // same; one with a path needs that exact path. A match that has no version does not
            // end the search.
            const bool match = fake->path.empty() ? Key(name) == key : fake->path == name;
            if (match && fake->version) {
                out = VersionRecord{*fake->version, *fake->version};
                return ERROR_SUCCESS;
            }
        }
    }
    // From here on the file is read, with the lock already released.
    const std::string narrow = Utf16ToUtf8(name);
    // A directory is reported as not found too, unlike in LoadLibraryExW.
    if (CheckFile(narrow) != ERROR_SUCCESS) return ERROR_FILE_NOT_FOUND;
    if (resources::detail::IsResourceLibraryFile(narrow)) return ResourceLibraryVersion(narrow, out);
    auto record = SidecarVersion(narrow);
    if (!record) return ERROR_RESOURCE_TYPE_NOT_FOUND;
    out = *record;
    if (name == ExecutablePath()) fileType = VFT_APP;
    return ERROR_SUCCESS;
}

}  // namespace

// Stores a new definition under the name's key, replacing an earlier one: "foo" and "FOO.dll"
// share one place. Modules already loaded keep the table they were loaded with, and only later
// loads get the new one.
void RegisterFakeModule(const std::u16string& name, SymbolTable symbols, const std::u16string& path,
                        std::optional<FileVersion> version)
{
    auto fake = std::make_shared<FakeDefinition>();
    fake->name = name;
    fake->symbols = std::move(symbols);
    fake->path = path;
    fake->version = version;
    State& state = Modules();
    std::lock_guard<std::mutex> guard(state.lock);
    state.fakes[Key(name)] = std::move(fake);
}

// Affects later lookups only: a loaded module owns a share of its definition, so its symbols stay
// available until it is freed. An unknown name is ignored.
void UnregisterFakeModule(const std::u16string& name)
{
    State& state = Modules();
    std::lock_guard<std::mutex> guard(state.lock);
    state.fakes.erase(Key(name));
}

// Makes lookups for loading skip a registered module without removing it. Handles already given
// out keep working, and LoadLibraryExW goes on to look for a real library of that name. The name
// need not be registered yet.
void SetModuleHidden(const std::u16string& name, bool hidden)
{
    State& state = Modules();
    std::lock_guard<std::mutex> guard(state.lock);
    if (hidden) {
        state.hidden.insert(Key(name));
    } else {
        state.hidden.erase(Key(name));
    }
}

// The path is matched later exactly as given here, and the file need not exist. Without a product
// version, the file version serves as both.
void RegisterFileVersion(const std::u16string& path, FileVersion fileVersion, std::optional<FileVersion> productVersion)
{
    State& state = Modules();
    std::lock_guard<std::mutex> guard(state.lock);
    state.versions[path] = VersionRecord{fileVersion, productVersion.value_or(fileVersion)};
}

namespace detail {

// The flag tells a handle that is not loaded from a module that has no resources, since both
// return null. The shared pointer keeps the image alive even if the module is freed meanwhile.
std::shared_ptr<const resources::detail::ResourceImage> ModuleResources(HMODULE module, bool& loaded)
{
    State& state = Modules();
    std::lock_guard<std::mutex> guard(state.lock);
    auto it = state.loaded.find(FromHandle(module));
    loaded = it != state.loaded.end();
    return loaded ? it->second.image : nullptr;
}

}  // namespace detail

// Looks a module up without adding a load, so the caller owes no FreeLibrary for the result.
// Nothing found gives null and leaves the last error alone.
HMODULE FindLoadedModule(LPCWSTR name)
{
    if (name == nullptr || name[0] == 0) return nullptr;
    const std::u16string_view wanted(name);
    State& state = Modules();
    std::lock_guard<std::mutex> guard(state.lock);
    for (const auto& [id, module] : state.loaded) {
        // A path must equal the recorded file name. A bare name is compared with the file part, so
        // "foo" finds "/opt/lib/Foo.dll", and also with the registered name, which may differ from
        // the file's.
        const bool match = IsPath(wanted) ? module.fileName == wanted
                                          : Key(FileNamePart(module.fileName)) == Key(wanted) ||
                                                (module.fake && Key(module.fake->name) == Key(wanted));
        if (match) return ToHandle(id);
    }
    return nullptr;
}

}  // namespace platform::modules

using namespace platform;
using namespace platform::modules;

HMODULE LoadLibraryW(LPCWSTR fileName) { return LoadLibraryExW(fileName, nullptr, 0); }

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags)
{
    if (fileName == nullptr || file != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::u16string name(fileName);
    if (name.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::shared_ptr<const FakeDefinition> fake;
    {
        State& state = Modules();
        std::lock_guard<std::mutex> guard(state.lock);
        fake = FindFake(state, name);
    }
    // A registered module comes before files on disk, even when the flags ask for a data file.
    if (fake) return LoadFake(std::move(fake));
    if (flags & (LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {
        // Data files are not searched for, so a bare name cannot be resolved.
        if (!IsPath(name)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        return LoadDataFile(name);
    }
    return LoadShared(name);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName)
{
    // Below 0x10000 the "name" is an ordinal.
    if (procName == nullptr || reinterpret_cast<std::uintptr_t>(procName) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* dl = nullptr;
    {
        State& state = Modules();
        std::lock_guard<std::mutex> guard(state.lock);
        const LoadedModule* loaded = FindLoaded(state, module, ERROR_INVALID_HANDLE);
        if (loaded == nullptr) return nullptr;
        if (loaded->kind == Kind::Fake) {
            auto symbol = loaded->fake->symbols.find(procName);
            // A missing or null entry falls through: dl is null for a fake module, so the call
            // ends in ERROR_PROC_NOT_FOUND. A data module takes the same way out.
            if (symbol != loaded->fake->symbols.end() && symbol->second != nullptr) return symbol->second;
        }
        dl = loaded->dl;
    }
    void* address = dl != nullptr ? ::dlsym(dl, procName) : nullptr;
    if (address == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    FARPROC proc = nullptr;
    static_assert(sizeof(proc) == sizeof(address));
    // Copies the bits because C++ does not guarantee a cast from an object pointer to a function
    // pointer; the assertion above makes sure the sizes agree.
    std::memcpy(&proc, &address, sizeof(proc));
    return proc;
}

BOOL FreeLibrary(HMODULE module)
{
    void* dl = nullptr;
    bool last = false;
    {
        State& state = Modules();
        std::lock_guard<std::mutex> guard(state.lock);
        LoadedModule* loaded = FindLoaded(state, module, ERROR_INVALID_HANDLE);
        if (loaded == nullptr) return FALSE;
        // Taken before the entry may be erased, after which the pointer to it dangles.
        dl = loaded->dl;
        // After two loads the first free leaves the count at 1 and only closes dl once; the second
        // reaches 0, erases the entry and also calls DllMain.
        if (--loaded->loads == 0) {
            state.loaded.erase(FromHandle(module));
            last = dl != nullptr;
        }
    }
    // The entry point hears of the last free before the library goes, outside the lock.
    if (last) {
        if (const auto entry = reinterpret_cast<DllEntryProc>(::dlsym(dl, "DllMain")); entry != nullptr) {
            entry(module, kProcessDetach, nullptr);
        }
    }
    // Every load opened the library once, so every free closes it once.
    if (dl != nullptr) ::dlclose(dl);
    return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size)
{
    std::u16string name;
    if (module == nullptr || module == resources::ExecutableInstance()) {
        name = ExecutablePath();
        if (name.empty()) {
            SetLastError(ERROR_GEN_FAILURE);
            return 0;
        }
    } else {
        State& state = Modules();
        std::lock_guard<std::mutex> guard(state.lock);
        const LoadedModule* loaded = FindLoaded(state, module, ERROR_MOD_NOT_FOUND);
        if (loaded == nullptr) return 0;
        name = loaded->fileName;
    }
    if (fileName == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Strictly less, to leave room for the null: a name of 10 characters needs a size of 11. With
    // a size of 10, the code below stores 9 characters and a null and returns 10.
    if (name.size() < size) {
        std::copy(name.begin(), name.end(), fileName);
        fileName[name.size()] = 0;
        // Set on success too, so a caller can tell a full result from a cut one by the last error.
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(name.size());
    }
    std::copy_n(name.begin(), size - 1, fileName);
    fileName[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

// The size is the same for every file that has a version. The lookup is made just to report a
// missing file or version here already.
DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle)
{
    if (handle != nullptr) *handle = 0;
    VersionRecord record;
    DWORD type = 0;
    if (const DWORD error = FindVersion(fileName, record, type); error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    return sizeof(VersionBlock);
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD length, LPVOID data)
{
    VersionRecord record;
    DWORD type = 0;
    if (const DWORD error = FindVersion(fileName, record, type); error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    // Tested after the lookup, so a problem with the file is reported before one with the buffer.
    if (data == nullptr || length < sizeof(VersionBlock)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    VersionBlock block{};
    block.magic = kVersionMagic;
    block.size = sizeof(VersionBlock);
    block.fixed.dwSignature = VS_FFI_SIGNATURE;
    block.fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
    block.fixed.dwFileVersionMS = VersionMS(record.file);
    block.fixed.dwFileVersionLS = VersionLS(record.file);
    block.fixed.dwProductVersionMS = VersionMS(record.product);
    block.fixed.dwProductVersionLS = VersionLS(record.product);
    block.fixed.dwFileFlagsMask = 0x3F;
    block.fixed.dwFileOS = VOS_NT_WINDOWS32;
    block.fixed.dwFileType = type;
    std::memcpy(data, &block, sizeof(block));
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, PUINT length)
{
    if (block == nullptr || subBlock == nullptr || buffer == nullptr || length == nullptr) return FALSE;
    DWORD header[2] = {};
    // Copied out because the caller's block has no promised alignment. At least eight bytes must
    // be readable.
    std::memcpy(header, block, sizeof(header));
    if (header[0] != kVersionMagic || header[1] < sizeof(VersionBlock)) return FALSE;
    // The block holds only the fixed information, so the root is the one query it can answer.
    if (std::u16string_view(subBlock) != u"\\") {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    // The result points into the caller's own block: it lives as long as that block and is not
    // freed separately.
    auto* bytes = static_cast<BYTE*>(const_cast<void*>(block));
    *buffer = bytes + offsetof(VersionBlock, fixed);
    *length = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
}

namespace {

// This process, opened for its module list.
class ProcessObject : public platform::KernelObject {
public:
    // A running process is not signalled, and this one runs as long as anyone asks.
    bool TryAcquire(bool& abandoned) override
    {
        abandoned = false;
        return false;
    }
};

// Accepts the pseudo handle of the current process as well as a handle from OpenProcess.
bool IsThisProcess(HANDLE process)
{
    return process == GetCurrentProcess() || platform::LookupObjectAs<ProcessObject>(process) != nullptr;
}

}  // namespace

// Opens only the calling process; another id is refused as an invalid parameter. The requested
// access and inheritance play no part.
HANDLE OpenProcess(DWORD /*desiredAccess*/, BOOL /*inheritHandle*/, DWORD processId)
{
    if (processId != GetCurrentProcessId()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return platform::InsertObject(std::make_shared<ProcessObject>());
}

BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD cb, LPDWORD needed)
{
    if (!IsThisProcess(process)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (needed == nullptr || (modules == nullptr && cb != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Handles are handed out in increasing order, so the map's order is the order of first loads.
    std::vector<HMODULE> list{resources::ExecutableInstance()};
    {
        State& state = Modules();
        std::lock_guard<std::mutex> guard(state.lock);
        for (const auto& [id, module] : state.loaded) list.push_back(ToHandle(id));
    }
    *needed = static_cast<DWORD>(list.size() * sizeof(HMODULE));
    // The needed size covers the whole list even when less is copied: with 8-byte handles, three
    // modules and room for 16 bytes give 24 and two handles, so the caller can retry with more
    // room.
    const std::size_t fits = std::min<std::size_t>(cb / sizeof(HMODULE), list.size());
    std::copy_n(list.begin(), fits, modules);
    return TRUE;
}
