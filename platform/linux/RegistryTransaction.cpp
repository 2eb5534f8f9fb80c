/*
 * Groups registry changes into one store transaction that commits or rolls back as a whole.
 * Transaction opens or joins a group when constructed and rolls it back when destroyed
 * uncommitted. Only the outermost commit reaches the store, and the watches hear of the collected
 * changes after it succeeds.
 */
#include "platform/RegistryTransaction.h"

#include "platform/linux/RegistryState.h"

namespace platform::registry {

LSTATUS Registry::BeginGroup()
{
    if (m_groupDepth == 0) {
        if (const LSTATUS rc = m_store.Begin(); rc != ERROR_SUCCESS) return rc;
        m_groupChanges.clear();
    }
    ++m_groupDepth;
    return ERROR_SUCCESS;
}

LSTATUS Registry::CommitGroup()
{
    if (m_groupDepth > 1) {
        --m_groupDepth;
        return ERROR_SUCCESS;
    }
    // On failure the depth stays, so the destructor's rollback still finds a group to undo.
    if (const LSTATUS rc = m_store.Commit(); rc != ERROR_SUCCESS) return rc;
    m_groupDepth = 0;
    std::vector<Change> changes;
    changes.swap(m_groupChanges);
    m_watches.Dispatch(changes);
    return ERROR_SUCCESS;
}

void Registry::RollbackGroup()
{
    if (m_groupDepth == 0) return;
    // An inner transaction that fails takes the outer one with it: nothing of it may commit.
    m_store.Rollback();
    m_groupDepth = 0;
    m_groupChanges.clear();
}

Transaction::Transaction()
{
    Registry& registry = Registry::Instance();
    m_status = registry.Enter(m_lock);
    if (m_status == ERROR_SUCCESS) m_status = registry.BeginGroup();
    m_open = m_status == ERROR_SUCCESS;
}

Transaction::~Transaction()
{
    if (m_open) Registry::Instance().RollbackGroup();
}

LSTATUS Transaction::Commit()
{
    // A second Commit after a successful one gets ERROR_INVALID_FUNCTION; a failed constructor's
    // error is repeated.
    if (!m_open) return m_status == ERROR_SUCCESS ? ERROR_INVALID_FUNCTION : m_status;
    const LSTATUS rc = Registry::Instance().CommitGroup();
    if (rc == ERROR_SUCCESS) m_open = false;
    return rc;
}

}  // namespace platform::registry
