/*
 * Checks event sources from registration through reporting to deregistration, comparing what was
 * reported with what the platform layer recorded. The fixture turns recording on before a test and
 * off after it, and a test reads the result through Recorded(). A forced registration failure is
 * set outside the fixture object, so teardown clears it as well.
 */
#include <gtest/gtest.h>

#include "platform/EventLog.h"
#include "platform/Sync.h"

namespace {

class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override { platform::eventlog::StartRecording(); }
    void TearDown() override
    {
        // ERROR_SUCCESS means no forced failure. Clearing it here covers a test that ends before
        // its own reset.
        platform::eventlog::FailRegistration(ERROR_SUCCESS);
        platform::eventlog::StopRecording();
    }
};

TEST_F(EventLogTest, ReportKeepsSourceTypeStringsAndData)
{
    HANDLE source = RegisterEventSourceW(nullptr, u"Test Source");
    ASSERT_NE(source, nullptr);
    LPCWSTR strings[] = {u"first", u"second\r\nline"};
    BYTE data[] = {1, 2, 3};
    EXPECT_TRUE(ReportEventW(source, EVENTLOG_WARNING_TYPE, 7, 1001, nullptr, 2, sizeof data, strings, data));
    EXPECT_TRUE(DeregisterEventSource(source));
    // The handle is already closed, so this report must fail and leave no entry: the count of one
    // below depends on that.
    EXPECT_FALSE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    const auto events = platform::eventlog::Recorded();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].source, u"Test Source");
    EXPECT_EQ(events[0].type, EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(events[0].category, 7);
    EXPECT_EQ(events[0].eventId, 1001u);
    EXPECT_EQ(events[0].strings, (std::vector<std::u16string>{u"first", u"second\r\nline"}));
    EXPECT_EQ(events[0].data, (std::vector<BYTE>{1, 2, 3}));
}

TEST_F(EventLogTest, RegistrationFailsOnRequestAndForRemoteComputers)
{
    platform::eventlog::FailRegistration(ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegisterEventSourceW(nullptr, u"Test Source"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The forced error stays in effect until cleared, and would otherwise hide the reason the
    // remote name is refused.
    platform::eventlog::FailRegistration(ERROR_SUCCESS);
    EXPECT_EQ(RegisterEventSourceW(u"\\\\elsewhere", u"Test Source"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    // An empty computer name means the local machine, as nullptr does.
    HANDLE source = RegisterEventSourceW(u"", u"Test Source");
    EXPECT_NE(source, nullptr);
    // An event handle is not an event: it cannot be waited on as one.
    EXPECT_EQ(WaitForSingleObject(source, 0), WAIT_TIMEOUT);
    DeregisterEventSource(source);
    EXPECT_TRUE(platform::eventlog::Recorded().empty());
}

}  // namespace
