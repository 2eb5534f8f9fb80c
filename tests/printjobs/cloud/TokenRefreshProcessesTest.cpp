// Two processes of one user refreshing at once: the per-user semaphore lets one ask the endpoint
// while the other waits, and the waiting one then finds the token fresh.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/Sync.h"
#include "platform/Text.h"
#include "printjobs/cloud/OAuthGuard.h"
#include "printjobs/cloud/OAuthHandler.h"
#include "printjobs/cloud/RegistryTokenCache.h"
#include "tests/printjobs/cloud/TokenEndpoint.h"
#include "tests/support/TestStateDir.h"

namespace {

std::string ReadWhenThere(const std::string& path)
{
    for (int i = 0; i < 1200 && !std::filesystem::exists(path); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

class TokenRefreshProcesses : public testsupport::StateDirTest {};

TEST_F(TokenRefreshProcesses, OnlyOneOfTwoAsksTheEndpoint)
{
    const auto ca = cloudtest::TrustedTestCa();
    const std::string ready = m_state.Path() + "/peer.ready";
    const std::string result = m_state.Path() + "/peer.result";
    // The first request is held until the peer has started and had time to reach the semaphore, so
    // both refreshes overlap.
    cloudtest::TokenEndpoint endpoint(ca, [&](const cloudtest::SeenRequest&) {
        ReadWhenThere(ready);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return cloudtest::Answer{200, "{\"access_token\":\"new-access-0123456789\",\"refresh_token\":"
                                      "\"new-refresh-0123456789\",\"expires_in\":3600}"};
    });
    RegistryTokenCache cache;
    cache.StoreRefreshToken(u"old-refresh-0123456789");

    const std::string command = std::string("'") + TOKEN_REFRESH_PEER + "' refresh '" +
                                platform::N(endpoint.BaseUrl()) + "' '" + ready + "' '" + result + "'";
    int status = -1;
    std::thread peer([&] { status = std::system(command.c_str()); });
    KelvoaOAuthHandler handler(endpoint.BaseUrl(), u"", u"client-id-1", u"secret", u"printing accounts");
    const int mine = handler.RefreshExpiredToken(cache);
    peer.join();
    EXPECT_EQ(0, status);
    const int theirs = std::stoi(ReadWhenThere(result));

    EXPECT_EQ((std::multiset<int>{kTokenRefreshed, kTokenRefreshedRecently}), (std::multiset<int>{mine, theirs}));
    EXPECT_EQ(1u, endpoint.Requests().size());
    EXPECT_EQ(u"new-access-0123456789", cache.LoadAccessToken().value_or(u""));
}

TEST_F(TokenRefreshProcesses, TheGuardIsPerUserAndGivenBack)
{
    const std::u16string name = OAuthGuard::SemaphoreName();
    EXPECT_EQ(0u, name.rfind(u"Global\\S-1-", 0));
    EXPECT_EQ(name.size() - 16, name.rfind(u"-kelvoaTokenSync"));
    {
        OAuthGuard guard;
        EXPECT_EQ(WAIT_OBJECT_0, guard.WaitResult());
        // Held: another taker of the same name does not get it.
        HANDLE other = CreateSemaphoreW(nullptr, 1, 1, name.c_str());
        ASSERT_NE(nullptr, other);
        EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(other, 0));
        CloseHandle(other);
    }
    OAuthGuard again;
    EXPECT_EQ(WAIT_OBJECT_0, again.WaitResult());
}

TEST(TokenRefreshGuid, IsTheRegistryForm)
{
    const std::u16string a = CreateGuidString();
    const std::u16string b = CreateGuidString();
    ASSERT_EQ(38u, a.size());
    EXPECT_EQ(u'{', a.front());
    EXPECT_EQ(u'}', a.back());
    EXPECT_EQ(u'4', a[15]);  // version 4
    EXPECT_NE(a, b);
}

}  // namespace
