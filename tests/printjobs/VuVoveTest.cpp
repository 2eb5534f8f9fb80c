// The preview component's loader: finding and binding the component, the entry points it must have,
// and what its version allows.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/printjobs/FakeVuVove.h"
#include "tests/printjobs/ProtoTestSupport.h"
#include "tests/support/CaseName.h"

namespace prototest {
namespace {

// Tests the component loader against a fake module whose version, name and absent entry points
// each test chooses. Load looks the module up by name, binds its entry points and lets version and
// name decide which optional ones are used; the Has queries and IsExtendedInterface show the
// outcome. The fake must be constructed before Load, or nothing is found. It notes the calls it
// receives in VuVoveCalls, and the window collects message boxes, so a test can check both what
// reached the component and what the user was shown.
class VuVove : public testsupport::StateDirTest {
protected:
    RecordingWindow m_window;
    CVuVove m_loader;
};

struct VersionCase {
    const char* what;
    UINT version;
    bool asynchronous;  // the asynchronous write and the activity test are used
    bool extended;
    friend void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.what; }
};

class VuVoveVersion : public VuVove, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VuVoveVersion, DecidesWhatIsUsed)
{
    FakeVuVoveModule module(GetParam().version);
    ASSERT_TRUE(m_loader.Load(u"vuvove.dll"));
    EXPECT_NE(m_loader.GetModule(), nullptr);
    EXPECT_EQ(m_loader.GetDLLVersion(), GetParam().version);
    // The loader answers with a BOOL; comparing it with FALSE gives a real bool to set against the
    // row.
    EXPECT_EQ(m_loader.HasWriteDataAsync() != FALSE, GetParam().asynchronous);
    EXPECT_EQ(m_loader.HasIsJobActive() != FALSE, GetParam().asynchronous);
    // Expected in every row: unlike the two above, this entry point does not depend on the
    // version.
    EXPECT_TRUE(m_loader.HasJobGetLastError());
    EXPECT_EQ(m_loader.IsExtendedInterface() != FALSE, GetParam().extended);
    EXPECT_TRUE(m_window.Boxes().empty());
}

// The asynchronous calls start at version 2 and the extended interface at 4, so version 3 has the
// first without the second. Version 0 loads like the others, so a version of 0 alone does not mean
// that nothing is loaded.
INSTANTIATE_TEST_SUITE_P(Proto, VuVoveVersion,
                         ::testing::Values(VersionCase{"version 0", 0, false, false},
                                           VersionCase{"version 1", 1, false, false},
                                           VersionCase{"version 2", 2, true, false},
                                           VersionCase{"version 3", 3, true, false},
                                           VersionCase{"version 4", 4, true, true}),
                         testsupport::CaseName());

// The version rules belong to the preview component "vuvove.dll" (in any case); another module of the
// same interface keeps the entry points it offers and is not extended, whatever its version says.
struct ModuleCase {
    const char* what;
    std::u16string moduleName;
    UINT version;
    bool asynchronous;
    bool extended;
    friend void PrintTo(const ModuleCase& c, std::ostream* os) { *os << c.what; }
};

class VuVoveModules : public VuVove, public ::testing::WithParamInterface<ModuleCase> {};

TEST_P(VuVoveModules, VersionRulesAreTheComponentsOnly)
{
    const ModuleCase& c = GetParam();
    // The fake offers every entry point, so a false result in a row comes from the version rule
    // and not from a missing function.
    FakeVuVoveModule module(c.version, {}, c.moduleName);
    ASSERT_TRUE(m_loader.Load(c.moduleName.c_str()));
    EXPECT_EQ(m_loader.GetDLLVersion(), c.version);
    EXPECT_EQ(m_loader.HasWriteDataAsync() != FALSE, c.asynchronous);
    EXPECT_EQ(m_loader.HasIsJobActive() != FALSE, c.asynchronous);
    EXPECT_EQ(m_loader.IsExtendedInterface() != FALSE, c.extended);
}

