/*
 * Keeps string tables per module handle and serves strings from them by id; it also answers module
 * handle queries. Registering a table makes it current for its module, and LoadStringW searches
 * the current table under the shared lock. A null module stands for the executable throughout.
 */
#include "platform/Resources.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Module.h"

namespace platform::resources {
namespace {

using Table = std::map<UINT, std::u16string>;

// The executable's handle, the value a Windows executable is usually loaded at.
HINSTANCE const kExecutable = reinterpret_cast<HINSTANCE>(static_cast<std::uintptr_t>(0x400000));

// Tables are kept until the process ends, even once replaced, because LoadStringW hands out pointers
// into them; and never destroyed, so that a static object's destructor can still load a string.
struct Tables {
    std::mutex lock;
    std::map<HINSTANCE, std::shared_ptr<const Table>> current;
    std::vector<std::shared_ptr<const Table>> all;
};
Tables& State()
{
    static Tables& tables = *new Tables;
    return tables;
}

HINSTANCE Normalise(HINSTANCE module) { return module == nullptr ? kExecutable : module; }

}  // namespace

HINSTANCE ExecutableInstance() { return kExecutable; }

void RegisterStringTable(HINSTANCE module, const std::map<UINT, std::u16string>& strings)
{
    auto table = std::make_shared<const Table>(strings);
    std::lock_guard<std::mutex> guard(State().lock);
    // Replaces the module's earlier table. The old one stays in `all`, so pointers already handed
    // out remain valid.
    State().current[Normalise(module)] = table;
    State().all.push_back(std::move(table));
}

// Later lookups fail, but the table's memory is kept.
void UnregisterStringTable(HINSTANCE module)
{
    std::lock_guard<std::mutex> guard(State().lock);
    State().current.erase(Normalise(module));
}

}  // namespace platform::resources

using namespace platform::resources;

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int cchBufferMax)
{
    if (buffer == nullptr || cchBufferMax < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string* text = nullptr;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        auto table = State().current.find(instance == nullptr ? ExecutableInstance() : instance);
        if (table != State().current.end()) {
            auto it = table->second->find(id);
            // An empty string counts as missing. The pointer may be used after the lock is
            // released because tables are kept.
            if (it != table->second->end() && !it->second.empty()) text = &it->second;
        }
    }
    if (text == nullptr) {
        if (cchBufferMax > 0) buffer[0] = 0;
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    if (cchBufferMax == 0) {
        *reinterpret_cast<const char16_t**>(buffer) = text->data();
        return static_cast<int>(text->size());
    }
    // One place is reserved for the terminator: "Hello" with a buffer of 4 is cut to "Hel" and
    // returns 3.
    const std::size_t n = std::min<std::size_t>(text->size(), static_cast<std::size_t>(cchBufferMax - 1));
    std::copy_n(text->data(), n, buffer);
    buffer[n] = 0;
    return static_cast<int>(n);
}

HMODULE GetModuleHandleW(LPCWSTR moduleName)
{
    if (moduleName == nullptr) return ExecutableInstance();
    if (HMODULE const loaded = platform::modules::FindLoadedModule(moduleName)) return loaded;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}
