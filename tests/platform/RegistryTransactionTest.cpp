// Several registry calls of one thread made one transaction: committed, dropped, or cut short by the
// death of the process, and what other threads and the watches see meanwhile.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "platform/Registry.h"
#include "platform/RegistryTransaction.h"
#include "platform/Sync.h"
#include "tests/platform/RegistryTestSupport.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

using namespace regtest;

namespace {

const char16_t kBase[] = u"SOFTWARE\\Orvalis\\Transaction";

enum class End { Commit, Drop, Kill };

struct EndCase {
    const char* what;
    End end;
};

class TransactionEnds : public testsupport::StateDirTest, public ::testing::WithParamInterface<EndCase> {
protected:
    void SetUp() override
    {
        Key base;
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, kBase, KEY_ALL_ACCESS, base), ERROR_SUCCESS);
        ASSERT_EQ(SetDword(base, u"a", 1), ERROR_SUCCESS);
        ASSERT_EQ(SetDword(base, u"gone", 1), ERROR_SUCCESS);
    }
    void TearDown() override { platform::registry::ClearTestHooks(); }

    // The writes of one save: a change, a new key with a value, a deletion.
    static void Writes()
    {
        Key base;
        ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, kBase, KEY_ALL_ACCESS, base), ERROR_SUCCESS);
        ASSERT_EQ(SetDword(base, u"a", 2), ERROR_SUCCESS);
        Key child;
        ASSERT_EQ(Create(base, u"New", KEY_ALL_ACCESS, child), ERROR_SUCCESS);
        ASSERT_EQ(SetDword(child, u"b", 2), ERROR_SUCCESS);
        ASSERT_EQ(RegDeleteValueW(base, u"gone"), ERROR_SUCCESS);
    }
};

// All of the writes or none: never a mix.
TEST_P(TransactionEnds, LeaveAllOrNothing)
{
    const End end = GetParam().end;
    if (end == End::Kill) {
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            platform::registry::Transaction transaction;
            if (transaction.Status() != ERROR_SUCCESS) _exit(2);
            Writes();
            _exit(::testing::Test::HasFailure() ? 3 : 0);  // dies inside the transaction
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
    } else {
        platform::registry::Transaction transaction;
        ASSERT_EQ(transaction.Status(), ERROR_SUCCESS);
        Writes();
        if (end == End::Commit) {
            ASSERT_EQ(transaction.Commit(), ERROR_SUCCESS);
        }
    }
    const bool committed = end == End::Commit;
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, kBase, u"a"), committed ? 2u : 1u);
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvalis\\Transaction\\New", u"b"),
              committed ? std::optional<DWORD>(2) : std::nullopt);
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, kBase, u"gone"), committed ? std::nullopt : std::optional<DWORD>(1));
    // The write lock went with the transaction, however it ended.
    Key base;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, kBase, KEY_ALL_ACCESS, base), ERROR_SUCCESS);
    EXPECT_EQ(SetDword(base, u"after", 3), ERROR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Registry, TransactionEnds,
                         ::testing::Values(EndCase{"committed", End::Commit}, EndCase{"dropped", End::Drop},
                                           EndCase{"process_killed", End::Kill}),
                         testsupport::CaseName());

class RegistryTransactionTest : public testsupport::StateDirTest {
protected:
    void TearDown() override { platform::registry::ClearTestHooks(); }
};

// A call inside that fails changes nothing of its own; the others commit.
TEST_F(RegistryTransactionTest, AFailedCallInsideFailsAlone)
{
    Key base;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, kBase, KEY_ALL_ACCESS, base), ERROR_SUCCESS);
    {
        platform::registry::Transaction transaction;
        ASSERT_EQ(SetDword(base, u"first", 1), ERROR_SUCCESS);
        platform::registry::FailNthWrite(1, ERROR_DISK_FULL);
        Key made;
        EXPECT_EQ(Create(base, u"Deep\\Path", KEY_ALL_ACCESS, made), ERROR_DISK_FULL);
        ASSERT_EQ(SetDword(base, u"second", 2), ERROR_SUCCESS);
        ASSERT_EQ(transaction.Commit(), ERROR_SUCCESS);
    }
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, kBase, u"first"), 1u);
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, kBase, u"second"), 2u);
    EXPECT_FALSE(Exists(base, u"Deep"));
}

// Another thread of the process shares the store's connection; it must not read what the
// transaction has not committed, so it waits for the end.
TEST_F(RegistryTransactionTest, OtherThreadsNeverSeeWhatIsNotCommitted)
{
    Key base;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, kBase, KEY_ALL_ACCESS, base), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(base, u"v", 1), ERROR_SUCCESS);
    std::optional<DWORD> seen;
    std::thread reader;
    {
        platform::registry::Transaction transaction;
        ASSERT_EQ(SetDword(base, u"v", 2), ERROR_SUCCESS);
        reader = std::thread([&] { seen = GetDword(HKEY_LOCAL_MACHINE, kBase, u"v"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // give the reader its chance to go wrong
    }  // dropped
    reader.join();
    EXPECT_EQ(seen, 1u);
}

// The watches hear of the changes once, when they commit, and not at all when they are dropped.
TEST_F(RegistryTransactionTest, WatchesAreSignalledAtTheCommit)
{
    Key base;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, kBase, KEY_ALL_ACCESS, base), ERROR_SUCCESS);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    for (const bool commit : {false, true}) {
        ASSERT_EQ(RegNotifyChangeKeyValue(base, TRUE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
        {
            platform::registry::Transaction transaction;
            ASSERT_EQ(SetDword(base, u"v", 1), ERROR_SUCCESS);
            EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "signalled before the end";
            if (commit) {
                ASSERT_EQ(transaction.Commit(), ERROR_SUCCESS);
            }
        }
        if (commit) {
            EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
        } else {
            EXPECT_FALSE(GetDword(HKEY_LOCAL_MACHINE, kBase, u"v").has_value());
        }
    }
    CloseHandle(event);
}

}  // namespace
