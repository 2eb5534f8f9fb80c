// Saving the list, its revision, the list a configuration client sends (which must never leave the
// running list half-replaced), the notification of other processes and the re-read with its report.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/Window.h"
#include "printers/ConfigChangedMessage.h"
#include "printers/PrinterList.h"
#include "tests/printers/PrinterTestSupport.h"
#include "tests/support/CaseName.h"

using namespace printertest;

namespace {

using Ids = std::map<std::u16string, int>;

// Leaves the port, the vendor and the other fields as the constructor sets them. The record is
// switched on, so once saved its name value ends in ",1", as in "Remote A,1".
CPrinterInfo Record(int id, const char16_t* name, const char16_t* cls = u"", const char16_t* driver = u"")
{
    CPrinterInfo info;
    info.m_nPrinterID = id;
    info.m_strName = name;
    info.m_strClass = cls;
    info.m_strDriver = driver;
    info.m_bEnabled = 1;
    return info;
}

// Writes the objects back to back without a count. The count goes to Restore as an argument of its
// own, so a test can let the two disagree. Each vector element has its own address, so even two
// equal records go out as two full objects and not as one object and a reference to it.
Bytes Archive(const std::vector<CPrinterInfo>& records)
{
    return StoreBytes([&](CArchive& ar) {
        for (const CPrinterInfo& record : records) ar.WriteObject(&record);
    });
}

// The answer leaves the lambda through the captured variable and starts as FALSE, so a restore
// that never got to run counts as refused.
BOOL Restore(CPrinterList& list, DWORD count, const Bytes& bytes)
{
    BOOL result = FALSE;
    LoadBytes(bytes, [&](CArchive& ar) {
        result = list.RestoreFromArchiveStream(count, ar);
        // After a failed read the archive's state is undefined.
        if (!result) ar.Abort();
    });
    return result;
}

// The stored printer values, sorted, to see that a refused restore left them alone.
std::vector<std::u16string> StoredPrinterValues()
{
    std::vector<std::u16string> names;
    for (const std::u16string& name : ValueNames()) {
        // Other values, such as PrinterRevision and PCaps_, are left out: the revision is compared
        // separately in ExpectUnchanged.
        if (name.starts_with(u"PName_") || name.starts_with(u"PType_")) {
            // A value that cannot be read as a string shows up as "?" and does not drop out, so
            // damage to it still makes a comparison fail.
            names.push_back(name + u"=" + GetString(name).value_or(u"?"));
        }
    }
    // The order is that of the text, not of the IDs: PName_ entries come before PType_ entries,
    // and PName_10 would come before PName_9.
    std::sort(names.begin(), names.end());
    return names;
}

class RestoreTest : public PrinterListTest {
protected:
    void SetUp() override
    {
        PrinterListTest::SetUp();
        AddPrinter(u"Office");
        AddPrinter(u"Lab");
        m_list = StartList();
        // Office was added first, yet Lab gets ID 1. The tests of this fixture rely on these IDs,
        // so a different start ends the set-up here.
        ASSERT_EQ(IdsByName(*m_list), (Ids{{u"Lab", 1}, {u"Office", 2}}));
        m_list->SetDefaultPrinterW(u"Lab");
        m_revision = m_list->GetRevision();
        // The snapshot must come after StartList, because the start itself saves the list and
        // moves the revision. Taken earlier, it would differ from the registry even if a restore
        // did nothing.
        m_stored = StoredPrinterValues();
    }

    // Compares the list in memory, its revision, the stored values and the list's own default
    // printer. The default belongs here because a restore that succeeds clears it, so a refused
    // one that had gone too far would show.
    void ExpectUnchanged()
    {
        EXPECT_EQ(IdsByName(*m_list), (Ids{{u"Lab", 1}, {u"Office", 2}}));
        EXPECT_EQ(m_list->GetRevision(), m_revision);
        EXPECT_EQ(StoredPrinterValues(), m_stored);
        EXPECT_EQ(m_list->GetOwnDefaultPrinterName().Str(), u"Lab");
    }

