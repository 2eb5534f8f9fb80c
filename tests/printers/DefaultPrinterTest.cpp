// The default printer watcher against the current user's "Device" value in a fresh state directory:
// how the name is read from the value, and which writes are reported with the old and new name.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "printers/observation/DefaultPrinter.h"
#include "tests/printers/WatcherTestSupport.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

using namespace watchertest;

namespace {

using Reports = std::vector<std::string>;

// Joins the old and the new name into one line, so a test that compares the log checks both names
// and the order of the reports at once.
class DefaultRecorder : public CDefaultPrinterListener {
public:
    void DefaultPrinterChanged(const CString& oldName, const CString& newName) override
    {
        log.Add(Narrow(oldName) + "->" + Narrow(newName));
    }
    ReportLog log;
};

void SetDevice(const std::u16string& text) { Changes().SetString(kWindows, u"Device", text).Commit(); }

// One stored form of the value with the expected result. Where nothing is found, the expected name
// is the text the caller's string held before the call.
struct NameCase {
    const char* what;
    std::function<void()> store;
    bool found;
    const char16_t* name;
    friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.what; }
};

class DefaultPrinterName : public testsupport::StateDirTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(DefaultPrinterName, IsTheTextBeforeTheFirstComma)
{
    const NameCase& c = GetParam();
    c.store();
    // The starting text tells an output that was set to empty from one that was left alone. A
    // value that exists but gives no name returns TRUE with an empty name; a missing value or key
    // returns FALSE and keeps this text.
    CString name(u"untouched");
    EXPECT_EQ(CDefaultPrinter::GetDefaultPrinterName(name), c.found ? TRUE : FALSE);
    EXPECT_EQ(name.Str(), std::u16string(c.name));
}

INSTANTIATE_TEST_SUITE_P(
    DefaultPrinter, DefaultPrinterName,
    ::testing::Values(
        NameCase{"printer driver and port", [] { SetDevice(u"Office Laser,winspool,Ne01:"); }, true, u"Office Laser"},
        NameCase{"no comma", [] { SetDevice(u"\\\\srv\\Shared"); }, true, u"\\\\srv\\Shared"},
        NameCase{"empty text", [] { SetDevice(u""); }, true, u""},
        NameCase{"leading comma", [] { SetDevice(u",winspool,Ne01:"); }, true, u""},
        NameCase{"a value without text",
                 [] { Changes().SetBinary(kWindows, u"Device", Bytes({1, 2})).Commit(); }, true, u""},
        NameCase{"no value", [] { Changes().CreateKey(kWindows).Commit(); }, false, u"untouched"},
        NameCase{"no key", [] {}, false, u"untouched"}),
    testsupport::CaseName());

class DefaultPrinterTest : public testsupport::StateDirTest {
protected:
    void TearDown() override { m_watcher.reset(); }

    // The watcher holds a pointer to the listener while it observes, so the listener is declared
    // first and outlives it; TearDown destroys the watcher earlier still.
    DefaultRecorder m_listener;
    std::unique_ptr<CDefaultPrinter> m_watcher = std::make_unique<CDefaultPrinter>();
};

TEST_F(DefaultPrinterTest, ReportsANewNameWithTheOneBefore)
{
    SetDevice(u"A,winspool,Ne00:");
    ASSERT_TRUE(m_watcher->StartObserve(&m_listener));
    SetDevice(u"B,winspool,Ne01:");
    // Waiting here makes sure the change to B was noticed before the next writes; otherwise the
    // watcher might see only a later value.
    EXPECT_EQ(m_listener.log.Await(1), Reports{"A->B"});
    // The same text again, and another port for the same printer: the name stayed.
    SetDevice(u"B,winspool,Ne01:");
    SetDevice(u"B,winspool,Ne02:");
    Changes().SetString(kWindows, u"Other", u"x").Commit();
    // The change to C closes the silent writes: had one of them been reported, its line would
    // stand before "B->C". No waiting time is needed to show that nothing came.
    SetDevice(u"C");
    EXPECT_EQ(m_listener.log.Await(2), (Reports{"A->B", "B->C"}));
}

TEST_F(DefaultPrinterTest, NamesDifferingInCaseAreDifferentPrinters)
{
    // The two names differ only in the case of the first letter, so a comparison that ignores case
    // would report nothing.
    SetDevice(u"office,winspool,Ne00:");
    ASSERT_TRUE(m_watcher->StartObserve(&m_listener));
    SetDevice(u"Office,winspool,Ne00:");
    EXPECT_EQ(m_listener.log.Await(1), Reports{"office->Office"});
}

TEST_F(DefaultPrinterTest, AMissingKeyIsCreatedAndTheFirstPrinterReported)
{
    // No key exists yet, and the start must still succeed. The known name is then empty, which is
    // why the report has nothing before the arrow.
    ASSERT_TRUE(m_watcher->StartObserve(&m_listener));
    SetDevice(u"First,winspool,Ne00:");
    EXPECT_EQ(m_listener.log.Await(1), Reports{"->First"});
}

TEST_F(DefaultPrinterTest, AStopEndsTheThreadAndAStartFollowsTheValueAgain)
{
    SetDevice(u"A");
    ASSERT_TRUE(m_watcher->StartObserve(&m_listener));
    m_watcher->StopObserve();
    EXPECT_FALSE(m_watcher->IsRunning());
    SetDevice(u"B");
    ASSERT_TRUE(m_watcher->StartObserve(&m_listener));
    EXPECT_TRUE(m_watcher->IsRunning());
    SetDevice(u"C");
    // B was taken as the known printer at the start; the change while stopped is never reported.
    EXPECT_EQ(m_listener.log.Await(1), Reports{"B->C"});
}

TEST_F(DefaultPrinterTest, AStartWithoutAListenerFails)
{
    EXPECT_FALSE(m_watcher->StartObserve(nullptr));
    EXPECT_FALSE(m_watcher->IsRunning());
}

TEST_F(DefaultPrinterTest, AKeyThatCannotBeMadeFailsTheStart)
{
    // The refusal covers the notify right on this one key, and the start has to return FALSE
    // without leaving a running watcher.
    platform::registry::DenyAccess(HKEY_CURRENT_USER, kWindows, KEY_NOTIFY);
    EXPECT_FALSE(m_watcher->StartObserve(&m_listener));
    EXPECT_FALSE(m_watcher->IsRunning());
    // The hook is set outside the fixture, so it is removed here. The checks above don't end the
    // test when they fail, so this line is reached either way.
    platform::registry::ClearTestHooks();
}

}  // namespace
