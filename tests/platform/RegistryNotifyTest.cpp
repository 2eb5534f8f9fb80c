// Change notification within one process. A change made here signals its watches before the writing
// call returns, so a zero wait tells whether a watch fired; other processes' changes are covered by
// the registry tool's tests.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "platform/Registry.h"
#include "platform/RegistryBatch.h"
#include "platform/Sync.h"
#include "platform/System.h"
#include "tests/platform/RegistryTestSupport.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

using namespace regtest;

namespace {

const char16_t kWatched[] = u"SOFTWARE\\Orvalis\\Watched";

// Each test gets one watched key with a value and a two-level child below it, plus one event that
// Signalled() polls. The key handle stays open for the whole test, because closing it would drop
// the watches armed on it.
class RegistryNotifyTest : public testsupport::StateDirTest {
protected:
    // Builds the keys before any watch is armed, so none of these writes can count as a change.
    // The tests rely on "value" being there to delete and on Child being the only direct sub-key.
    void SetUp() override
    {
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, kWatched, KEY_ALL_ACCESS, m_key), ERROR_SUCCESS);
        Key child;
        ASSERT_EQ(Create(m_key, u"Child\\Grandchild", KEY_ALL_ACCESS, child), ERROR_SUCCESS);
        ASSERT_EQ(SetDword(m_key, u"value", 1), ERROR_SUCCESS);
        // The second argument makes this an auto-reset event: a successful wait clears it, so a
        // later Signalled() reports only what came after.
        m_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    void TearDown() override
    {
        platform::registry::ClearTestHooks();
        CloseHandle(m_event);
    }
    // The final TRUE asks for the asynchronous form, which returns at once and leaves the result
    // to the event.
    LSTATUS Arm(BOOL subtree, DWORD filter) { return RegNotifyChangeKeyValue(m_key, subtree, filter, m_event, TRUE); }
    // A zero wait never blocks, and when it succeeds it also uses up the signal. Calling it twice
    // after one change gives true, then false.
    bool Signalled() { return WaitForSingleObject(m_event, 0) == WAIT_OBJECT_0; }

    Key m_key;
    HANDLE m_event = nullptr;
};

// One watch, one change and whether the two match. The change gets the watched key's handle,
// though some changes ignore it and go in by path.
struct NotifyCase {
    const char* what;
    BOOL subtree;
    DWORD filter;
    std::function<void(HKEY watched)> change;
    bool signalled;
    friend void PrintTo(const NotifyCase& c, std::ostream* os) { *os << c.what; }
};

class Matching : public RegistryNotifyTest, public ::testing::WithParamInterface<NotifyCase> {};

// The check before the change shows that neither arming nor the set-up writes signal, so a true
// result afterwards can only come from the change.
TEST_P(Matching, TheChangeSignalsWhatItMatches)
{
    const NotifyCase& c = GetParam();
    ASSERT_EQ(Arm(c.subtree, c.filter), ERROR_SUCCESS);
    EXPECT_FALSE(Signalled());
    c.change(m_key);
    EXPECT_EQ(Signalled(), c.signalled);
}

constexpr DWORD kName = REG_NOTIFY_CHANGE_NAME;
constexpr DWORD kLastSet = REG_NOTIFY_CHANGE_LAST_SET;

