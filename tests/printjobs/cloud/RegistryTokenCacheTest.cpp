#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/Registry.h"
#include "printjobs/cloud/RegistryTokenCache.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

namespace {

void SetRaw(HKEY root, const std::u16string& path, const char16_t* name, DWORD type, const void* data, DWORD size)
{
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(root, path.c_str(), &key));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size));
    RegCloseKey(key);
}

void SetText(HKEY root, const std::u16string& path, const char16_t* name, const std::u16string& text)
{
    SetRaw(root, path, name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * 2));
}

void SetQWord(HKEY root, const std::u16string& path, const char16_t* name, std::uint64_t value)
{
    SetRaw(root, path, name, REG_QWORD, &value, 8);
}

// The raw value as stored, or nothing.
std::optional<std::pair<DWORD, std::vector<BYTE>>> Stored(HKEY root, const std::u16string& path, const char16_t* name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    DWORD type = 0;
    DWORD size = 0;
    std::optional<std::pair<DWORD, std::vector<BYTE>>> result;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        std::vector<BYTE> bytes(size);
        if (RegQueryValueExW(key, name, nullptr, &type, bytes.data(), &size) == ERROR_SUCCESS) {
            result.emplace(type, bytes);
        }
    }
    RegCloseKey(key);
    return result;
}

const std::u16string kPath = kTokenKeyPath;

class TokenStoreTest : public testsupport::StateDirTest {
protected:
    void TearDown() override { platform::registry::ClearTestHooks(); }
};

TEST_F(TokenStoreTest, ReadsTheMachineValueWhenTheUserHasNone)
{
    SetText(HKEY_LOCAL_MACHINE, kPath, u"AccessToken", u"machine-token");
    SetQWord(HKEY_LOCAL_MACHINE, kPath, u"ExpiresOn", 1234);
    RegistryTokenCache cache;
    EXPECT_EQ(u"machine-token", cache.LoadAccessToken().value_or(u"none"));
    EXPECT_EQ(1234u, cache.LoadExpiresOn().value_or(0));
    EXPECT_FALSE(cache.LoadRefreshToken().has_value());
    EXPECT_FALSE(cache.LoadAcquiredOn().has_value());
}

TEST_F(TokenStoreTest, TheUsersValueWinsOverTheMachines)
{
    SetText(HKEY_LOCAL_MACHINE, kPath, u"RefreshToken", u"machine");
    SetText(HKEY_CURRENT_USER, kPath, u"RefreshToken", u"user");
    RegistryTokenCache cache;
    EXPECT_EQ(u"user", cache.LoadRefreshToken().value_or(u"none"));
}

TEST_F(TokenStoreTest, AUserSidReadsThatUsersHive)
{
    const std::u16string sid = u"S-1-5-21-7-7-7-1001";
    SetText(HKEY_USERS, sid + u"\\" + kPath, u"AccessToken", u"other-user");
    std::optional<std::u16string> given = sid;
    RegistryTokenCache cache(given);
    EXPECT_EQ(HKEY_USERS, cache.Root());
    EXPECT_EQ(sid + u"\\" + kPath, cache.KeyPath());
    EXPECT_EQ(u"other-user", cache.LoadAccessToken().value_or(u"none"));
}

// A value of the wrong type is not taken for the value, in either place.
struct WrongTypeCase {
    const char* what;
    HKEY root;
    DWORD type;
    std::vector<BYTE> bytes;
    friend void PrintTo(const WrongTypeCase& c, std::ostream* os) { *os << c.what; }
};
class TokenStoreWrongType : public TokenStoreTest, public ::testing::WithParamInterface<WrongTypeCase> {};

TEST_P(TokenStoreWrongType, ExpiresOnIsNotRead)
{
    const auto& c = GetParam();
    SetRaw(c.root, kPath, u"ExpiresOn", c.type, c.bytes.data(), static_cast<DWORD>(c.bytes.size()));
    RegistryTokenCache cache;
    EXPECT_FALSE(cache.LoadExpiresOn().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cloud, TokenStoreWrongType,
    ::testing::Values(WrongTypeCase{"dword in user hive", HKEY_CURRENT_USER, REG_DWORD, {1, 2, 3, 4}},
                      WrongTypeCase{"dword in machine", HKEY_LOCAL_MACHINE, REG_DWORD, {1, 2, 3, 4}},
                      WrongTypeCase{"binary of eight bytes", HKEY_LOCAL_MACHINE, REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8}},
                      WrongTypeCase{"short qword", HKEY_CURRENT_USER, REG_QWORD, {1, 2, 3, 4}}),
    testsupport::CaseName());

