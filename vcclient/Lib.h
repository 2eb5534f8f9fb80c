// A library bound at run time: loaded by path, its entry points bound by name. The virtual channel
// client binds every optional library this way, so it loads and runs where they are missing; each
// wrapper's methods return a fixed failure result while an entry point is not bound.
#pragma once

#include "platform/Module.h"
#include "platform/WinTypes.h"
#include "vcclient/Buffer.h"
#include "vcclient/Types.h"

namespace Orvalis::System {

class CLib : public Types::CErrorHandler {
public:
    // Stores the path; nothing is loaded yet.
    CLib(const char16_t* path, bool freeOnUnload);
    CLib(const CLib&) = delete;
    CLib& operator=(const CLib&) = delete;
    // Frees what this object loaded; the entry points are left as they are.
    ~CLib() override;

    // Takes the module already in the process under the path (and then never frees it), else loads
    // it; then binds the entry points. A failed binding frees what was loaded again.
    virtual bool Load();
    virtual bool Unload() { return Unload(true); }
    virtual bool LoadFunctionAddresses() = 0;
    virtual void ResetFunctionAddresses() = 0;
    // Only a module this object loaded is freed; false and nothing changes otherwise.
    virtual bool Unload(bool clearEntryPoints);

    bool IsLoaded() const { return m_module != nullptr; }
    HMODULE GetModule() const { return m_module; }
    const char16_t* GetPath() const { return m_path.GetString(); }

protected:
    // Binds one entry point into `slot`. A missing required one keeps the error and logs it as an
    // error (binding then stops), a missing optional one as a warning. `file` names the wrapper's log.
    template <typename F>
    bool Bind(F*& slot, const char* name, bool required, const char16_t* file, unsigned int line)
    {
        slot = reinterpret_cast<F*>(GetProcAddress(m_module, name));
        return slot != nullptr || Missing(name, required, file, line);
    }

private:
    bool Missing(const char* name, bool required, const char16_t* file, unsigned int line);

    Types::CWideBuffer m_path;
    HMODULE m_module = nullptr;
    bool m_freeOnUnload;
    bool m_freeOnUnloadGiven;
};

}  // namespace Orvalis::System

// Binds `slot` to the entry point of its own name in a wrapper's LoadFunctionAddresses.
#define ORV_BIND_ENTRY(slot, required) Bind(m_##slot, #slot, (required), kFile, static_cast<unsigned int>(__LINE__))