    std::unique_ptr<CPrinterList> m_list;
    DWORD m_revision = 0;
    std::vector<std::u16string> m_stored;
};

TEST_F(RestoreTest, GoodArchiveReplacesTheListAdvancesTheRevisionAndSaves)
{
    const Bytes bytes = Archive({Record(10, u"Remote A", u"PS", u"Laser"), Record(11, u"Remote B")});
    ASSERT_TRUE(Restore(*m_list, 2, bytes));
    EXPECT_EQ(IdsByName(*m_list), (Ids{{u"Remote A", 10}, {u"Remote B", 11}}));
    EXPECT_EQ(m_list->GetRevision(), m_revision + 1);
    // The default "Lab" from the set-up names a printer that the new list does not have.
    EXPECT_TRUE(m_list->GetOwnDefaultPrinterName().IsEmpty());
    // Remote B has neither class nor driver, and still gets a type value, which is then only the
    // separating comma.
    EXPECT_EQ(StoredPrinterValues(), (std::vector<std::u16string>{u"PName_10=Remote A,1", u"PName_11=Remote B,1",
                                                                  u"PType_10=PS,Laser", u"PType_11=,"}));
    EXPECT_TRUE(m_list->IsIdUsed(11));
    // The IDs of the replaced printers are free again: 1 belonged to Lab.
    EXPECT_FALSE(m_list->IsIdUsed(1));
}

TEST_F(RestoreTest, NoRecordsEmptiesTheList)
{
    // A count of 0 with no bytes at all is a valid list and not a failed read, so it advances the
    // revision and clears the stored values like any other restore.
    ASSERT_TRUE(Restore(*m_list, 0, Bytes{}));
    EXPECT_TRUE(IdsByName(*m_list).empty());
    EXPECT_EQ(m_list->GetRevision(), m_revision + 1);
    EXPECT_TRUE(StoredPrinterValues().empty());
}

TEST_F(RestoreTest, LaterRecordWithTheSameIdReplacesTheEarlier)
{
    // Two separate objects may share an ID, and the last one read wins. This differs from one
    // object written twice, which is refused below.
    ASSERT_TRUE(Restore(*m_list, 2, Archive({Record(4, u"First"), Record(4, u"Second")})));
    EXPECT_EQ(IdsByName(*m_list), (Ids{{u"Second", 4}}));
}

TEST_F(RestoreTest, TruncationAtEveryOffsetFailsAndLeavesTheListAlone)
{
    // 0x7FFFFFFE is the highest ID a restore accepts; one more is among the refused cases. A name
    // of 300 characters has a length that does not fit in one byte, so some cuts fall inside the
    // longer form of the length field.
    CPrinterInfo third = Record(0x7FFFFFFE, std::u16string(300, u'x').c_str(), u"PCL", u"Laser");
    third.m_strPort = u"LPT1:";
    const Bytes bytes = Archive({Record(3, u"One"), Record(9, u"Two", u"PS"), third});
    // The cut stops one byte short of the full size, so each prefix lacks something while the
    // count still promises three records.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_FALSE(Restore(*m_list, 3, Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut))));
        // One bad offset is enough: the list may have been replaced by then, and the later offsets
        // would only repeat the failure.
        if (HasFailure()) break;
    }
    // One check after the loop covers all the cuts, since a list replaced by an earlier cut would
    // not come back by itself.
    ExpectUnchanged();
    ASSERT_TRUE(Restore(*m_list, 3, bytes)) << "the whole archive is good";
}

// The bytes come from a function, so an archive is built when its test runs and not while the
// parameters are being registered. Only lambdas without captures convert to this pointer type.
struct BadArchiveCase {
    const char* what;
    DWORD count;
    Bytes (*bytes)();
    friend void PrintTo(const BadArchiveCase& c, std::ostream* os) { *os << c.what; }
};

class RestoreRefused : public RestoreTest, public ::testing::WithParamInterface<BadArchiveCase> {};

