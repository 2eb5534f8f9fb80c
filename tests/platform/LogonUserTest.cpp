// The logon with a password: PAM decides, with the tests' own configuration.
#include "platform/LogonUser.h"

#include <gtest/gtest.h>

#include "platform/Sync.h"
#include "platform/System.h"
#include "tests/support/CaseName.h"
#include "tests/support/PamTestConfig.h"
#include "tests/support/TestStateDir.h"

namespace {

// One logon attempt. A null domain is passed on as a null pointer, which is a case of its own
// beside the computer's name and the dot.
struct LogonCase {
    const char* what;
    const char16_t* user;
    const char16_t* domain;  // "=" stands for this computer's name
    const char16_t* password;
    BOOL logsOn;
    friend void PrintTo(const LogonCase& c, std::ostream* os) { *os << c.what; }
};

class LogonUser : public testsupport::StateDirTest, public ::testing::WithParamInterface<LogonCase> {
protected:
    // A skip in SetUp keeps the test body from running, so m_pam is set whenever the body is
    // reached. The configuration is placed in the state directory of the fixture.
    void SetUp() override
    {
        if (!testsupport::PamTestConfig::Available()) GTEST_SKIP() << "pam_pwdfile is not installed";
        m_pam = std::make_unique<testsupport::PamTestConfig>(m_state.Path());
    }
    // Destroyed before the base class part that holds m_state, so the configuration goes while its
    // directory object still exists.
    std::unique_ptr<testsupport::PamTestConfig> m_pam;
};

TEST_P(LogonUser, PamProvesThePassword)
{
    const LogonCase& c = GetParam();
    char16_t computer[32] = {};
    DWORD size = 32;
    ASSERT_TRUE(GetComputerNameW(computer, &size));
    // Kept in a local variable because the call below receives a pointer into it. "=" is replaced
    // at run time, as the table cannot know the computer's name.
    const std::u16string domain = c.domain == nullptr ? u"" : std::u16string(c.domain) == u"=" ? computer : c.domain;
    HANDLE token = nullptr;
    const BOOL result = LogonUserW(c.user, c.domain == nullptr ? nullptr : domain.c_str(), c.password,
                                   LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &token);
    EXPECT_EQ(result, c.logsOn);
    if (result) {
        EXPECT_NE(token, nullptr);
        CloseHandle(token);
    } else {
        EXPECT_EQ(GetLastError(), ERROR_LOGON_FAILURE);
        EXPECT_EQ(token, nullptr);
    }
}

// The right password is not enough with a foreign domain or an unknown account. All refusals share
// ERROR_LOGON_FAILURE, so the caller cannot tell which part was wrong.
INSTANTIATE_TEST_SUITE_P(
    Platform, LogonUser,
    ::testing::Values(LogonCase{"right password", u"daemon", nullptr, testsupport::kPamRightPassword, TRUE},
                      LogonCase{"right password on this computer", u"daemon", u"=", testsupport::kPamRightPassword, TRUE},
                      LogonCase{"right password with a dot", u"daemon", u".", testsupport::kPamRightPassword, TRUE},
                      LogonCase{"wrong password", u"daemon", nullptr, u"Wrong-pw-1", FALSE},
                      LogonCase{"empty password", u"daemon", nullptr, u"", FALSE},
                      LogonCase{"another domain", u"daemon", u"ELSEWHERE", testsupport::kPamRightPassword, FALSE},
                      LogonCase{"no such account", u"nosuchuser-orv", nullptr, testsupport::kPamRightPassword, FALSE}),
    testsupport::CaseName{});

}  // namespace