void SetHere(HKEY key) { EXPECT_EQ(SetDword(key, u"value", 2), ERROR_SUCCESS); }
// Writes two levels below the watched key, so a subtree watch has to reach past the direct
// children to see it.
void SetInChild(HKEY key)
{
    Key child;
    ASSERT_EQ(Open(key, u"Child\\Grandchild", KEY_ALL_ACCESS, child), ERROR_SUCCESS);
    EXPECT_EQ(SetDword(child, u"deep", 1), ERROR_SUCCESS);
}
void DeleteValueHere(HKEY key) { EXPECT_EQ(RegDeleteValueW(key, u"value"), ERROR_SUCCESS); }
void AddChild(HKEY key)
{
    Key child;
    EXPECT_EQ(Create(key, u"New", KEY_READ, child), ERROR_SUCCESS);
}
// Child already exists, so the one key made here is a grandchild. That separates a key-only watch
// on names from a subtree watch.
void AddGrandchild(HKEY key)
{
    Key child;
    EXPECT_EQ(Create(key, u"Child\\New", KEY_READ, child), ERROR_SUCCESS);
}
void DeleteChildTree(HKEY key) { EXPECT_EQ(RegDeleteTreeW(key, u"Child"), ERROR_SUCCESS); }
// Goes by path from the root, so the watched key vanishes while the handle that armed the watch is
// still open. The watch must fire even with only the last-set filter.
void DeleteWatchedKey(HKEY) { EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kWatched), ERROR_SUCCESS); }
void DeleteAbove(HKEY) { EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvalis"), ERROR_SUCCESS); }
// "WatchedToo" starts with the text of the watched path but is a sibling. Matching by bare string
// prefix, without checking for a separator, would signal here.
void ChangeElsewhere(HKEY)
{
    Key other;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvalis\\WatchedToo", KEY_ALL_ACCESS, other), ERROR_SUCCESS);
    EXPECT_EQ(SetDword(other, u"value", 1), ERROR_SUCCESS);
}
void ReadOnly(HKEY key)
{
    EXPECT_EQ(GetRaw(key, u"value").has_value(), true);
    EXPECT_EQ(SubKeys(key).size(), 1u);
}
// The batch names the key by path, so the watch must match the key itself and not the handle a
// write came through. The bytes {1, 0, 0, 0} are the DWORD 1, low byte first.
void Batched(HKEY)
{
    platform::registry::Batch batch;
    batch.SetValue(HKEY_LOCAL_MACHINE, kWatched, u"from batch", REG_DWORD, {1, 0, 0, 0});
    EXPECT_EQ(batch.Apply(), ERROR_SUCCESS);
}
// The fault makes the very next write fail, and a write that stored nothing must not wake a watch.
void FailedWrite(HKEY key)
{
    platform::registry::FailNthWrite(1);
    EXPECT_EQ(SetDword(key, u"value", 3), ERROR_CANTWRITE);
}

INSTANTIATE_TEST_SUITE_P(
    Registry, Matching,
    ::testing::Values(NotifyCase{"value set, values watched", FALSE, kLastSet, SetHere, true},
                      NotifyCase{"value set, names watched", FALSE, kName, SetHere, false},
                      NotifyCase{"value deleted", FALSE, kLastSet, DeleteValueHere, true},
                      NotifyCase{"value below, key only", FALSE, kLastSet, SetInChild, false},
                      NotifyCase{"value below, subtree", TRUE, kLastSet, SetInChild, true},
                      NotifyCase{"sub-key added, names watched", FALSE, kName, AddChild, true},
                      NotifyCase{"sub-key added, values watched", FALSE, kLastSet, AddChild, false},
                      NotifyCase{"grandchild added, key only", FALSE, kName, AddGrandchild, false},
                      NotifyCase{"grandchild added, subtree", TRUE, kName, AddGrandchild, true},
                      NotifyCase{"sub-key deleted", FALSE, kName, DeleteChildTree, true},
                      NotifyCase{"watched key deleted", FALSE, kLastSet, DeleteWatchedKey, true},
                      NotifyCase{"key above deleted", FALSE, kName, DeleteAbove, true},
                      NotifyCase{"a sibling with a similar name", TRUE, kName | kLastSet, ChangeElsewhere, false},
                      NotifyCase{"reads", TRUE, kName | kLastSet, ReadOnly, false},
                      NotifyCase{"batch", FALSE, kLastSet, Batched, true},
                      NotifyCase{"failed write", TRUE, kName | kLastSet, FailedWrite, false}),
    testsupport::CaseName());

// Two writes before the first wait would leave the event set once in any case. It is the third
// write, made after that wait has cleared the event, that proves the watch itself is spent.
TEST_F(RegistryNotifyTest, OneSignalPerArming)
{
    ASSERT_EQ(Arm(FALSE, kLastSet), ERROR_SUCCESS);
    SetHere(m_key);
    SetHere(m_key);
    EXPECT_TRUE(Signalled());
    SetHere(m_key);
    EXPECT_FALSE(Signalled()) << "the watch was used up by the first change";

    ASSERT_EQ(Arm(FALSE, kLastSet), ERROR_SUCCESS);
    EXPECT_FALSE(Signalled()) << "arming signals nothing by itself";
    SetHere(m_key);
    EXPECT_TRUE(Signalled());
}

// Both watches sit on the same key with the same filter, each with its own event. Only the closed
// handle sets them apart, so the timeout on the second event must come from the close.
TEST_F(RegistryNotifyTest, ClosingTheKeyDropsItsWatches)
{
    Key other;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, kWatched, KEY_ALL_ACCESS, other), ERROR_SUCCESS);
    HANDLE second = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(RegNotifyChangeKeyValue(other, FALSE, kLastSet, second, TRUE), ERROR_SUCCESS);
    ASSERT_EQ(Arm(FALSE, kLastSet), ERROR_SUCCESS);
    other.Close();
    SetHere(m_key);
    EXPECT_TRUE(Signalled());
    EXPECT_EQ(WaitForSingleObject(second, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(second);
}

// The refusals in turn: the synchronous form, no event, an empty filter, a filter bit that is not
// accepted, a closed event, and a key opened without the notify right.
TEST_F(RegistryNotifyTest, ArmingRules)
{
    EXPECT_EQ(RegNotifyChangeKeyValue(m_key, FALSE, kLastSet, m_event, FALSE), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(RegNotifyChangeKeyValue(m_key, FALSE, kLastSet, nullptr, TRUE), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegNotifyChangeKeyValue(m_key, FALSE, 0, m_event, TRUE), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegNotifyChangeKeyValue(m_key, FALSE, 0x40, m_event, TRUE), ERROR_INVALID_PARAMETER);
    HANDLE closed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    CloseHandle(closed);
    EXPECT_EQ(RegNotifyChangeKeyValue(m_key, FALSE, kLastSet, closed, TRUE), ERROR_INVALID_HANDLE);
    Key readOnly;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, kWatched, KEY_QUERY_VALUE, readOnly), ERROR_SUCCESS);
    EXPECT_EQ(RegNotifyChangeKeyValue(readOnly, FALSE, kLastSet, m_event, TRUE), ERROR_ACCESS_DENIED);
}

