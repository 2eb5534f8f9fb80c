/*
 * Checks how CQVLocal picks the library that supplies an executable's language resources. A Lang
 * value from the registry is appended to the executable's base name, and a library of that name
 * beside the executable is tried first, then one ending in "loc", and finally the executable
 * itself serves. A library is accepted only when its version fits that of the executable. The
 * fixture plays all modules with registered fakes at paths in the state directory, and several
 * tests follow the search through its trace messages.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/system/QVLocal.h"
#include "platform/Module.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "tests/foundation/TraceMessages.h"
#include "tests/support/CaseName.h"

using platform::N;
using platform::W;
namespace fs = std::filesystem;
namespace modules = platform::modules;

namespace {

// Major, minor, build and revision, in that order.
constexpr modules::FileVersion kVersion{2, 7, 4, 1};

// The "executable" and its language libraries are built-in modules answering to paths in the state
// directory, each with its own version.
class QVLocalTest : public testsupport::TraceMessageTest {
protected:
    void SetUp() override
    {
        TraceMessageTest::SetUp();
        m_dir = m_state.Path() + "/bin";
        fs::create_directories(m_dir);
        // Needs m_dir, from which the module's path is built.
        m_exe = Module("Orv32svc.exe", kVersion);
    }
    void TearDown() override
    {
        // Modules are freed before their fakes are unregistered, so no handle is released after
        // its registration has gone.
        for (HMODULE module : m_loaded) FreeLibrary(module);
        for (const auto& name : m_fakes) modules::UnregisterFakeModule(name);
        TraceMessageTest::TearDown();
    }

    // A library at bin/<file> with the version (none: no version information), not loaded yet, so
    // only the search loads it.
    std::u16string Library(const std::string& file, std::optional<modules::FileVersion> version)
    {
        const std::string path = m_dir + "/" + file;
        // Leaves an empty file at the path; what gets loaded there comes from the registration
        // below.
        std::ofstream(path).flush();
        // The count of fakes keeps the names apart, since m_fakes only grows during a test.
        const std::u16string name = W("local-fake-" + std::to_string(m_fakes.size()) + ".dll");
        modules::RegisterFakeModule(name, {}, W(path), version);
        m_fakes.push_back(name);
        return W(path);
    }
    // The same, loaded.
    HMODULE Module(const std::string& file, std::optional<modules::FileVersion> version)
    {
        const std::u16string path = Library(file, version);
        HMODULE module = LoadLibraryW(path.c_str());
        EXPECT_NE(module, nullptr) << N(path);
        // Teardown frees what is listed here. Libraries loaded by the search are not listed, so a
        // test that receives one frees it itself.
        if (module != nullptr) m_loaded.push_back(module);
        return module;
    }
    static void SetLang(HKEY root, const char16_t* key, DWORD type, const std::u16string& value)
    {
        HKEY handle = nullptr;
        // A failing ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr), ERROR_SUCCESS);
        // The size includes the NUL: "DEU" is stored as (3 + 1) * 2 = 8 bytes.
        EXPECT_EQ(RegSetValueExW(handle, u"Lang", 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * 2)),
                  ERROR_SUCCESS);
        RegCloseKey(handle);
    }
    // The file name of the delivered module, or "" for null, "exe" for the executable itself.
    std::string Chosen(HMODULE delivered) const
    {
        if (delivered == nullptr) return "";
        if (delivered == m_exe) return "exe";
        char16_t path[1024] = {};
        GetModuleFileNameW(delivered, path, 1024);
        return fs::path(N(path)).filename().string();
    }

    std::string m_dir;
    HMODULE m_exe = nullptr;
    std::vector<std::u16string> m_fakes;
    std::vector<HMODULE> m_loaded;
};

struct LangCase {
    const char* what;
    // Lang values of the four keys, in search order; nullptr: none there.
    const char16_t* values[4];
    const char* expected;
    friend void PrintTo(const LangCase& c, std::ostream* os) { *os << c.what; }
};

constexpr const char16_t* kClientKey = u"SOFTWARE\\Orvalis\\Client";
constexpr const char16_t* kProductKey = u"SOFTWARE\\Orvalis";

class QVLocalLangOrder : public QVLocalTest, public ::testing::WithParamInterface<LangCase> {};

TEST_P(QVLocalLangOrder, TheFirstKeyInSearchOrderWins)
{
    // A library exists for every language used, so the order of the keys alone decides which one
    // is delivered.
    for (const char* lang : {"DEU", "FRA", "ITA", "ESP"}) Library(std::string("Orv32svc") + lang + ".dll", kVersion);
    // Read together with keys: both user keys come before both machine keys, and under each root
    // the client key comes before the product key. With only FRA and ITA set, the user's product
    // key wins over the machine's client key.
    const HKEY roots[4] = {HKEY_CURRENT_USER, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_LOCAL_MACHINE};
    const char16_t* keys[4] = {kClientKey, kProductKey, kClientKey, kProductKey};
    for (int i = 0; i < 4; ++i) {
        if (GetParam().values[i] != nullptr) SetLang(roots[i], keys[i], REG_SZ, GetParam().values[i]);
    }
    // A made-up handle, so the check below can pass only if the call overwrites it.
    HMODULE delivered = reinterpret_cast<HMODULE>(1);
    EXPECT_TRUE(CQVLocal::SetLocalResources(m_exe, &delivered, u"Client"));
    EXPECT_EQ(Chosen(delivered), GetParam().expected);
    FreeLibrary(delivered);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, QVLocalLangOrder,
    ::testing::Values(LangCase{"user_client_beats_everything", {u"DEU", u"FRA", u"ITA", u"ESP"}, "Orv32svcDEU.dll"},
                      LangCase{"user_product_key_beats_machine_client", {nullptr, u"FRA", u"ITA", nullptr},
                               "Orv32svcFRA.dll"},
                      LangCase{"machine_client_beats_machine_product", {nullptr, nullptr, u"ITA", u"ESP"},
                               "Orv32svcITA.dll"},
                      LangCase{"machine_product_key_alone", {nullptr, nullptr, nullptr, u"ESP"}, "Orv32svcESP.dll"}),
    testsupport::CaseName());

TEST_F(QVLocalTest, AnExpandableOrTooLongLangIsPassedOver)
{
    Library("Orv32svcDEU.dll", kVersion);
    Library("Orv32svcFRA.dll", kVersion);
    // Would be found if "ITALY" were cut to four letters, so it shows that a Lang that is too long
    // is skipped whole.
    Library("Orv32svcITAL.dll", kVersion);
    SetLang(HKEY_CURRENT_USER, kClientKey, REG_EXPAND_SZ, u"DEU");
    SetLang(HKEY_CURRENT_USER, kProductKey, REG_SZ, u"ITALY");
    SetLang(HKEY_LOCAL_MACHINE, kClientKey, REG_SZ, u"FRA");
    HMODULE delivered = nullptr;
    EXPECT_TRUE(CQVLocal::SetLocalResources(m_exe, &delivered, u"Client"));
    EXPECT_EQ(Chosen(delivered), "Orv32svcFRA.dll");
    // The first two keys are passed over and the search goes on to the third, so one unusable
    // value does not end it.
    EXPECT_TRUE(Mentions("Found lang: FRA"));
    EXPECT_FALSE(Mentions("Found lang: DEU"));
    FreeLibrary(delivered);
}

struct VersionCase {
    const char* what;
    modules::FileVersion language;
    const char* expected;
    friend void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.what; }
};

class QVLocalVersions : public QVLocalTest, public ::testing::WithParamInterface<VersionCase> {};

// The language library must match major, minor and build; otherwise the fallback name is tried.
TEST_P(QVLocalVersions, OnlyTheRevisionMayDiffer)
{
    Library("Orv32svcDEU.dll", GetParam().language);
    Library("Orv32svcloc.dll", kVersion);
    SetLang(HKEY_LOCAL_MACHINE, kClientKey, REG_SZ, u"DEU");
    HMODULE delivered = nullptr;
    // The result is TRUE for the fallback library too, so only the file name tells which of the
    // two was taken.
    EXPECT_TRUE(CQVLocal::SetLocalResources(m_exe, &delivered, u"Client"));
    EXPECT_EQ(Chosen(delivered), GetParam().expected);
    FreeLibrary(delivered);
}

INSTANTIATE_TEST_SUITE_P(Versions, QVLocalVersions,
                         ::testing::Values(VersionCase{"revision_differs", {2, 7, 4, 9}, "Orv32svcDEU.dll"},
                                           VersionCase{"build_differs", {2, 7, 5, 1}, "Orv32svcloc.dll"},
                                           VersionCase{"minor_differs", {2, 8, 4, 1}, "Orv32svcloc.dll"},
                                           VersionCase{"major_differs", {3, 7, 4, 1}, "Orv32svcloc.dll"}),
                         testsupport::CaseName());

TEST_F(QVLocalTest, WithoutLibrariesTheExecutableKeepsItsOwnResources)
{
    HMODULE delivered = nullptr;
    EXPECT_FALSE(CQVLocal::SetLocalResources(m_exe, &delivered, nullptr));
    // FALSE still comes with a usable handle, the executable's own. It is not freed here because
    // m_loaded already holds that reference.
    EXPECT_EQ(delivered, m_exe);
    // The first number is major 2, the second is minor 7 in the upper half and build 4 in the
    // lower; the revision is left out.
    EXPECT_EQ(TagOf("Current module version is: 0x00000002, 0x00070004."), "_INF_");
    // No Lang was found, so the first name is empty; the search still goes on to the fallback.
    EXPECT_TRUE(Mentions("Try loading resource module ''..."));
    EXPECT_TRUE(Mentions("Try loading resource module '" + m_dir + "/Orv32svcloc.dll'..."));
    // 0x7e is 126, ERROR_MOD_NOT_FOUND.
    EXPECT_EQ(TagOf("[LoadLibrary failed. (last error is 0x0000007e)."), "_ERR_");
    EXPECT_EQ(TagOf("Loading default resources."), "_INF_");
}

TEST_F(QVLocalTest, ALibraryWithoutVersionIsUnloadedAndTheNextTried)
{
    Library("Orv32svcDEU.dll", std::nullopt);
    SetLang(HKEY_CURRENT_USER, kProductKey, REG_SZ, u"DEU");
    HMODULE delivered = nullptr;
    EXPECT_FALSE(CQVLocal::SetLocalResources(m_exe, &delivered, u"Client"));
    EXPECT_EQ(delivered, m_exe);
    // The rejected library must not stay loaded, as its handle is never handed to the caller.
    EXPECT_EQ(modules::FindLoadedModule(W(m_dir + "/Orv32svcDEU.dll").c_str()), nullptr);
    // Missing version information counts as 0, 0, which cannot match 2.7.4.
    EXPECT_TRUE(Mentions("Module version of '" + m_dir + "/Orv32svcDEU.dll' is: 0x00000000, 0x00000000."));
}

TEST_F(QVLocalTest, NoSearchWithoutArgumentsOrVersion)
{
    HMODULE delivered = reinterpret_cast<HMODULE>(1);
    EXPECT_FALSE(CQVLocal::SetLocalResources(nullptr, &delivered, u"Client"));
    // With a null module the output is not touched, so the made-up handle survives.
    EXPECT_EQ(delivered, reinterpret_cast<HMODULE>(1));
    EXPECT_FALSE(CQVLocal::SetLocalResources(m_exe, nullptr, u"Client"));

    const HMODULE unversioned = Module("Other.exe", std::nullopt);
    EXPECT_FALSE(CQVLocal::SetLocalResources(unversioned, &delivered, u"Client"));
    // Here the output is written, but with null: a module without a version is not delivered even
    // as its own fallback.
    EXPECT_EQ(delivered, nullptr);
    EXPECT_FALSE(Mentions("Try loading"));
}

// Without a subkey the executable's base name names the first key; a name without an extension is a
// base name as a whole.
TEST_F(QVLocalTest, TheBaseNameStandsInForAMissingSubKey)
{
    const HMODULE bare = Module("Orvtool", kVersion);
    Library("OrvtoolDEU.dll", kVersion);
    SetLang(HKEY_CURRENT_USER, u"SOFTWARE\\Orvalis\\Orvtool", REG_SZ, u"DEU");
    HMODULE delivered = nullptr;
    // An empty subkey counts as missing, just like null, so "Orvtool" names both the registry key
    // and the library.
    EXPECT_TRUE(CQVLocal::SetLocalResources(bare, &delivered, u""));
    EXPECT_EQ(Chosen(delivered), "OrvtoolDEU.dll");
    FreeLibrary(delivered);
}

TEST_F(QVLocalTest, LongModulePathsAreReadWhole)
{
    // Grows by 41 characters a step, from 1 to 616. That is well beyond MAX_PATH, 260, so a path
    // read into a buffer of that size would come back cut.
    std::string deep = "d";
    while (deep.size() < 600) deep += "/" + std::string(40, 'x');
    fs::create_directories(m_dir + "/" + deep);
    const HMODULE module = Module(deep + "/Long.exe", kVersion);
    Orvalis::System::Types::CBuffer<WCHAR> path;
    ASSERT_TRUE(CQVLocal::GetModulePath(module, path));
    EXPECT_EQ(N(path.GetData()), m_dir + "/" + deep + "/Long.exe");
    // Major in the upper 32 bits, then minor and build with 16 bits each: 0x0000000200070004.
    // Without the revision, two versions that differ only there compare equal.
    EXPECT_EQ(CQVLocal::GetModuleVersion(module), (2ULL << 32) | (7U << 16) | 4U);
}

}  // namespace
