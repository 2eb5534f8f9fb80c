/*
 * Opens a watch on one printer or on the print server, changes printers through the platform
 * calls, then waits on the watch handle and takes its change bits. The fixture makes two local
 * printers and a server handle for each test, and its static helpers open, wait on and poll the
 * watches. A watch must be open before the change it is to report. To show that one watch stayed
 * quiet during a change, the tests first wait on a second watch that is updated later, and only
 * then poll the first.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Spooler.h"
#include "platform/SpoolerFaults.h"
#include "platform/Sync.h"
#include "tests/platform/SpoolerFixture.h"

using namespace spoolertest;

namespace {

// Long enough for any machine; only a change that never arrives runs into it.
constexpr DWORD kPatience = 20000;

struct ChangeCloser {
    void operator()(void* change) const
    {
        // FindFirstPrinterChangeNotification reports failure with INVALID_HANDLE_VALUE, which is
        // not null, so unique_ptr would still run the deleter on it. Without this test a failed
        // watch would be closed as if it were open.
        if (change != nullptr && change != INVALID_HANDLE_VALUE) FindClosePrinterChangeNotification(change);
    }
};
using Change = std::unique_ptr<void, ChangeCloser>;

class Notify : public SpoolerFixture {
protected:
    void SetUp() override
    {
        SpoolerFixture::SetUp();
        AddLocal(u"Office Laser");
        // The second printer is the one that gets changed when a watch on Office Laser has to stay
        // quiet.
        AddLocal(u"Archive", kMonoDriver);
        HANDLE server = nullptr;
        // A null name opens the print server itself, whose handle watches all printers. A failed
        // ASSERT in SetUp keeps the test body from running, so no test works with an empty
        // m_server.
        ASSERT_TRUE(OpenPrinterW(nullptr, &server, nullptr));
        m_server.reset(server);
    }

    static Change Watch(HANDLE printer, DWORD filter = PRINTER_CHANGE_PRINTER, PRINTER_NOTIFY_OPTIONS* options = nullptr)
    {
        HANDLE change = FindFirstPrinterChangeNotification(printer, filter, 0, options);
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a
        // function that returns one. The failure is recorded and the test goes on with a handle
        // that ChangeCloser will not close.
        EXPECT_NE(change, INVALID_HANDLE_VALUE) << GetLastError();
        return Change(change);
    }

    // Waits for the change and takes its bits.
    static DWORD Next(const Change& change, PRINTER_NOTIFY_INFO** info = nullptr)
    {
        // The wait ends at the first signal, so the full 20 seconds of kPatience are spent only
        // when the test is failing anyway.
        EXPECT_EQ(WaitForSingleObject(change.get(), kPatience), WAIT_OBJECT_0);
        DWORD bits = 0;
        EXPECT_TRUE(FindNextPrinterChangeNotification(change.get(), &bits, nullptr, reinterpret_cast<LPVOID*>(info)));
        return bits;
    }

    // A timeout of 0 polls and answers for this moment only. A false result proves something only
    // once the watcher is known to have dealt with the change in question.
    static bool Signalled(const Change& change) { return WaitForSingleObject(change.get(), 0) == WAIT_OBJECT_0; }

    Printer m_server;
};

TEST_F(Notify, ThePrintServerSeesPrintersComeAndGo)
{
    Change change = Watch(m_server.get());
    EXPECT_FALSE(Signalled(change));
    AddLocal(u"Latecomer");
    // Compares the whole mask, so an added printer that also raised a set or delete bit would fail
    // here.
    EXPECT_EQ(Next(change), PRINTER_CHANGE_ADD_PRINTER);
    EXPECT_FALSE(Signalled(change)) << "taking the change resets the handle";
    ASSERT_EQ(platform::spooler::RemovePrinter(u"Archive"), ERROR_SUCCESS);
    EXPECT_EQ(Next(change), PRINTER_CHANGE_DELETE_PRINTER);
}

TEST_F(Notify, APrinterSeesItsOwnChangesOnly)
{
    Printer laser = Open(u"Office Laser");
    Change mine = Watch(laser.get());
    Change all = Watch(m_server.get());  // updated after `mine` for every change

    ASSERT_EQ(platform::spooler::SetPrinterStatus(u"Archive", PRINTER_STATUS_OFFLINE), ERROR_SUCCESS);
    // Once `all` has the change, `mine` has already been passed over, which makes the poll on the
    // next line conclusive.
    EXPECT_EQ(Next(all), PRINTER_CHANGE_SET_PRINTER);
    EXPECT_FALSE(Signalled(mine)) << "another printer changed";

    ASSERT_EQ(platform::spooler::SetPrinterStatus(u"Office Laser", PRINTER_STATUS_PAPER_JAM), ERROR_SUCCESS);
    EXPECT_EQ(Next(mine), PRINTER_CHANGE_SET_PRINTER);

    ASSERT_EQ(platform::spooler::RenamePrinter(u"Office Laser", u"Front Desk"), ERROR_SUCCESS);
    EXPECT_EQ(Next(mine), PRINTER_CHANGE_SET_PRINTER) << "a new name is a change of the printer";
    DWORD needed = 0;
    // The empty buffer makes this call fail and report the size in `needed`. The handle was opened
    // under the old name and still has to reach the printer under its new one.
    GetPrinterW(laser.get(), 1, nullptr, 0, &needed);
    std::vector<BYTE> one(needed);
    ASSERT_TRUE(GetPrinterW(laser.get(), 1, one.data(), needed, &needed));
    EXPECT_EQ(std::u16string(reinterpret_cast<const PRINTER_INFO_1W*>(one.data())->pName), u"Front Desk");

    ASSERT_EQ(platform::spooler::RemovePrinter(u"Front Desk"), ERROR_SUCCESS);
    EXPECT_EQ(Next(mine), PRINTER_CHANGE_DELETE_PRINTER);
}

// The watcher reads the printers key by key; a printer added and removed meanwhile shifts the listing,
// and a printer the listing skips must not be taken for a deleted one.
TEST_F(Notify, OthersComingAndGoingLeaveAnUntouchedPrinterAlone)
{
    Printer laser = Open(u"Office Laser");
    // The filter lets only deletions through, so a signal on `mine` can only mean that the printer
    // was taken for deleted.
    Change mine = Watch(laser.get(), PRINTER_CHANGE_DELETE_PRINTER);
    Change all = Watch(m_server.get());
    // "Aardvark" sorts before both other names, so in a listing by name each round moves them one
    // place down and up again. Fifty rounds give the watcher many chances to read in the middle of
    // that.
    for (int i = 0; i < 50; ++i) {
        AddLocal(u"Aardvark");
        ASSERT_EQ(platform::spooler::RemovePrinter(u"Aardvark"), ERROR_SUCCESS);
    }
    // A last change, to know when the watcher has read everything: each read updates `mine` first.
    ASSERT_EQ(platform::spooler::SetPrinterStatus(u"Archive", PRINTER_STATUS_OFFLINE), ERROR_SUCCESS);
    DWORD bits = 0;
    // The changes may arrive in one batch or in many, so batches are taken until one holds the set
    // bit. HasFailure ends the loop after a wait that timed out, which would otherwise repeat
    // without end.
    do bits = Next(all);
    while ((bits & PRINTER_CHANGE_SET_PRINTER) == 0 && !HasFailure());
    EXPECT_FALSE(Signalled(mine)) << "nothing deleted the printer";
}

TEST_F(Notify, ChangesOnlyOfTheKindsAskedFor)
{
    // Opened before `all` so that it is updated first; the poll after Next(all) depends on that
    // order.
    Change deletions = Watch(m_server.get(), PRINTER_CHANGE_DELETE_PRINTER);
    Change all = Watch(m_server.get());
    AddLocal(u"Latecomer");
    EXPECT_EQ(Next(all), PRINTER_CHANGE_ADD_PRINTER);
    EXPECT_FALSE(Signalled(deletions));
    ASSERT_EQ(platform::spooler::RemovePrinter(u"Latecomer"), ERROR_SUCCESS);
    EXPECT_EQ(Next(deletions), PRINTER_CHANGE_DELETE_PRINTER);
}

TEST_F(Notify, TheSettingsFieldComesWithItsDevMode)
{
    std::u16string name = u"Office Laser";
    // Changing the printer's settings needs administrative access, so it is asked for here and not
    // left to the default.
    PRINTER_DEFAULTSW admin{nullptr, nullptr, PRINTER_ALL_ACCESS};
    HANDLE h = nullptr;
    ASSERT_TRUE(OpenPrinterW(name.data(), &h, &admin));
    Printer laser(h);
    WORD fields[] = {PRINTER_NOTIFY_FIELD_DEVMODE};
    PRINTER_NOTIFY_OPTIONS_TYPE type{PRINTER_NOTIFY_TYPE, 0, 0, 0, 1, fields};
    // The options are a chain of pointers: one type entry, which in turn lists one field. All
    // three locals must stay alive while Watch passes them on.
    PRINTER_NOTIFY_OPTIONS options{2, 0, 1, &type};
    Change change = Watch(laser.get(), PRINTER_CHANGE_PRINTER, &options);

    DWORD needed = 0;
    GetPrinterW(laser.get(), 8, nullptr, 0, &needed);
    std::vector<BYTE> eight(needed);
    ASSERT_TRUE(GetPrinterW(laser.get(), 8, eight.data(), needed, &needed));
    DEVMODEW* dm = reinterpret_cast<PRINTER_INFO_8W*>(eight.data())->pDevMode;
    // `dm` points into `eight`, so this edits the very buffer that SetPrinterW is given.
    dm->dmPaperSize = DMPAPER_LETTER;
    ASSERT_TRUE(SetPrinterW(laser.get(), 8, eight.data(), 0));

    PRINTER_NOTIFY_INFO* info = nullptr;
    EXPECT_EQ(Next(change, &info), PRINTER_CHANGE_SET_PRINTER);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->Count, 1u);
    EXPECT_EQ(info->aData[0].Type, PRINTER_NOTIFY_TYPE);
    EXPECT_EQ(info->aData[0].Field, PRINTER_NOTIFY_FIELD_DEVMODE);
    // The data is expected to hold 16 bytes beyond the public DEVMODEW, so a copy cut to
    // sizeof(DEVMODEW) would fail here.
    ASSERT_EQ(info->aData[0].NotifyData.Data.cbBuf, sizeof(DEVMODEW) + 16);
    EXPECT_EQ(static_cast<const DEVMODEW*>(info->aData[0].NotifyData.Data.pBuf)->dmPaperSize, DMPAPER_LETTER);
    FreePrinterNotifyInfo(info);

    // A status change passes the PRINTER_CHANGE_PRINTER filter but is not the field asked for. The
    // bits therefore still arrive, with an info block of zero entries and not a null pointer.
    ASSERT_EQ(platform::spooler::SetPrinterStatus(u"Office Laser", PRINTER_STATUS_BUSY), ERROR_SUCCESS);
    // Cleared so that the null check below judges the new block and not the pointer just freed.
    info = nullptr;
    EXPECT_EQ(Next(change, &info), PRINTER_CHANGE_SET_PRINTER);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Count, 0u) << "the settings did not change this time";
    FreePrinterNotifyInfo(info);
}

TEST_F(Notify, AChangeByAnotherProcessWakesAWaitAmongOtherHandles)
{
    Change change = Watch(m_server.get());
    // Nothing sets this event. It takes slot 0, so a result of WAIT_OBJECT_0 + 1 shows that the
    // change handle in slot 1 ended the wait.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The single quotes keep names with spaces together as one shell argument. std::system returns
    // after the writer has ended, so the change is already made when the wait begins.
    const std::string command = std::string("'") + SPOOLER_REG_WRITER + "' add 'Warehouse Labels' 'Example Mono'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    HANDLE handles[2] = {stop, change.get()};
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, kPatience), WAIT_OBJECT_0 + 1);
    DWORD bits = 0;
    EXPECT_TRUE(FindNextPrinterChangeNotification(change.get(), &bits, nullptr, nullptr));
    // Masked, so other bits that come along with the other process's writes do not matter.
    EXPECT_EQ(bits & PRINTER_CHANGE_ADD_PRINTER, PRINTER_CHANGE_ADD_PRINTER);
    CloseHandle(stop);
}

TEST_F(Notify, FailuresAndClosedHandles)
{
    // The fault is tied to Office Laser, which is why the server handle below can still open a
    // watch while it is set.
    platform::spooler::faults::FailCall(platform::spooler::faults::Call::FindFirstPrinterChangeNotification,
                                        ERROR_NOT_ENOUGH_MEMORY, {u"Office Laser"});
    Printer laser = Open(u"Office Laser");
    EXPECT_EQ(FindFirstPrinterChangeNotification(laser.get(), PRINTER_CHANGE_PRINTER, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(FindFirstPrinterChangeNotification(laser.get(), 0, 0, nullptr), INVALID_HANDLE_VALUE);

    // A raw handle and not a Change, because the test closes it by hand and then uses the closed
    // value; a Change would close it a second time.
    HANDLE change = FindFirstPrinterChangeNotification(m_server.get(), PRINTER_CHANGE_PRINTER, 0, nullptr);
    ASSERT_NE(change, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(FindClosePrinterChangeNotification(change));
    DWORD bits = 0;
    EXPECT_FALSE(FindNextPrinterChangeNotification(change, &bits, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FindClosePrinterChangeNotification(laser.get())) << "a printer handle is no change handle";
}

}  // namespace