TEST_F(TokenStoreTest, ALongTokenIsReadWhole)
{
    const std::u16string token(20000, u'x');
    SetText(HKEY_CURRENT_USER, kPath, u"AccessToken", token);
    RegistryTokenCache cache;
    EXPECT_EQ(token, cache.LoadAccessToken().value_or(u""));
}

TEST_F(TokenStoreTest, ATextWithoutItsNulEndsWhereItsBytesEnd)
{
    const char16_t raw[] = {u'a', u'b', u'c'};
    SetRaw(HKEY_CURRENT_USER, kPath, u"AccessToken", REG_SZ, raw, sizeof raw);
    RegistryTokenCache cache;
    EXPECT_EQ(u"abc", cache.LoadAccessToken().value_or(u""));
}

TEST_F(TokenStoreTest, AStoreGoesToTheUsersHiveWhenTheValueIsThere)
{
    SetText(HKEY_CURRENT_USER, kPath, u"AccessToken", u"old");
    RegistryTokenCache cache;
    EXPECT_TRUE(cache.StoreAccessToken(u"new"));
    EXPECT_EQ(u"new", cache.ReadString(HKEY_CURRENT_USER, kPath, u"AccessToken").value_or(u""));
    EXPECT_FALSE(Stored(HKEY_LOCAL_MACHINE, kPath, u"AccessToken").has_value());
}

TEST_F(TokenStoreTest, AStoreGoesToTheMachineOtherwise)
{
    RegistryTokenCache cache;
    EXPECT_TRUE(cache.StoreRefreshToken(u"refresh"));
    EXPECT_TRUE(cache.StoreExpiresOn(0x0123456789ABCDEFull));
    EXPECT_EQ(u"refresh", cache.ReadString(HKEY_LOCAL_MACHINE, kPath, u"RefreshToken").value_or(u""));
    const auto expires = Stored(HKEY_LOCAL_MACHINE, kPath, u"ExpiresOn");
    ASSERT_TRUE(expires.has_value());
    EXPECT_EQ(REG_QWORD, expires->first);
    EXPECT_EQ(0x0123456789ABCDEFull, cache.ReadQWord(HKEY_LOCAL_MACHINE, kPath, u"ExpiresOn").value_or(0));
    EXPECT_FALSE(Stored(HKEY_CURRENT_USER, kPath, u"RefreshToken").has_value());
}

TEST_F(TokenStoreTest, AStoreFallsBackToTheUsersHiveWhenTheMachineRefuses)
{
    platform::registry::DenyAccess(HKEY_LOCAL_MACHINE, u"SOFTWARE", KEY_SET_VALUE | KEY_CREATE_SUB_KEY);
    RegistryTokenCache cache;
    EXPECT_TRUE(cache.StoreAcquiredOn(42));
    platform::registry::ClearTestHooks();
    EXPECT_EQ(42u, cache.ReadQWord(HKEY_CURRENT_USER, kPath, u"AcquiredOn").value_or(0));
    EXPECT_FALSE(Stored(HKEY_LOCAL_MACHINE, kPath, u"AcquiredOn").has_value());
}

TEST_F(TokenStoreTest, AFailedStoreSaysSoAndKeepsTheOldValue)
{
    SetText(HKEY_CURRENT_USER, kPath, u"AccessToken", u"old");
    RegistryTokenCache cache;
    platform::registry::FailNthWrite(1);
    EXPECT_FALSE(cache.StoreAccessToken(u"lost"));
    platform::registry::ClearTestHooks();
    EXPECT_EQ(u"old", cache.LoadAccessToken().value_or(u""));
}

TEST_F(TokenStoreTest, ReadsTakeOnlyTheirOwnType)
{
    const DWORD dword = 7;
    SetRaw(HKEY_CURRENT_USER, kPath, u"Number", REG_DWORD, &dword, 4);
    RegistryTokenCache cache;
    EXPECT_EQ(7u, cache.ReadDWord(HKEY_CURRENT_USER, kPath, u"Number").value_or(0));
    EXPECT_FALSE(cache.ReadQWord(HKEY_CURRENT_USER, kPath, u"Number").has_value());
    EXPECT_FALSE(cache.ReadString(HKEY_CURRENT_USER, kPath, u"Number").has_value());
    // Only the named place is asked: the machine's value is not a fall-back for these reads.
    SetText(HKEY_LOCAL_MACHINE, kPath, u"Text", u"machine");
    EXPECT_FALSE(cache.ReadString(HKEY_CURRENT_USER, kPath, u"Text").has_value());
}

}  // namespace
