// Changes to the registry gathered first and applied together: all of them in one transaction, or none
// (the registry tool's import). Keys are named by a predefined root and a sub-key path; the same
// access denials hold as for the single calls, and the whole batch counts as one write for the
// FailNthWrite hook. Watches see the changes once the batch has committed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/Registry.h"

namespace platform::registry {

class Batch {
public:
    // Creates the key and any missing key above it.
    void CreateKey(HKEY root, std::u16string_view path);
    // Deletes the key and everything below it; a missing key is no error.
    void DeleteTree(HKEY root, std::u16string_view path);
    // Writes the value, creating the key where missing.
    void SetValue(HKEY root, std::u16string_view path, std::u16string_view name, DWORD type, std::vector<BYTE> data);
    // Deletes the value; a missing value or key is no error.
    void DeleteValue(HKEY root, std::u16string_view path, std::u16string_view name);

    bool Empty() const { return m_steps.empty(); }
    // Applies the steps in order. On any failure nothing is changed and the failure is returned, with
    // the 0-based index of the step that failed in `failedStep` (the number of steps when the batch
    // failed as a whole).
    LSTATUS Apply(std::size_t* failedStep = nullptr);

    enum class Kind { CreateKey, DeleteTree, SetValue, DeleteValue };

private:
    struct Step {
        Kind kind;
        HKEY root;
        std::u16string path;
        std::u16string name;
        DWORD type = REG_NONE;
        std::vector<BYTE> data;
    };
    std::vector<Step> m_steps;
};

}  // namespace platform::registry
