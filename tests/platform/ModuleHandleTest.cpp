/*
 * Checks that GetModuleHandleW finds a module only while it is loaded, by name in any case or by
 * path, and adds no load of its own.
 */
#include <gtest/gtest.h>

#include "platform/Module.h"
#include "platform/Resources.h"
#include "tests/support/TestStateDir.h"

namespace {

using platform::modules::Proc;

int Answer() { return 42; }

class ModuleHandle : public testsupport::StateDirTest {
protected:
    // The registration outlives the test object, so it is withdrawn here even when an assertion
    // ended the test early.
    ~ModuleHandle() override { platform::modules::UnregisterFakeModule(u"wfapi.dll"); }
};

TEST_F(ModuleHandle, FindsALoadedModuleWithoutCountingALoad)
{
    platform::modules::RegisterFakeModule(u"wfapi.dll", {{"Answer", Proc(&Answer)}}, u"/opt/x/wfapi.dll");
    EXPECT_EQ(GetModuleHandleW(u"wfapi.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    HMODULE const loaded = LoadLibraryW(u"/opt/x/wfapi.dll");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(GetModuleHandleW(u"WFAPI.DLL"), loaded);
    EXPECT_EQ(GetModuleHandleW(u"/opt/x/wfapi.dll"), loaded);
    // Balances the single LoadLibraryW; had either lookup counted, the module would still be
    // found.
    ASSERT_TRUE(FreeLibrary(loaded));
    EXPECT_EQ(GetModuleHandleW(u"wfapi.dll"), nullptr) << "the handle lookup took no load of its own";
    EXPECT_EQ(GetModuleHandleW(nullptr), platform::resources::ExecutableInstance());
}

}  // namespace
