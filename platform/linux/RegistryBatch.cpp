/*
 * Collects registry edits as a list of steps and then carries them out together in one registry
 * write. The queueing methods check nothing; Apply first resolves and validates every step, then
 * runs them in the order they were added, so a later step sees what earlier ones did. The registry
 * lock is held throughout. Apply leaves the list as it is and can report the index of the step
 * that failed.
 */
#include "platform/RegistryBatch.h"

#include "platform/linux/RegistryState.h"

namespace platform::registry {

void Batch::CreateKey(HKEY root, std::u16string_view path)
{
    // Path and name arrive as views and are copied, because the caller's text may be gone by the
    // time Apply runs.
    m_steps.push_back({Kind::CreateKey, root, std::u16string(path), {}, REG_NONE, {}});
}

void Batch::DeleteTree(HKEY root, std::u16string_view path)
{
    m_steps.push_back({Kind::DeleteTree, root, std::u16string(path), {}, REG_NONE, {}});
}

void Batch::SetValue(HKEY root, std::u16string_view path, std::u16string_view name, DWORD type, std::vector<BYTE> data)
{
    m_steps.push_back({Kind::SetValue, root, std::u16string(path), std::u16string(name), type, std::move(data)});
}

void Batch::DeleteValue(HKEY root, std::u16string_view path, std::u16string_view name)
{
    m_steps.push_back({Kind::DeleteValue, root, std::u16string(path), std::u16string(name), REG_NONE, {}});
}

namespace {

// Steps may start only from these keys, so a batch never depends on a handle that someone could
// close before Apply.
bool IsPredefined(HKEY key)
{
    return key == HKEY_LOCAL_MACHINE || key == HKEY_USERS || key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT;
}

// One step inside the batch's transaction.
LSTATUS ApplyStep(Registry& registry, const OpenKey& root, const std::vector<std::u16string>& parts,
                  const std::u16string& name, DWORD type, const std::vector<BYTE>& data, Batch::Kind kind,
                  std::vector<Change>& changes)
{
    OpenKey key;
    bool created = false;
    switch (kind) {
    case Batch::Kind::CreateKey: return registry.CreatePath(root, parts, u"", key, created, changes);
    case Batch::Kind::SetValue: {
        // Missing keys on the path are created, so SetValue needs no CreateKey step before it.
        LSTATUS rc = registry.CreatePath(root, parts, u"", key, created, changes);
        if (rc != ERROR_SUCCESS) return rc;
        // No handle is opened for the key, so the denial that Grant would have applied is checked
        // here directly.
        if ((registry.DeniedAt(key.path) & KEY_SET_VALUE) != 0) return ERROR_ACCESS_DENIED;
        rc = registry.Db().PutValue(key.id, name, type, data.data(), data.size());
        changes.push_back({ChangeKind::Values, key.path});
        return rc;
    }
    default: break;
    }
    std::size_t found = 0;
    if (const LSTATUS rc = registry.Walk(root, parts, found, key); rc != ERROR_SUCCESS) return rc;
    if (found < parts.size()) return ERROR_SUCCESS;  // nothing to delete
    if (kind == Batch::Kind::DeleteValue) {
        if ((registry.DeniedAt(key.path) & KEY_SET_VALUE) != 0) return ERROR_ACCESS_DENIED;
        const LSTATUS rc = registry.Db().RemoveValue(key.id, name);
        // The value is already absent, which is what the step wanted, so no change is recorded.
        if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
        changes.push_back({ChangeKind::Values, key.path});
        return rc;
    }
    // An empty path would mean deleting the predefined key itself.
    if (parts.empty() || registry.DeniedInTree(key.path, DELETE)) return ERROR_ACCESS_DENIED;
    changes.push_back({ChangeKind::Deleted, key.path});
    changes.push_back({ChangeKind::SubKeys, ParentPath(key.path)});
    return registry.Db().RemoveTree(key.id);
}

}  // namespace

LSTATUS Batch::Apply(std::size_t* failedStep)
{
    struct Prepared {
        OpenKey root;
        std::vector<std::u16string> parts;
        std::u16string name;
    };
    // Stands for a failure that belongs to no step: if the write itself fails in a batch of three,
    // the caller gets 3.
    std::size_t failed = m_steps.size();
    auto fail = [&](std::size_t step, LSTATUS rc) {
        if (failedStep != nullptr) *failedStep = step;
        return rc;
    };
    Registry& registry = Registry::Instance();
    std::unique_lock<std::recursive_mutex> lock;
    if (const LSTATUS rc = registry.Enter(lock); rc != ERROR_SUCCESS) return fail(0, rc);

    std::vector<Prepared> prepared(m_steps.size());
    // Validating everything first means that a malformed path in the last step is found before the
    // first one writes.
    for (std::size_t i = 0; i < m_steps.size(); ++i) {
        const Step& step = m_steps[i];
        Prepared& p = prepared[i];
        if (!IsPredefined(step.root)) return fail(i, ERROR_INVALID_HANDLE);
        LSTATUS rc = registry.Resolve(step.root, p.root);
        if (rc == ERROR_SUCCESS) rc = SplitSubKey(step.path, p.parts);
        if (rc == ERROR_SUCCESS && step.name.size() > kMaxValueNameChars) rc = ERROR_INVALID_PARAMETER;
        if (rc != ERROR_SUCCESS) return fail(i, rc);
        p.name = step.name;
    }
    const LSTATUS rc = registry.Write([&](std::vector<Change>& changes) {
        for (std::size_t i = 0; i < m_steps.size(); ++i) {
            const LSTATUS step = ApplyStep(registry, prepared[i].root, prepared[i].parts, prepared[i].name,
                                           m_steps[i].type, m_steps[i].data, m_steps[i].kind, changes);
            if (step != ERROR_SUCCESS) {
                failed = i;
                return step;
            }
        }
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
    // On success failedStep is left untouched.
    return rc == ERROR_SUCCESS ? rc : fail(failed, rc);
}

}  // namespace platform::registry