// m_key lies under HKEY_LOCAL_MACHINE, so the first write must pass the user's subtree watch by.
// The second creates its key several levels below HKEY_CURRENT_USER and sets a value there, which
// the watch must see.
TEST_F(RegistryNotifyTest, PredefinedKeysCanBeWatched)
{
    ASSERT_EQ(RegNotifyChangeKeyValue(HKEY_CURRENT_USER, TRUE, kLastSet, m_event, TRUE), ERROR_SUCCESS);
    SetHere(m_key);
    EXPECT_FALSE(Signalled()) << "the machine's keys are not the user's";
    Key user;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"SOFTWARE\\Orvalis\\Client", KEY_ALL_ACCESS, user), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(user, u"Port", 4100), ERROR_SUCCESS);
    EXPECT_TRUE(Signalled());
}

// Watches belong to the registry they were armed in. Switching to another state directory drops
// them, and switching back does not bring them back.
TEST_F(RegistryNotifyTest, AnotherStateDirectoryDropsTheWatches)
{
    ASSERT_EQ(Arm(TRUE, kName | kLastSet), ERROR_SUCCESS);
    const std::string path = m_state.Path();
    {
        testsupport::TestStateDir other;
        Key key;
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, kWatched, KEY_ALL_ACCESS, key), ERROR_SUCCESS);
        EXPECT_EQ(SetDword(key, u"value", 9), ERROR_SUCCESS);
        EXPECT_FALSE(Signalled()) << "the same path in another registry";
    }
    // The inner directory is gone by now, so the first one must be set again by hand. The key is
    // then opened afresh, so that the write surely lands in the reopened registry.
    platform::SetStateDirectory(path);
    Key again;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, kWatched, KEY_ALL_ACCESS, again), ERROR_SUCCESS);
    SetHere(again);
    EXPECT_FALSE(Signalled()) << "watches do not come back with their registry";
}

}  // namespace
