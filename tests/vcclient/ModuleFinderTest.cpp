/*
 * Checks the order in which a library or program file is looked up: the shared library list in the
 * registry, the application path keys, the directory of a given module and, on request, the
 * modules loaded in the process. Each test lays out files below its state directory, registers
 * them through the fixture's helpers and calls Find. Find expects success even when no place has
 * the file, since the finder then hands back the bare name for the system's own search. The log
 * shows which places were tried.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Module.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "tests/support/TestStateDir.h"
#include "tests/vcclient/VcTestSupport.h"
#include "vcclient/ModuleFinder.h"

namespace {

using Orvalis::Glydex::CModuleFinder;
using Orvalis::System::Types::CWideBuffer;
using platform::W;

constexpr const char16_t* kSharedDlls = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDlls";
constexpr const char16_t* kAppPaths = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths";

class ModuleFinder : public testsupport::StateDirTest {
protected:
    // The driver is released before its registration is taken away, so no later test finds a
    // leftover module.
    ~ModuleFinder() override
    {
        if (m_driver != nullptr) FreeLibrary(m_driver);
        platform::modules::UnregisterFakeModule(u"QVClnICA.dll");
    }

    // Creates the file together with its directories and returns its full path. The content does
    // not matter, since only the file's existence is checked.
    std::string MakeFile(const std::string& relative)
    {
        const std::string path = m_state.Path() + "/" + relative;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << "library";
        return path;
    }

    // The path is the name of the value, not its data. The data is a DWORD of 1.
    void Shared(const std::string& path)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSharedDlls, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const DWORD count = 1;
        ASSERT_EQ(RegSetValueExW(key, W(path).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&count), 4),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    // A null value name writes the key's default value. The size is in bytes and includes the
    // terminator, so 12 characters take (12 + 1) * 2 = 26. The type can be changed to try a value
    // the finder must ignore.
    void AppPath(const std::u16string& module, const std::string& path, DWORD type = REG_SZ)
    {
        HKEY key = nullptr;
        const std::u16string keyPath = std::u16string(kAppPaths) + u"\\" + module;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        const std::u16string text = W(path);
        ASSERT_EQ(RegSetValueExW(key, nullptr, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>((text.size() + 1) * 2)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    // The virtual driver as a module whose file lies in a directory of the test's own.
    HMODULE Driver(const std::string& directory)
    {
        const std::string path = MakeFile(directory + "/QVClnICA.dll");
        // The registration has to come before LoadLibraryW, and it ties the module to the full
        // path from which the finder derives the local directory.
        platform::modules::RegisterFakeModule(u"QVClnICA.dll", {}, W(path));
        m_driver = LoadLibraryW(W(path).c_str());
        return m_driver;
    }

    // Runs the whole search and returns the resulting path. The result equals the name passed in
    // when the file was found nowhere, or when it was found among the loaded modules.
    std::u16string Find(const char16_t* name, HMODULE local = nullptr, bool checkProcess = false)
    {
        CModuleFinder finder(name);
        CWideBuffer path;
        EXPECT_TRUE(finder.FindModule(path, local, checkProcess));
        return path.GetString();
    }

    HMODULE m_driver = nullptr;
};

TEST_F(ModuleFinder, SharedDllsNeedASeparatorInFrontAndAnExistingFile)
{
    vctest::Capture log(0xF, false);
    // The name ends in "DuDiza.dll", but an X stands in front of it and not a separator, so it
    // must be skipped without a look at the disk.
    const std::string longer = MakeFile("a/XDuDiza.dll");
    const std::string deleted = m_state.Path() + "/b/DuDiza.dll";
    // Differs from the searched name in case only and must still match.
    const std::string present = MakeFile("c/dudiza.DLL");
    Shared(longer);
    Shared(deleted);
    Shared(present);
    EXPECT_EQ(Find(u"DuDiza.dll"), W(present));
    EXPECT_TRUE(log.Has(u"File '" + W(deleted) + u"' does not exist")) << log.All();
    EXPECT_FALSE(log.Has(u"File '" + W(longer) + u"'")) << "a longer name is no match, so not even tried";
    EXPECT_TRUE(log.Has(u"Found " + W(present) + u" in SharedDlls")) << log.All();
}

// The character in front of the name is a backslash here, which has to count as a separator just
// like the slash.
TEST_F(ModuleFinder, WindowsFormSeparatorsCountToo)
{
    const std::string present = MakeFile("dir\\DuDiza.dll");  // one file name holding a backslash
    Shared(present);
    EXPECT_EQ(Find(u"DuDiza.dll"), W(present));
}

// With the expandable type the value is passed over and the bare name comes back. Writing the same
// path again as REG_SZ replaces the value, and the search then succeeds.
TEST_F(ModuleFinder, AppPathsDefaultValueMustBeAPlainString)
{
    const std::string exe = MakeFile("bin/Orvclnt32.exe");
    AppPath(u"Orvclnt32.exe", exe, REG_EXPAND_SZ);
    EXPECT_EQ(Find(u"Orvclnt32.exe"), u"Orvclnt32.exe") << "an expandable string is not used";
    AppPath(u"Orvclnt32.exe", exe);
    EXPECT_EQ(Find(u"Orvclnt32.exe"), W(exe));
}

// Nothing is registered for these names, so the search reaches the driver's directory. One library
// lies beside the driver; the other does not and falls through to the default search.
TEST_F(ModuleFinder, TheDirectoryOfTheLocalModuleComesNext)
{
    HMODULE const driver = Driver("client");
    ASSERT_NE(driver, nullptr);
    const std::string beside = MakeFile("client/WFAPI64.dll");
    vctest::Capture log(0xF, false);
    EXPECT_EQ(Find(u"WFAPI64.dll", driver), W(beside));
    EXPECT_TRUE(log.Has(u"Found " + W(beside))) << log.All();
    EXPECT_EQ(Find(u"WTSAPI32.dll", driver), u"WTSAPI32.dll");
    EXPECT_TRUE(log.Has("Didn't find WTSAPI32.dll in local path")) << log.All();
    EXPECT_TRUE(log.Has("Fallback to default module search path")) << log.All();
}

// The path exists and is registered, but it names a directory, so a test for mere existence would
// wrongly accept it.
TEST_F(ModuleFinder, ADirectoryIsNoModule)
{
    std::filesystem::create_directories(m_state.Path() + "/d/DuDiza.dll");
    Shared(m_state.Path() + "/d/DuDiza.dll");
    EXPECT_EQ(Find(u"DuDiza.dll"), u"DuDiza.dll");
}

TEST_F(ModuleFinder, TheProcessIsSearchedOnlyWhenAsked)
{
    HMODULE const driver = Driver("here");
    ASSERT_NE(driver, nullptr);
    vctest::Capture log(0xF, false);
    EXPECT_EQ(Find(u"QVClnICA.dll", nullptr, true), u"QVClnICA.dll");
    EXPECT_TRUE(log.Has("Found QVClnICA.dll in process's address space")) << log.All();
    EXPECT_EQ(Find(u"Absent.dll", nullptr, true), u"Absent.dll");
    EXPECT_TRUE(log.Has("Didn't find Absent.dll in process's address space")) << log.All();
    // Marks the end of the log so far, so that the loop looks only at records of the search that
    // did not ask for the process.
    const std::size_t before = log.Records().size();
    Find(u"Absent.dll");
    for (std::size_t i = before; i < log.Records().size(); ++i) {
        EXPECT_EQ(log.Records()[i].find(u"address space"), std::u16string::npos);
    }
}

// Calls the finder directly, because Find expects success and an empty name must fail.
TEST_F(ModuleFinder, EmptyNameFindsNothingAndNullLocalModuleIsAnError)
{
    CModuleFinder empty(u"");
    CWideBuffer path;
    EXPECT_FALSE(empty.FindModule(path, nullptr, false));
    CModuleFinder finder(u"x.dll");
    EXPECT_FALSE(finder.FindInLocalPath(path, nullptr));
    EXPECT_EQ(finder.GetError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(finder.FileExists(nullptr));
    EXPECT_FALSE(finder.FileExists(u""));
}

}  // namespace