// At version 1 "VUVove.DLL" loses the asynchronous calls while "VUVoveXPS.dll" keeps them.
// "myvuvove.dll" guards against comparing only the end of the name: it would then count as the
// component and be extended at version 4.
INSTANTIATE_TEST_SUITE_P(Proto, VuVoveModules,
                         ::testing::Values(ModuleCase{"component below 2", u"vuvove.dll", 1, false, false},
                                           ModuleCase{"component in capitals below 2", u"VUVove.DLL", 1, false, false},
                                           ModuleCase{"component in capitals above 3", u"VUVove.DLL", 4, true, true},
                                           ModuleCase{"other module below 2", u"VUVoveXPS.dll", 1, true, false},
                                           ModuleCase{"other module above 3", u"VUVoveXPS.dll", 4, true, false},
                                           ModuleCase{"name that only ends alike", u"myvuvove.dll", 4, true, false}),
                         testsupport::CaseName());

struct MissingCase {
    const char* what;
    std::string entryPoint;
    bool loads;
    friend void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.what; }
};

class VuVoveEntryPoints : public VuVove, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(VuVoveEntryPoints, RequiredOnesMustBeThere)
{
    // Version 3 allows the asynchronous calls, so the named entry point is the only thing wrong
    // with this module.
    FakeVuVoveModule module(3, {GetParam().entryPoint});
    EXPECT_EQ(m_loader.Load(u"vuvove.dll") != FALSE, GetParam().loads);
    if (GetParam().loads) {
        EXPECT_NE(m_loader.GetModule(), nullptr);
        EXPECT_TRUE(m_window.Boxes().empty());
        return;
    }
    EXPECT_EQ(m_loader.GetModule(), nullptr);
    // A failed load must also reset what was already read, or the version would seem to belong to
    // a loaded component.
    EXPECT_EQ(m_loader.GetDLLVersion(), 0u);
    EXPECT_EQ(platform::modules::FindLoadedModule(u"vuvove.dll"), nullptr) << "the module is freed again";
    // An assertion, because the lines below index the first box.
    ASSERT_EQ(m_window.Boxes().size(), 1u) << "the user is told";
    EXPECT_EQ(m_window.Boxes()[0].text, u"File 'vuvove.dll' has invalid VUVove interface.");
    // MB_SERVICE_NOTIFICATION lets a service show the box on the active desktop, where it has no
    // window of its own.
    EXPECT_EQ(m_window.Boxes()[0].type, MB_OK | MB_ICONERROR | MB_SERVICE_NOTIFICATION);
    EXPECT_TRUE(VuVoveCalls().closedViews.empty()) << "a component that did not load has no views to close";
}

// Six entry points are required, and missing one of them fails the whole load. The last three are
// optional: the load succeeds and no box appears.
INSTANTIATE_TEST_SUITE_P(Proto, VuVoveEntryPoints,
                         ::testing::Values(MissingCase{"open job", "QVEMFOpenJob", false},
                                           MissingCase{"write data", "QVEMFWriteData", false},
                                           MissingCase{"close job", "QVEMFCloseJob", false},
                                           MissingCase{"close view", "QVEMFCloseView", false},
                                           MissingCase{"last error", "QVEMFGetLastError", false},
                                           MissingCase{"version", "QVEMFGetDLLVersion", false},
                                           MissingCase{"job last error", "QVEMFJobGetLastError", true},
                                           MissingCase{"asynchronous write", "QVEMFWriteDataAsync", true},
                                           MissingCase{"job activity", "QVEMFIsJobActive", true}),
                         testsupport::CaseName());

