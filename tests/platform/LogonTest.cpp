/*
 * Takes logons without a password through the LSA calls: a logon process is registered, the
 * Kerberos package looked up, an S4U message submitted, and the resulting token impersonated to
 * see whose it is. The fixture holds the LSA handle and package number that the logons share.
 * Process privileges and thread impersonation outlive a test object, so they are put back after
 * each logon test. A last, separate test covers the system's error texts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Security.h"
#include "platform/Sync.h"
#include "tests/support/CaseName.h"

using platform::security::HeldPrivilege;

namespace {

// A logon process registered with SeTcbPrivilege enabled, as the service has it.
class Logon : public ::testing::Test {
protected:
    // The privileges have to be set first, since registration is refused unless SE_TCB_NAME is
    // enabled. The package lookup in turn needs the handle that registration returns.
    void SetUp() override
    {
        platform::security::SetProcessPrivileges({{SE_TCB_NAME, true}, {SE_CHANGE_NOTIFY_NAME, true}});
        char name[] = "Orvalis Client";
        // Length leaves out the terminator and MaximumLength includes it: 14 and 15 for this name.
        LSA_STRING process{static_cast<USHORT>(std::strlen(name)), static_cast<USHORT>(sizeof name), name};
        LSA_OPERATIONAL_MODE mode = 0;
        ASSERT_EQ(LsaRegisterLogonProcess(&process, &m_lsa, &mode), STATUS_SUCCESS);
        char package[] = "Kerberos";
        LSA_STRING kerberos{static_cast<USHORT>(std::strlen(package)), static_cast<USHORT>(sizeof package), package};
        ASSERT_EQ(LsaLookupAuthenticationPackage(m_lsa, &kerberos, &m_package), STATUS_SUCCESS);
    }
    // Runs even when SetUp stopped at an assertion, hence the null check. Reverting here also
    // covers a test that ended while still impersonating, so the next one starts as the process
    // user with the original token.
    void TearDown() override
    {
        if (m_lsa != nullptr) LsaDeregisterLogonProcess(m_lsa);
        RevertToSelf();
        platform::security::ResetProcessToken();
    }

    // The S4U message with the UPN's characters right after the structure.
    static std::vector<BYTE> S4uMessage(const std::u16string& upn)
    {
        // One block holds structure and characters, because the length passed to LsaLogonUser has
        // to span both. "daemon" adds 6 characters, or 12 bytes, and no terminator.
        std::vector<BYTE> buffer(sizeof(KERB_S4U_LOGON) + upn.size() * sizeof(char16_t));
        KERB_S4U_LOGON message{};
        message.MessageType = KerbS4ULogon;
        message.ClientUpn.Length = static_cast<USHORT>(upn.size() * sizeof(char16_t));
        message.ClientUpn.MaximumLength = message.ClientUpn.Length;
        // Points into the vector's own storage. Returning the vector by value keeps that storage,
        // but a copy of it would still point into the original, so callers pass the message on by
        // reference.
        message.ClientUpn.Buffer = reinterpret_cast<WCHAR*>(buffer.data() + sizeof message);
        std::memcpy(buffer.data(), &message, sizeof message);
        std::memcpy(buffer.data() + sizeof message, upn.data(), upn.size() * sizeof(char16_t));
        return buffer;
    }

    // Clears token before the call, so that a null token after a failure was not just left over
    // from the caller. sub receives the more precise reason for a refusal.
    NTSTATUS LogOn(std::vector<BYTE>& message, HANDLE& token, NTSTATUS& sub)
    {
        char origin[] = "Orvalis Client";
        LSA_STRING originName{static_cast<USHORT>(std::strlen(origin)), static_cast<USHORT>(sizeof origin), origin};
        TOKEN_SOURCE source{};
        // SourceName is a fixed array of eight characters; seven are copied and the last stays
        // zero from the initialisation.
        std::memcpy(source.SourceName, "OrvClnt", 7);
        AllocateLocallyUniqueId(&source.SourceIdentifier);
        LPVOID profile = nullptr;
        ULONG profileLength = 0;
        LUID logonId{};
        QUOTA_LIMITS quotas{};
        token = nullptr;
        const NTSTATUS status =
            LsaLogonUser(m_lsa, &originName, Network, m_package, message.data(), static_cast<ULONG>(message.size()),
                         nullptr, &source, &profile, &profileLength, &logonId, &token, &quotas, &sub);
        // The profile buffer is allocated on the LSA side and must be returned through its own
        // function.
        if (profile != nullptr) LsaFreeReturnBuffer(profile);
        return status;
    }

    // The first call fails on purpose to learn the size, which counts the terminator. The resize
    // at the end removes it, so that names compare equal.
    static std::u16string ThreadUser()
    {
        DWORD size = 0;
        EXPECT_FALSE(GetUserNameW(nullptr, &size));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        std::u16string name(size, u'\0');
        EXPECT_TRUE(GetUserNameW(name.data(), &size));
        name.resize(size - 1);
        return name;
    }

    HANDLE m_lsa = nullptr;
    ULONG m_package = 0;
};

struct AccountCase {
    const char* what;
    const char16_t* upn;
    const char16_t* user;  // null: the logon fails
    friend void PrintTo(const AccountCase& c, std::ostream* os) { *os << c.what; }
};

class Accounts : public Logon, public ::testing::WithParamInterface<AccountCase> {};

// A successful logon is proven by its effect: the token is duplicated as a primary token,
// impersonated, and the thread must then carry the expected name. After reverting, the thread must
// answer to the process user again.
TEST_P(Accounts, LogsOnOnlyAccountsOfThisComputer)
{
    auto message = S4uMessage(GetParam().upn);
    HANDLE token = nullptr;
    NTSTATUS sub = 0;
    const NTSTATUS status = LogOn(message, token, sub);
    if (GetParam().user == nullptr) {
        EXPECT_EQ(status, STATUS_LOGON_FAILURE);
        // The status is the same for all refusals; the missing account shows up in the sub status.
        EXPECT_EQ(sub, STATUS_NO_SUCH_USER);
        EXPECT_EQ(LsaNtStatusToWinError(status), ERROR_LOGON_FAILURE);
        EXPECT_EQ(token, nullptr);
        return;
    }
    ASSERT_EQ(status, STATUS_SUCCESS);
    HANDLE duplicate = nullptr;
    ASSERT_TRUE(DuplicateTokenEx(token, 0, nullptr, SecurityDelegation, TokenPrimary, &duplicate));
    ASSERT_TRUE(ImpersonateLoggedOnUser(duplicate));
    EXPECT_EQ(ThreadUser(), GetParam().user);
    RevertToSelf();
    EXPECT_EQ(ThreadUser(), platform::security::ProcessUserName());
    CloseHandle(duplicate);
    CloseHandle(token);
}

// A realm after the @ is accepted and the part before it must name a local account. "@EXAMPLE.COM"
// leaves an empty name and is refused.
INSTANTIATE_TEST_SUITE_P(Security, Accounts,
                         ::testing::Values(AccountCase{"plain name", u"daemon", u"daemon"},
                                           AccountCase{"principal name", u"nobody@EXAMPLE.COM", u"nobody"},
                                           AccountCase{"unknown account", u"no-such-user-here", nullptr},
                                           AccountCase{"unknown principal", u"ghost@EXAMPLE.COM", nullptr},
                                           AccountCase{"realm only", u"@EXAMPLE.COM", nullptr}),
                         testsupport::CaseName());

TEST_F(Logon, UpnOutsideTheSubmittedBytesIsRefused)
{
    auto message = S4uMessage(u"daemon");
    // The UPN claims more characters than the buffer holds.
    KERB_S4U_LOGON header{};
    std::memcpy(&header, message.data(), sizeof header);
    // 200 bytes are claimed while 12 follow the structure. The length has to be checked against
    // the submitted size before the characters are read. The header is copied out and back because
    // the vector is plain bytes.
    header.ClientUpn.Length = header.ClientUpn.MaximumLength = 200;
    std::memcpy(message.data(), &header, sizeof header);
    HANDLE token = nullptr;
    NTSTATUS sub = 0;
    EXPECT_EQ(LogOn(message, token, sub), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(token, nullptr);
}

TEST_F(Logon, RegisteringNeedsTheTcbPrivilegeEnabled)
{
    // SetUp has already registered with the privilege enabled, so this needs a second registration
    // of its own. Here the privilege is present but switched off, which must count as not held.
    platform::security::SetProcessPrivileges({{SE_TCB_NAME, false}});
    char name[] = "Orvalis Client";
    LSA_STRING process{static_cast<USHORT>(std::strlen(name)), static_cast<USHORT>(sizeof name), name};
    LSA_OPERATIONAL_MODE mode = 0;
    HANDLE lsa = nullptr;
    const NTSTATUS status = LsaRegisterLogonProcess(&process, &lsa, &mode);
    EXPECT_EQ(status, STATUS_PRIVILEGE_NOT_HELD);
    EXPECT_EQ(LsaNtStatusToWinError(status), ERROR_PRIVILEGE_NOT_HELD);
    EXPECT_EQ(lsa, nullptr);
}

TEST(SystemText, KnownErrorsHaveTheirTextAndOthersNone)
{
    char16_t text[256] = {};
    // The return value counts characters without the terminator, so the string is built from n.
    // The system text ends with a line break.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   ERROR_LOGON_FAILURE, 0, text, 256, nullptr);
    EXPECT_EQ(std::u16string(text, n), u"The user name or password is incorrect.\r\n");
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x12345, 0, text, 256, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
    // The text is longer than ten characters. The call fails as a whole and does not deliver a
    // shortened text.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_LOGON_FAILURE, 0, text, 10, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace
