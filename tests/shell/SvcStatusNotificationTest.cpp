// The service status notification unit: the record's layout and its checks, the service side that
// publishes the status and carries out only the commands it knows, posting a command, and the user
// side's proxy window with its icon, tip and menu.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Error.h"
#include "platform/FileMapping.h"
#include "platform/ShellNotify.h"
#include "platform/Sync.h"
#include "shell/svc_status_notification.h"
#include "tests/classlib/LoopSupport.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

namespace {

using namespace cln_svc_ipc;

// Polls another thread's progress; the bound only keeps a broken test from hanging.
bool WaitFor(const std::function<bool()>& done)
{
    // 3000 rounds of 10 milliseconds give the other thread about 30 seconds. A condition that is
    // met ends the wait at once, so the bound costs time only when the test fails.
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One more look, as the condition may have come true during the last sleep.
    return done();
}

// The record as the service side left it, read straight from the section; false while there is none.
bool ReadSection(ServiceStatus& status)
{
    HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, kSectionName);
    if (section == nullptr) return false;
    const auto* view = static_cast<const BYTE*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0));
    // The size of the view goes along so that the reader can refuse one that is too small for a
    // record. A refused record leaves status as it was.
    const bool read = view != nullptr && ReadStatusRecord(view, platform::sections::ViewSize(view), status);
    if (view != nullptr) UnmapViewOfFile(view);
    CloseHandle(section);
    return read;
}

// Writes a command byte into the section past the unit, as any process of the user could.
void PokeCommand(BYTE command)
{
    HANDLE section = OpenFileMappingW(FILE_MAP_WRITE, FALSE, kSectionName);
    // A failed assertion returns from this helper alone, so the calling test goes on and then
    // fails in its own wait.
    ASSERT_NE(section, nullptr);
    auto* view = static_cast<BYTE*>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    view[kCommandOffset] = command;
    UnmapViewOfFile(view);
    CloseHandle(section);
}

// Pins the layout with plain numbers and not with the unit's constants, so moving a field by
// accident fails here even if writer and reader move together.
TEST(SvcStatusRecord, FieldsLieWhereTheReaderLooks)
{
    // The filling is not zero, so the bytes expected to be 0 must really have been written.
    std::vector<BYTE> bytes(kRecordSize, 0xEE);
    ServiceStatus status;
    // Each byte has its own value, which shows the order: the lowest, 0x08, lies first at offset 8
    // and the highest, 0x01, at 15.
    status.timeStamp = 0x0102030405060708ULL;
    status.status = 0x0203;
    status.text = u"Ready";
    status.command = kCommandLoginChanged;
    ASSERT_TRUE(WriteStatusRecord(bytes.data(), bytes.size(), status));
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[8], 0x08);
    EXPECT_EQ(bytes[15], 0x01);
    EXPECT_EQ(bytes[16], 0x03);
    EXPECT_EQ(bytes[17], 0x02);
    EXPECT_EQ(bytes[18], '0');
    EXPECT_EQ(bytes[20], '.');
    EXPECT_EQ(bytes[32], 0) << "the version text ends after \"0.0.0.0\"";
    EXPECT_EQ(bytes[58], 'R');
    EXPECT_EQ(bytes[59], 0);
    EXPECT_EQ(bytes[4154], kCommandLoginChanged);
    EXPECT_EQ(bytes[4383], 0);

    ServiceStatus read;
    // The same bytes must also read back to the same values, so that both directions agree on the
    // layout.
    ASSERT_TRUE(ReadStatusRecord(bytes.data(), bytes.size(), read));
    EXPECT_EQ(read.timeStamp, status.timeStamp);
    EXPECT_EQ(read.status, status.status);
    EXPECT_EQ(read.text, status.text);
    EXPECT_EQ(read.command, status.command);
}

// The size is what the reader is told, while the buffer behind it has full length in each case.
// The refusal thus has to come from the size check.
struct BadRecordCase {
    const char* what;
    SIZE_T size;
    bool terminated;
    friend void PrintTo(const BadRecordCase& c, std::ostream* os) { *os << c.what; }
};

class BadRecords : public ::testing::TestWithParam<BadRecordCase> {};

TEST_P(BadRecords, AreRefusedAndChangeNothing)
{
    std::vector<BYTE> bytes(kRecordSize, 0);
    ServiceStatus written;
    written.timeStamp = 5;
    written.text = u"x";
    WriteStatusRecord(bytes.data(), bytes.size(), written);
    // Overwrites the whole text field, leaving no zero character in it. A reader that searched for
    // the end without a limit would run on into the fields behind.
    if (!GetParam().terminated)
        for (SIZE_T i = kTextOffset; i < kTextOffset + 2 * kTextChars; ++i) bytes[i] = 'A';
    ServiceStatus read;
    read.text = u"before";
    EXPECT_FALSE(ReadStatusRecord(bytes.data(), GetParam().size, read));
    // The target had a text before the call; keeping it shows that nothing is stored until the
    // record has passed the checks.
    EXPECT_EQ(read.text, u"before");
}

INSTANTIATE_TEST_SUITE_P(SvcStatusRecord, BadRecords,
                         ::testing::Values(BadRecordCase{"empty view", 0, true},
                                           BadRecordCase{"one byte short", kRecordSize - 1, true},
                                           BadRecordCase{"text without terminator", kRecordSize, false}),
                         testsupport::CaseName());

TEST(SvcStatusRecord, ALongTextIsCutSoItsTerminatorFits)
{
    std::vector<BYTE> bytes(kRecordSize, 0);
    ServiceStatus status;
    status.text = std::u16string(5000, u'z');
    // A text that is too long is no error: 5000 characters are cut to kTextChars - 1, leaving room
    // for the terminator. A buffer that is too short is one, as the last line of the test shows.
    ASSERT_TRUE(WriteStatusRecord(bytes.data(), bytes.size(), status));
    EXPECT_EQ(bytes[kCommandOffset], 0) << "the text stays inside its field";
    ServiceStatus read;
    ASSERT_TRUE(ReadStatusRecord(bytes.data(), bytes.size(), read));
    EXPECT_EQ(read.text.size(), kTextChars - 1);
    EXPECT_FALSE(WriteStatusRecord(bytes.data(), kRecordSize - 1, status));
}

// Icons, message queue and the provider belong to the process and not to a test, so they are
// cleared before and after each one.
class SvcStatusTest : public testsupport::StateDirTest {
protected:
    SvcStatusTest()
    {
        platform::notifyicons::Reset();
        looptest::ClearQueue();
    }
    ~SvcStatusTest() override
    {
        // Stopping comes first: the provider's callback uses m_lock and m_commands, which are
        // destroyed right after this body. Next goes the proxy window, then whatever it left in
        // the queue.
        StopServiceStatusProviderOrNotifier();
        if (HWND window = GetProxyWindow()) DestroyWindow(window);
        looptest::ClearQueue();
        platform::notifyicons::Reset();
    }

    void StartProvider(WORD status, std::u16string text)
    {
        // Status and text are captured by value because the provider goes on calling these after
        // StartProvider has returned.
        StartServiceStatusProvider([status] { return status; }, [text] { return text; },
                                   [this](BYTE command) {
                                       std::lock_guard<std::mutex> hold(m_lock);
                                       m_commands.push_back(command);
                                   });
    }
    // Returns a copy made under the lock, so a test can compare it while the provider may be
    // adding commands.
    std::vector<BYTE> Commands()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_commands;
    }

    // Each status has its own icon number, 210 plus its index, so the number found on the icon
    // tells which one was chosen.
    NotificationIcons Icons() const
    {
        NotificationIcons icons;
        icons.classIcon = 200;
        for (UINT i = 0; i < 5; ++i) icons.icons[i] = 210 + i;
        return icons;
    }
    std::optional<platform::notifyicons::IconState> Icon() const
    {
        HWND window = GetProxyWindow();
        return window == nullptr ? std::nullopt : platform::notifyicons::Find(window, kIconId);
    }

    std::mutex m_lock;
    std::vector<BYTE> m_commands;
};

TEST_F(SvcStatusTest, TheServicePublishesItsStatusAndCarriesOutOnlyKnownCommands)
{
    StartProvider(2, u"Printing");
    ServiceStatus status;
    // A time stamp other than 0 shows that the provider has published at least once and the
    // section isn't merely there.
    ASSERT_TRUE(WaitFor([&] { return ReadSection(status) && status.timeStamp != 0; }));
    EXPECT_EQ(status.status, 2);
    EXPECT_EQ(status.text, u"Printing");

    PostServiceControlCommand(kCommandLoginChanged);
    ASSERT_TRUE(WaitFor([&] { return !Commands().empty(); }));
    EXPECT_EQ(Commands(), std::vector<BYTE>{kCommandLoginChanged});

    // A byte that is no command of ours, written past the unit, is cleared and never carried out.
    PokeCommand(77);
    ASSERT_TRUE(WaitFor([&] { return ReadSection(status) && status.command == 0; }));
    const ULONGLONG cleared = status.timeStamp;
    // Waits for a publication after the one that cleared the byte, which gives a wrongly accepted
    // command time to show up in the list before it is compared.
    ASSERT_TRUE(WaitFor([&] { return ReadSection(status) && status.timeStamp > cleared; }));
    EXPECT_EQ(Commands(), std::vector<BYTE>{kCommandLoginChanged});

    PostServiceControlCommand(77);
    ASSERT_TRUE(ReadSection(status));
    EXPECT_EQ(status.command, 0) << "the poster refuses what the service would not carry out";

    // The fixture's destructor stops the provider again, so a second stop has to be harmless.
    StopServiceStatusProviderOrNotifier();
    EXPECT_FALSE(ReadSection(status)) << "the section ends with the service side";
}

TEST_F(SvcStatusTest, PostingWithoutAServiceOnlyTraces)
{
    PostServiceControlCommand(kCommandLoginChanged);
    // Opens without creating, so a null handle proves that posting left no section behind. The
    // error is read straight after, before another call can replace it.
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, kSectionName), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << "posting makes no section";
}

TEST_F(SvcStatusTest, WithoutAServiceTheIconSaysItIsNotRunning)
{
    ASSERT_TRUE(InitializeServiceStatusNotifications(nullptr, Icons(), NotifierCallbacks{}, u"Client"));
    auto icon = Icon();
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->callbackMessage, WM_SVC_NOTIFYICON);
    // Until the first status arrives the icon stands on index 0 and shows the title given at the
    // start.
    EXPECT_EQ(icon->iconResource, 210u);
    EXPECT_EQ(icon->tip, u"Client");

    // The status reaches the proxy window as a message, so this thread has to pump its queue; just
    // waiting would leave the tip unchanged.
    ASSERT_TRUE(looptest::PumpUntil([&] {
        auto now = Icon();
        return now && now->tip == u"Service is not running";
    }));
    EXPECT_EQ(Icon()->iconResource, 214u) << "status 0 shows the icon for any other status";

    EXPECT_FALSE(InitializeServiceStatusNotifications(nullptr, Icons(), NotifierCallbacks{}, u"Client"))
        << "a second instance starts nothing";
}

TEST_F(SvcStatusTest, TheIconShowsTheServiceStatus)
{
    StartProvider(3, u"Connected");
    ASSERT_TRUE(InitializeServiceStatusNotifications(nullptr, Icons(), NotifierCallbacks{}, u"Client"));
    ASSERT_TRUE(looptest::PumpUntil([&] {
        auto now = Icon();
        return now && now->tip == u"Connected";
    }));
    // Status 3 picks the icon at index 3, which is 210 + 3.
    EXPECT_EQ(Icon()->iconResource, 213u);
    EXPECT_EQ(platform::notifyicons::LiveIcons(), 6) << "five small icons and the class icon";
}

// Sends the proxy window the messages the icon and its menu would produce and checks which
// callback each one reaches. Closing comes last because it destroys the window the other steps
// need.
TEST_F(SvcStatusTest, TheMenuAndItsCommandsReachTheCallbacks)
{
    std::atomic<int> logins{0};
    std::atomic<int> logouts{0};
    std::atomic<int> closes{0};
    NotifierCallbacks callbacks;
    callbacks.menuId = [] { return IDR_MENU_LOGOUT; };
    callbacks.onLogin = [&] { ++logins; };
    callbacks.onLogout = [&] { ++logouts; };
    callbacks.onClose = [&] { ++closes; };
    ASSERT_TRUE(InitializeServiceStatusNotifications(nullptr, Icons(), callbacks, u"Client"));
    HWND window = GetProxyWindow();
    ASSERT_NE(window, nullptr);

    // The position is packed into wParam with x in the low word and y in the high one, so (40 <<
    // 16) | 300 must open the menu at x 300, y 40.
    SendMessageW(window, WM_SVC_NOTIFYICON, static_cast<WPARAM>((40u << 16) | 300u), WM_CONTEXTMENU);
    auto menu = platform::notifyicons::LastTrackedMenu();
    ASSERT_TRUE(menu.has_value());
    EXPECT_EQ(menu->menuResource, IDR_MENU_LOGOUT);
    EXPECT_EQ(menu->x, 300);
    EXPECT_EQ(menu->y, 40);

    SendMessageW(window, WM_COMMAND, ID_SVC_LOGOUT, 0);
    // Logout has run by the time SendMessageW returns. Login gets a wait instead, since its
    // callback may finish later on another thread, which is also why the counters are atomic.
    EXPECT_EQ(logouts, 1);
    SendMessageW(window, WM_COMMAND, ID_SVC_LOGIN, 0);
    EXPECT_TRUE(WaitFor([&] { return logins == 1; }));

    // Messages carry no pointers, so a status message from anywhere shows only this process's state.
    PostMessageW(window, WM_SVC_STATUS, 0xDEAD, static_cast<LPARAM>(0x1234));
    // Handles the posted message now. The icon still being there afterwards shows that its made-up
    // parameters did no harm.
    looptest::PumpPending();
    ASSERT_TRUE(Icon().has_value());

    SendMessageW(window, WM_COMMAND, ID_SVC_CLOSE, 0);
    EXPECT_EQ(closes, 1);
    // The window destroys itself on this command.
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(platform::notifyicons::Find(window, kIconId).has_value()) << "the icon leaves with its window";
}

}  // namespace