TEST_F(VuVove, OptionalEntryPointsThatAreMissingAreNotUsed)
{
    FakeVuVoveModule module(3, {"QVEMFWriteDataAsync", "QVEMFIsJobActive", "QVEMFJobGetLastError"});
    ASSERT_TRUE(m_loader.Load(u"vuvove.dll"));
    EXPECT_FALSE(m_loader.HasWriteDataAsync());
    // The wrapper can be called even though nothing is bound: it answers false instead of jumping
    // through a null pointer, so a forgotten Has check does no harm here.
    EXPECT_FALSE(m_loader.QVEMFWriteDataAsync(nullptr, nullptr, 0));
    EXPECT_FALSE(m_loader.HasIsJobActive());
    EXPECT_EQ(m_loader.QVEMFJobGetLastError(nullptr), 0) << "0 sends the caller to QVEMFGetLastError";
    // This one is required and therefore bound after any successful load, which makes it a
    // dependable second source.
    EXPECT_EQ(m_loader.QVEMFGetLastError(), QVEMF_NO_ERROR_TO_REPORT);
}

TEST_F(VuVove, UnloadClosesTheViewsAndForgetsEverything)
{
    FakeVuVoveModule module(4);
    ASSERT_TRUE(m_loader.Load(u"vuvove.dll"));
    HANDLE job = m_loader.QVEMFOpenJob(QVEMF_OPEN_MODE, nullptr);
    EXPECT_NE(job, nullptr);
    m_loader.QVEMFCloseJob(job);
    EXPECT_EQ(VuVoveCalls().closedJobs, std::vector<HANDLE>{job});
    m_loader.Unload();
    // Exactly one close call, and its handle is null rather than that of a particular view.
    EXPECT_EQ(VuVoveCalls().closedViews, std::vector<HANDLE>{nullptr});
    EXPECT_EQ(m_loader.GetModule(), nullptr);
    // It was version 4, so this would still be true if Unload kept the old version or name.
    EXPECT_FALSE(m_loader.IsExtendedInterface());
    EXPECT_EQ(m_loader.QVEMFOpenJob(QVEMF_OPEN_MODE, nullptr), nullptr) << "nothing is called once unloaded";
    // Still the one job from before: the call after Unload did not reach the component.
    EXPECT_EQ(VuVoveCalls().openJobs, 1);
}

TEST_F(VuVove, LoadingAgainUnloadsFirst)
{
    FakeVuVoveModule module(3);
    ASSERT_TRUE(m_loader.Load(u"vuvove.dll"));
    ASSERT_TRUE(m_loader.Load(u"vuvove.dll"));
    // The one close comes from the unload inside the second Load. None at all would mean that the
    // first binding was replaced without being released.
    EXPECT_EQ(VuVoveCalls().closedViews.size(), 1u);
}

TEST_F(VuVove, NamesThatFindNothing)
{
    EXPECT_FALSE(m_loader.Load(nullptr));
    EXPECT_FALSE(m_loader.Load(u""));
    // No fake is constructed in this test, so the name leads nowhere. An absent component is a
    // quiet failure; the message box is kept for one that is there but lacks a required entry
    // point.
    EXPECT_FALSE(m_loader.Load(u"vuvove.dll")) << "no component installed";
    EXPECT_EQ(m_loader.GetModule(), nullptr);
    EXPECT_TRUE(m_window.Boxes().empty());
}

TEST(VuVoveJobRecord, LayoutIsTheComponentsOwn)
{
    QVEMFJOBINFO record;
    // A fresh record already carries its own size; the test sets nothing.
    EXPECT_EQ(record.dwSize, 64u);
    const BYTE* base = reinterpret_cast<const BYTE*>(&record);
    // The offsets 16 and 24 fit pointers of eight bytes. The component finds the fields by
    // position, so reordering them or adding one in front would make it read the wrong data.
    EXPECT_EQ(reinterpret_cast<const BYTE*>(&record.pDocumentName) - base, 16);
    EXPECT_EQ(reinterpret_cast<const BYTE*>(&record.pUserName) - base, 24);
}

}  // namespace
}  // namespace prototest
