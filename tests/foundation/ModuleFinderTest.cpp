/*
 * Runs CModuleFinder against registry values and candidate files that each test sets up, then
 * checks the module, the reported path and the trace messages. The fixture creates files,
 * registers built-in modules for the loadable ones and writes the SharedDlls and App Paths
 * entries. Find runs the whole search and leaves its result in the fixture, while some tests call
 * a single stage directly. TearDown undoes the registrations, the loaded module and the registry
 * keys, so that no test sees what another left.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/system/ModuleFinder.h"
#include "platform/Error.h"
#include "platform/Module.h"
#include "platform/Registry.h"
#include "platform/Resources.h"
#include "platform/Text.h"
#include "tests/foundation/TraceMessages.h"

using platform::N;
using platform::W;
namespace fs = std::filesystem;
namespace modules = platform::modules;

namespace {

const char16_t kSharedDlls[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDlls";
// The key is named after the library, so SetAppPath only affects searches for QVPrintTicket.dll.
const char16_t kAppPath[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\QVPrintTicket.dll";

// Gives the built-in modules an export to list; the tests check only that loading works and never
// call it.
int Answer() { return 1; }

// Candidate libraries are files in the state directory. A "library" is an empty file that a built-in
// module answers to, so loading it succeeds; a "broken" one is a text file no loader accepts.
class ModuleFinderTest : public testsupport::TraceMessageTest {
protected:
    void TearDown() override
    {
        for (const auto& name : m_fakes) modules::UnregisterFakeModule(name);
        if (m_module != nullptr) FreeLibrary(m_module);
        // Both keys used here lie below this one, so a single deletion clears them.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft");
        TraceMessageTest::TearDown();
    }

    std::string Dir(const std::string& name)
    {
        const std::string dir = m_state.Path() + "/" + name;
        fs::create_directories(dir);
        return dir;
    }
    // A loadable file at `path`.
    std::u16string Library(const std::string& path)
    {
        // Creates the empty file. When the path is already a directory the open fails and changes
        // nothing, but the module is still registered for that path.
        std::ofstream(path).flush();
        // The number of modules so far makes the name unique within a test: fake-0.dll, then
        // fake-1.dll.
        const std::u16string name = W("fake-" + std::to_string(m_fakes.size()) + ".dll");
        modules::RegisterFakeModule(name, {{"Answer", modules::Proc(&Answer)}}, W(path));
        m_fakes.push_back(name);
        return W(path);
    }
    // Registers no module, so a load gets only the text file and fails.
    std::u16string Broken(const std::string& path)
    {
        std::ofstream(path) << "not a library";
        return W(path);
    }

    // Creates the key or opens the one already there, so repeated calls add values side by side. A
    // failed ASSERT_EQ leaves only this helper, and the calling test goes on.
    static void SetValue(const char16_t* key, const char16_t* name, DWORD type, const void* data, DWORD size)
    {
        HKEY handle = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExW(handle, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
        RegCloseKey(handle);
    }
    static void SetAppPath(DWORD type, const std::u16string& path)
    {
        // A null name writes the key's default value. The size is in bytes and includes the
        // terminator: two characters give (2 + 1) * 2 = 6.
        SetValue(kAppPath, nullptr, type, path.c_str(), static_cast<DWORD>((path.size() + 1) * 2));
    }
    // SharedDlls values count references; the finder reads only their names.
    static void Share(const std::u16string& path)
    {
        const DWORD references = 1;
        SetValue(kSharedDlls, path.c_str(), REG_DWORD, &references, sizeof(references));
    }

    // Runs the whole search with the test program as the reference module.
    void Find(const char16_t* name, HMODULE reference = nullptr)
    {
        // The result goes into the fixture's members so that TearDown frees the module. A second
        // search in one test would overwrite a handle not yet freed.
        CModuleFinder finder(name);
        finder.FindModule(m_module, m_path, reference);
    }

    std::vector<std::u16string> m_fakes;
    HMODULE m_module = nullptr;
    // Starts with a marker text, so a test can tell a path left alone from one that was cleared.
    CString m_path = u"unchanged";
};

TEST_F(ModuleFinderTest, SharedDllsMatchesTheFileNameInAnyCase)
{
    const std::u16string other = Library(Dir("a") + "/Other.dll");
    const std::u16string path = Library(Dir("b") + "/qvprintticket.DLL");
    Share(other);
    Share(path);
    Find(u"QVPrintTicket.dll");
    ASSERT_NE(m_module, nullptr);
    EXPECT_EQ(m_path, CString(path));
    EXPECT_EQ(TagOf("Found '" + N(path) + "' in SharedDlls"), "_INF_");
    EXPECT_FALSE(Mentions("Found '" + N(other)));
}

// The numbered directories keep the same order whether entries are listed as added or by name, so
// the missing and the broken file come before the good one. The missing file must leave no trace
// message, while the broken one leaves a warning.
TEST_F(ModuleFinderTest, MissingFilesAreSkippedAndALoadFailureMovesOnToTheNextMatch)
{
    const std::u16string missing = W(Dir("1-missing") + "/QVPrintTicket.dll");
    const std::u16string broken = Broken(Dir("2-broken") + "/QVPrintTicket.dll");
    const std::u16string good = Library(Dir("3-good") + "/QVPrintTicket.dll");
    Share(missing);
    Share(broken);
    Share(good);
    Find(u"QVPrintTicket.dll");
    ASSERT_NE(m_module, nullptr);
    EXPECT_EQ(m_path, CString(good));
    EXPECT_FALSE(Mentions(N(missing)));
    EXPECT_EQ(TagOf("Failed to load '" + N(broken) + "' with error 0x000000C1 (keeping searching)"), "_WRN_");
}

TEST_F(ModuleFinderTest, DirectoriesAreNeverLoaded)
{
    // Were the directory loaded, the built-in module answering to its path would succeed.
    const std::string dir = Dir("dirs/QVPrintTicket.dll");
    // Registers a module for a directory, so only the finder's own check keeps it from being
    // loaded.
    Library(dir);
    const std::string readOnly = Dir("ro/QVPrintTicket.dll");
    Library(readOnly);
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
    Share(W(dir));
    Share(W(readOnly));
    SetAppPath(REG_SZ, W(dir));
    // A non-null start shows that the failed search itself sets the module to null.
    HMODULE module = reinterpret_cast<HMODULE>(1);
    CString path = u"unchanged";
    CModuleFinder finder(u"QVPrintTicket.dll");
    EXPECT_FALSE(finder.FindInSharedDlls(module, path));
    EXPECT_EQ(module, nullptr);
    EXPECT_FALSE(finder.FindInAppPath(module, path));
    EXPECT_EQ(path, CString(u"unchanged"));
    fs::permissions(readOnly, fs::perms::owner_all);
    EXPECT_EQ(TagOf("Didn't find 'QVPrintTicket.dll' in SharedDlls"), "_INF_");
}

// The file is loadable in both halves and only the type of the registry value changes, so the type
// alone explains the first refusal.
TEST_F(ModuleFinderTest, AppPathsTakesAStringDefaultValueButNoExpandString)
{
    const std::u16string path = Library(Dir("app") + "/QVPrintTicket.dll");
    SetAppPath(REG_EXPAND_SZ, path);
    HMODULE module = nullptr;
    CString found;
    CModuleFinder finder(u"QVPrintTicket.dll");
    EXPECT_FALSE(finder.FindInAppPath(module, found));
    EXPECT_EQ(TagOf("Didn't find 'QVPrintTicket.dll' in AppPath"), "_INF_");

    SetAppPath(REG_SZ, path);
    ASSERT_TRUE(finder.FindInAppPath(module, found));
    EXPECT_NE(module, nullptr);
    EXPECT_EQ(found, CString(path));
    EXPECT_EQ(TagOf("Found '" + N(path) + "' in AppPath"), "_INF_");
    // The handle is local and unknown to TearDown, so it is freed here.
    FreeLibrary(module);
}

TEST_F(ModuleFinderTest, ACopyBesideTheReferenceModuleIsFound)
{
    const std::string dir = Dir("program");
    // The program needs a registered module too, so that LoadLibraryW can give a handle whose
    // location leads to the directory. Neither registry key is set, so the hit cannot come from
    // them.
    const std::u16string program = Library(dir + "/Orv32svc");
    const std::u16string beside = Library(dir + "/QVPrintTicket.dll");
    HMODULE reference = LoadLibraryW(program.c_str());
    ASSERT_NE(reference, nullptr);
    Find(u"QVPrintTicket.dll", reference);
    ASSERT_NE(m_module, nullptr);
    EXPECT_EQ(m_path, CString(beside));
    EXPECT_EQ(TagOf("Found " + N(beside)), "_INF_");
    FreeLibrary(reference);
}

TEST_F(ModuleFinderTest, LocalSearchNeedsAReferenceModule)
{
    HMODULE module = reinterpret_cast<HMODULE>(1);
    CString path;
    CModuleFinder finder(u"QVPrintTicket.dll");
    // Clears the thread's code first, so the ERROR_INVALID_PARAMETER checked below must come from
    // this call.
    SetLastError(0);
    EXPECT_FALSE(finder.FindInLocalPath(module, path, nullptr));
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ModuleFinderTest, DefaultSearchReportsThePlainName)
{
    // Registered without a path, so it answers to the bare name and no copy lies beside the test
    // program. The local search therefore reports a miss before the default one succeeds, and the
    // path handed back is just the name.
    modules::RegisterFakeModule(u"QVPrintTicket.dll", {{"Answer", modules::Proc(&Answer)}});
    m_fakes.push_back(u"QVPrintTicket.dll");
    Find(u"QVPrintTicket.dll", GetModuleHandleW(nullptr));
    ASSERT_NE(m_module, nullptr);
    EXPECT_EQ(m_path, CString(u"QVPrintTicket.dll"));
    EXPECT_EQ(TagOf("Searching for module QVPrintTicket.dll"), "_INF_");
    EXPECT_EQ(TagOf("Fallback to default module search path"), "_INF_");
    EXPECT_EQ(TagOf("Successfully loaded: QVPrintTicket.dll"), "_INF_");
    EXPECT_EQ(TagOf("Didn't find 'QVPrintTicket.dll' in local path"), "_INF_");
}

TEST_F(ModuleFinderTest, NothingAnywhereLeavesANullModuleAndAWarning)
{
    Find(u"QVNowhere.dll", GetModuleHandleW(nullptr));
    EXPECT_EQ(m_module, nullptr);
    EXPECT_EQ(m_path, CString(u"unchanged"));
    // 0x7E is 126, ERROR_MOD_NOT_FOUND, the code of the failed load.
    EXPECT_EQ(TagOf("Failed to load 'QVNowhere.dll' with error 0x0000007E"), "_WRN_");
}

// A null name ends the search before its first trace message, so nothing is looked up under an
// empty name.
TEST_F(ModuleFinderTest, AnEmptyNameFindsNothing)
{
    Find(nullptr);
    EXPECT_EQ(m_module, nullptr);
    EXPECT_FALSE(Mentions("Searching for module"));
}

}  // namespace