TEST_P(RestoreRefused, ListRevisionAndRegistryStayAsTheyWere)
{
    EXPECT_FALSE(Restore(*m_list, GetParam().count, GetParam().bytes()));
    ExpectUnchanged();
}

// Each case breaks one rule: the count, the ID range (1 to 0x7FFFFFFE), the kind of object or the
// lengths inside the stream. Where a good record comes before the bad one, as with the IDs 5 and
// -5, the good one must not reach the list either.
INSTANTIATE_TEST_SUITE_P(
    PrinterList, RestoreRefused,
    ::testing::Values(
        BadArchiveCase{"third record cannot be read", 3,
                       [] { return Archive({Record(1, u"A"), Record(2, u"B")}); }},
        BadArchiveCase{"id 0", 1, [] { return Archive({Record(0, u"A")}); }},
        BadArchiveCase{"id 0x7fffffff", 1, [] { return Archive({Record(0x7FFFFFFF, u"A")}); }},
        BadArchiveCase{"negative id", 2, [] { return Archive({Record(5, u"A"), Record(-5, u"B")}); }},
        BadArchiveCase{"null object", 1, [] { return Bytes{0x00, 0x00}; }},
        BadArchiveCase{"same record twice", 2,
                       [] {
                           // The archive stores the second write of the same address as a
                           // reference to the first, so a reader would get one object for two
                           // records.
                           CPrinterInfo once = Record(5, u"A");
                           return StoreBytes([&](CArchive& ar) {
                               ar.WriteObject(&once);
                               ar.WriteObject(&once);
                           });
                       }},
        BadArchiveCase{"unknown class", 1,
                       [] {
                           // The length 0x0D is 13, which is exactly the length of the name, and
                           // complete printer data follows. Only the class itself is wrong.
                           return Concat({{0xFF, 0xFF, 0x01, 0x00, 0x0D, 0x00}, Ascii("CNotAPrinterX"),
                                          PrinterData(1, 5, u"", u"A")});
                       }},
        BadArchiveCase{"class name of 65 characters", 1,
                       [] {
                           // The stated length and the number of letters agree, so the refusal
                           // comes from the length of the name and not from missing bytes.
                           return Concat({{0xFF, 0xFF, 0x01, 0x00, 65, 0x00}, Bytes(65, 'C'), PrinterData(1, 5, u"", u"A")});
                       }},
        BadArchiveCase{"text longer than the bytes present", 1,
                       [] {
                           // The class and the ID are good here. The length in front of the text
                           // is far larger than the five characters that follow it.
                           return Concat({PrinterClassRecord(), Le32(1), Le32(5),
                                          {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Utf16(u"short")});
                       }},
        BadArchiveCase{"count far beyond the records sent", 0xFFFFFFFF,
                       [] { return Archive({Record(5, u"A")}); }}),
    testsupport::CaseName());

// ---- Saving and the revision

class SaveTest : public PrinterListTest {};

// Starting the list advances the stored revision. From 0xFFFFFFFF it goes to 2, passing over 0 and
// 1, and the next update counts on normally to 3.
TEST_F(SaveTest, RevisionAfterTheLastValueIsTwo)
{
    SetDword(u"PrinterRevision", 0xFFFFFFFF);
    auto list = StartList();
    EXPECT_EQ(list->GetRevision(), 2u);
    EXPECT_EQ(GetDword(u"PrinterRevision"), 2u);
    list->UpdateRevision();
    EXPECT_EQ(GetDword(u"PrinterRevision"), 3u);
}

TEST_F(SaveTest, WithoutPersistenceNothingIsWrittenAndTheRevisionMovesInMemory)
{
    Config().m_bSetIDList = 0;
    SetString(u"PName_4", u"Stored,1");
    SetDword(u"PrinterRevision", 40);
    auto list = StartList();
    const DWORD revision = list->GetRevision();
    list->UpdateRevision();
    EXPECT_EQ(list->GetRevision(), revision + 1);
    // The 40 stored before the start is still there, although the revision in memory has moved on.
    EXPECT_EQ(GetDword(u"PrinterRevision"), 40u);
    // A save with nothing to write counts as a success. The full list of value names below shows
    // that it added no value and removed none.
    EXPECT_TRUE(list->SaveToRegistry(TRUE));
    EXPECT_EQ(ValueNames(), (std::vector<std::u16string>{u"PName_4", u"PrinterRevision"}));
}

TEST_F(SaveTest, FailedSaveReportsFailureAndTheNextSaveCompletesIt)
{
    AddPrinter(u"A");
    AddPrinter(u"B");
    auto list = StartList();
    // This value is planted after the start, so the list knows no printer 7 and a complete save
    // has to delete it.
    SetString(u"PName_7", u"Gone,1");
    // The failure hits one write only, which is why the same save succeeds when it is called
    // again.
    platform::registry::FailNthWrite(2);
    EXPECT_FALSE(list->SaveToRegistry(FALSE));
    EXPECT_TRUE(GetRaw(u"PName_7").has_value()) << "nothing is deleted after a failed write";
    EXPECT_TRUE(list->SaveToRegistry(FALSE));
    EXPECT_FALSE(GetRaw(u"PName_7").has_value());
    EXPECT_EQ(GetString(u"PName_2"), u"B,0") << "new printers take the default state, off here";
}

// The save is one registry transaction: one that fails half-way leaves every stored printer value as
// it was, not the first printers new and the rest old.
TEST_F(SaveTest, SaveThatFailsHalfWayLeavesTheOldList)
{
    AddPrinter(u"A");
    AddPrinter(u"B");
    auto list = StartList();
    // Printer 1 is A in the running list. The stored values now differ from it, so a save has to
    // change them, and a half-finished one would be visible.
    SetString(u"PName_1", u"Stale,0");
    SetString(u"PType_1", u"Old,Driver");
    SetString(u"PName_7", u"Gone,1");
    const std::vector<std::u16string> before = StoredPrinterValues();
    // Two writes go through before the third fails, so the old values can only be there afterwards
    // if those two are taken back.
    platform::registry::FailNthWrite(3);
    EXPECT_FALSE(list->SaveToRegistry(FALSE));
    EXPECT_EQ(StoredPrinterValues(), before);
    EXPECT_TRUE(list->SaveToRegistry(FALSE));
    EXPECT_TRUE(GetString(u"PName_1").value_or(u"").starts_with(u"A,"));
    EXPECT_FALSE(GetRaw(u"PName_7").has_value());
}

// A notifier window of the configuration-change class, made the way another process's list makes its
// own; this process's list has none of its own yet, so it posts to this one.
class NotifyTest : public PrinterListTest {
protected:
    void SetUp() override
    {
        PrinterListTest::SetUp();
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = QV_CONFIG_NOTIFIER_CLASS;
        // The result is kept because TearDown also runs when the set-up ends early at one of the
        // assertions, and must then undo only what was done.
        m_registered = RegisterClassW(&wc) != 0;
        ASSERT_TRUE(m_registered);
        m_window = CreateWindowExW(0, QV_CONFIG_NOTIFIER_CLASS, u"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(m_window, nullptr);
    }
    void TearDown() override
    {
        // The window goes first, since a class cannot be unregistered while a window of it exists.
        if (m_window != nullptr) DestroyWindow(m_window);
        if (m_registered) UnregisterClassW(QV_CONFIG_NOTIFIER_CLASS, nullptr);
        PrinterListTest::TearDown();
    }
    // Empties the window's queue, so each call counts only the messages posted since the call
    // before it. It must run on the thread that created the window. Other messages are removed
    // without being counted.
    int ConfigChangedMessages()
    {
        int count = 0;
        MSG msg{};
        while (PeekMessageW(&msg, m_window, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_CONFIG_CHANGED && msg.wParam == QV_CONFIG_CHANGED_WPARAM && msg.lParam == 0) ++count;
        }
        return count;
    }
    bool m_registered = false;
    HWND m_window = nullptr;
};

TEST_F(NotifyTest, SaveWithNotificationPostsToNotifierWindowsAndWithoutItDoesNot)
{
    AddPrinter(u"A");
    auto list = StartList();
    EXPECT_EQ(ConfigChangedMessages(), 0) << "the save of the initialisation tells nobody";
    ASSERT_TRUE(list->SaveToRegistryAndNotify());
    EXPECT_EQ(ConfigChangedMessages(), 1);
    ASSERT_TRUE(list->SaveToRegistry(FALSE));
    EXPECT_EQ(ConfigChangedMessages(), 0);
    platform::registry::FailNthWrite(1);
    EXPECT_FALSE(list->SaveToRegistryAndNotify());
    EXPECT_EQ(ConfigChangedMessages(), 0) << "a failed save posts nothing";
    // A restore saves with notification too, so other processes hear of a list that a client has
    // sent.
    ASSERT_TRUE(Restore(*list, 0, Bytes{}));
    EXPECT_EQ(ConfigChangedMessages(), 1);
}

// ---- The re-read a print server asks for

class ReloadTest : public PrinterListTest {
protected:
    static std::vector<std::u16string> Names(const CPrinterInfoList& list)
    {
        std::vector<std::u16string> names;
        // GetNext returns the current record and moves the position on. The names keep the list's
        // order, so the comparisons also check the order of the report.
        for (POSITION pos = list.GetHeadPosition(); pos != nullptr;) names.push_back(list.GetNext(pos).m_strName.Str());
        return names;
    }
};

TEST_F(ReloadTest, WithoutAddRemoveDetectionReportsWhatCameAndWent)
{
    // With the watch on, the same call would report nothing, as the next test shows.
    Config().m_bWatchPrinters = 0;
    AddPrinter(u"Keep");
    AddPrinter(u"Case");
    AddPrinter(u"Leave");
    AddPrinter(u"Renamed");
    auto list = StartList();
    ASSERT_EQ(IdsByName(*list), (Ids{{u"Case", 1}, {u"Keep", 2}, {u"Leave", 3}, {u"Renamed", 4}}));

    SetString(u"PName_1", u"CASE,1");  // the same printer, spelt in other letters
    RemovePrinter(u"Leave");
    // To the list a rename is one printer gone and another one come, so it appears in both
    // reports.
    ASSERT_EQ(platform::spooler::RenamePrinter(u"Renamed", u"Zeta"), ERROR_SUCCESS);
    AddPrinter(u"New");

    CPrinterInfoList added;
    CPrinterInfoList removed;
    list->ReloadAndDiff(added, removed);
    // Leave and Renamed free the IDs 3 and 4, which New and Zeta then take. Printer 1 keeps its ID
    // and takes over the stored spelling, and it is in neither report, because the names match
    // without letter case.
    EXPECT_EQ(IdsByName(*list), (Ids{{u"CASE", 1}, {u"Keep", 2}, {u"New", 3}, {u"Zeta", 4}}));
    EXPECT_EQ(Names(removed), (std::vector<std::u16string>{u"Leave", u"Renamed"}));
    EXPECT_EQ(Names(added), (std::vector<std::u16string>{u"New", u"Zeta"}));
}

TEST_F(ReloadTest, WithAddRemoveDetectionReportsNothing)
{
    AddPrinter(u"Keep");
    auto list = StartList();
    AddPrinter(u"New");
    CPrinterInfoList added;
    CPrinterInfoList removed;
    // An entry left over from earlier shows that the call empties the lists it is given, even when
    // it has nothing to report.
    added.AddTail(Record(9, u"stale"));
    list->ReloadAndDiff(added, removed);
    EXPECT_TRUE(added.IsEmpty());
    EXPECT_TRUE(removed.IsEmpty());
    // Only the report is missing: the list itself is read again and has the new printer.
    EXPECT_EQ(IdsByName(*list), (Ids{{u"Keep", 1}, {u"New", 2}}));
}

}  // namespace
