// The configuration sheet with its Setup and Assignment pages and the printer class dialog, driven
// headlessly through their controls as a person would: what the pages show of a configuration, what
// OK hands to the configuration and the printer list (and the main window to the registry), the
// read-only mode of a non-administrator, and the pages' own checks and messages.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config/Config.h"
#include "foundation/ui/MainWindowMessages.h"
#include "platform/CommonControls.h"
#include "platform/Dialog.h"
#include "platform/MessageBox.h"
#include "platform/Registry.h"
#include "platform/Security.h"
#include "platform/Spooler.h"
#include "platform/Window.h"
#include "printers/PrinterList.h"
#include "printjobs/core/OrvclntAppImp.h"
#include "shell/OrviWnd.h"
#include "shell/ParameterProps.h"
#include "shell/PrinterClassDlg.h"
#include "tests/printers/PrinterTestSupport.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

namespace {

// Runs the configuration sheet with a real core and main window over three example printers. A
// sheet test sets up m_config, calls Start and Open, works the page's controls and presses OK or
// Cancel; draining the message queue then lets the main window save and destroy the sheet, after
// which the configuration, printer records, registry and recorded boxes are compared. The sheet
// pointer is dead once the sheet has closed. The number field and printer class tests need no
// sheet and run a small modal dialog that feeds itself its input.
constexpr DWORD kNobody = 65534;
// SetUp installs all of these with the same driver. Their order here need not be that of the
// printer list, which goes by printer ID; FirstPrinter and the row lookups are there for that.
const std::vector<std::u16string> kPrinters = {u"Office", u"Lab", u"Hall"};

struct Box {
    std::u16string text;
    UINT type;
};

class ConfigPagesTest : public testsupport::StateDirTest {
protected:
    void SetUp() override
    {
        // Goes in first, because the printers added below name this driver.
        ASSERT_EQ(platform::spooler::AddDriver(platform::spooler::ExampleProfile(printertest::kDriver)), ERROR_SUCCESS);
        HKEY key = nullptr;
        // Makes the key without any values under it and before the configuration is created; the
        // handle itself is not needed further.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, printertest::kClientKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        for (const auto& name : kPrinters) {
            platform::spooler::PrinterSettings settings;
            settings.name = name;
            settings.driver = printertest::kDriver;
            ASSERT_EQ(platform::spooler::AddPrinter(settings), ERROR_SUCCESS);
        }
        // Notes the box and answers OK at once, so no test waits for a person. The function
        // captures this fixture, which is why TearDown has to take it out again.
        platform::ui::SetMessageBoxAnswerer([this](std::u16string_view text, std::u16string_view, UINT type) {
            m_boxes.push_back({std::u16string(text), type});
            return IDOK;
        });
        // Set first, so that CreateConfiguration already finds the program in configuration mode.
        m_core.m_bConfigMode = 1;
        m_config = m_core.CreateConfiguration();
        ASSERT_NE(m_config, nullptr);
    }
    // The window goes while boxes are still being answered, and the Pump clears what it left in
    // the thread's queue, which would otherwise reach the next test. Only then is the answerer
    // removed, and the user identity a test may have changed is reset.
    void TearDown() override
    {
        m_window.DestroyWindow();
        Pump();
        platform::ui::SetMessageBoxAnswerer(nullptr);
        platform::security::ResetProcessToken();
    }

    // The core's printer list and the main window, once the test has set the configuration up.
    void Start()
    {
        ASSERT_TRUE(m_core.CreatePrinterList());
        ASSERT_TRUE(m_window.Create());
        // The handle exists only after Create, so the core learns it last.
        m_core.m_hMainWnd = m_window.GetSafeHwnd();
    }
    // Activating a page is what brings up its window, and the tests need that to find its
    // controls. The result is null if no sheet came up; otherwise the main window owns the sheet,
    // and the pointer holds only until the sheet closes.
    CParameterProps* Open(int page = 0)
    {
        m_window.OpenConfigSheet(page);
        CParameterProps* sheet = m_window.GetConfigSheet();
        if (sheet != nullptr && page > 0) sheet->SetActivePage(page);
        return sheet;
    }
    // PeekMessageW hands out WM_QUIT like any other message, so it is noted in m_quit and the loop
    // goes on until the queue is empty. The tests use the flag to tell whether the configuration
    // program would have ended.
    void Pump()
    {
        MSG message{};
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                m_quit = true;
                continue;
            }
            DispatchMessageW(&message);
        }
    }
    // OK as a person presses it; the main window then saves what the pages applied.
    void PressOk(CParameterProps* sheet)
    {
        ::SendMessageW(sheet->GetDlgItem(IDOK), BM_CLICK, 0, 0);
        // The click is finished by now, but saving and destroying the sheet come as posted work.
        // After an accepted OK the caller must not use the sheet pointer again.
        Pump();
    }
    // Usable only after Start, which creates the list.
    CPrinterList& Printers() { return *m_core.GetConnectionContext().Printers(); }
    // Gives a pointer to m_record, a copy that the next call overwrites. Two results cannot be
    // held side by side, so the tests read the member they want at once and keep that. A name not
    // in the list gives null.
    const CPrinterInfo* Record(const std::u16string& name)
    {
        CPrinterListIterator walk(Printers());
        CPrinterInfoHolder record;
        while (walk.Next(record)) {
            if (record.Get() != nullptr && std::u16string(record->m_strName.GetString()) == name) {
                m_record = *record;
                return &m_record;
            }
        }
        return nullptr;
    }
    // The first printer of the list, in ascending printer ID.
    std::u16string FirstPrinter()
    {
        CPrinterListIterator walk(Printers());
        CPrinterInfoHolder record;
        // An empty list gives an empty name.
        return walk.Next(record) && record.Get() != nullptr ? std::u16string(record->m_strName.GetString()) : u"";
    }
    static HWND Item(CPropertyPage& page, int id) { return ::GetDlgItem(page.m_hWnd, id); }
    static bool Checked(CPropertyPage& page, int id) { return ::SendMessageW(Item(page, id), BM_GETCHECK, 0, 0) == BST_CHECKED; }
    static std::u16string Text(HWND control)
    {
        char16_t text[256] = {};
        ::GetWindowTextW(control, text, 256);
        return text;
    }
    static int ComboIndex(HWND combo, const std::u16string& text)
    {
        return static_cast<int>(::SendMessageW(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                               reinterpret_cast<LPARAM>(text.c_str())));
    }

    // Declared before m_window and therefore destroyed after it, so the core outlives the window
    // that works with it.
    COrvclntAppImp m_core;
    // Comes from m_core.CreateConfiguration and is not deleted here.
    CFullConfiguration* m_config = nullptr;
    COrviWnd m_window;
    std::vector<Box> m_boxes;
    bool m_quit = false;
    CPrinterInfo m_record;
};

// ---- Setup: the configuration's printer choice shown, changed by a person, and applied by OK.

struct SetupCase {
    const char* what;
    // 1 follows the system's default printer and leaves the page's printer list disabled; 0 is the
    // choice of one particular printer, with the list enabled.
    DWORD useWDefault;
    const char16_t* selected;
    DWORD defaultState;
    // What a person does on the page.
    std::function<void(CPropertyPage&)> act;
    // What the page shows first (empty: the first printer in ID order) and what OK leaves in the
    // configuration (empty: that first printer).
    const char16_t* shownPrinter;
    DWORD expectUseWDefault;
    const char16_t* expectSelected;
    DWORD expectDefaultState;
    friend void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.what; }
};

// Sent, so the page has dealt with the click when this returns.
void Click(CPropertyPage& page, int id) { ::SendMessageW(::GetDlgItem(page.m_hWnd, id), BM_CLICK, 0, 0); }
// The printer must be in the list. The search starts at the top (-1) and wants the whole text. The
// selection then goes through kComboChoose and not CB_SETCURSEL, which on Windows changes the
// selection without telling the parent.
void Choose(CPropertyPage& page, const char16_t* printer)
{
    const HWND combo = ::GetDlgItem(page.m_hWnd, IDC_SETUP_PRINTER);
    const auto index = ::SendMessageW(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(printer));
    ::SendMessageW(combo, platform::dialogs::kComboChoose, static_cast<WPARAM>(index), 0);
}

class SetupPage : public ConfigPagesTest, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(SetupPage, ShowsTheConfigurationAndOkAppliesWhatThePersonChose)
{
    const SetupCase& c = GetParam();
    // The configuration is filled before the sheet opens, since the page takes its first state
    // from it.
    m_config->m_nUseWDefault = c.useWDefault;
    m_config->m_strSelectedPrinter = c.selected;
    m_config->m_nDefaultState = c.defaultState;
    Start();
    CParameterProps* sheet = Open();
    ASSERT_NE(sheet, nullptr);
    CSetup& page = sheet->GetSetupPage();
    ASSERT_NE(page.m_hWnd, nullptr);
    // Asked for after Start, as the list does not exist earlier. It stands in for the empty names
    // in the case table, so the table need not know which printer got the lowest ID.
    const std::u16string first = FirstPrinter();
    const std::u16string shown = *c.shownPrinter != 0 ? c.shownPrinter : first;
    const std::u16string selected = *c.expectSelected != 0 ? c.expectSelected : first;
    EXPECT_EQ(Text(Item(page, IDC_SETUP_PRINTER)), shown);
    EXPECT_EQ(Checked(page, IDC_SETUP_INHERIT_DEFAULT), c.useWDefault != 0);
    EXPECT_EQ(::IsWindowEnabled(Item(page, IDC_SETUP_PRINTER)) != FALSE, c.useWDefault == 0)
        << "the list is for 'Use this printer' only";
    EXPECT_EQ(Checked(page, IDC_SETUP_DEFAULT_AT_SERVER), c.defaultState != 0);
    EXPECT_FALSE(::IsWindowVisible(Item(page, IDC_SETUP_LINK))) << "the link stays hidden";

    c.act(page);
    PressOk(sheet);
    EXPECT_TRUE(m_boxes.empty()) << (m_boxes.empty() ? "" : CString(m_boxes[0].text.c_str()).Utf8());
    EXPECT_EQ(m_config->m_nUseWDefault, c.expectUseWDefault);
    EXPECT_EQ(std::u16string(m_config->m_strSelectedPrinter.GetString()), selected);
    EXPECT_EQ(m_config->m_nDefaultState, c.expectDefaultState);
    // The sheet pointer and the page reference are invalid from here on; the checks that follow
    // use only the configuration and the registry.
    EXPECT_EQ(m_window.GetConfigSheet(), nullptr) << "the main window destroys the sheet after OK";
    EXPECT_TRUE(m_quit) << "the configuration program ends with the sheet";
    // The main window saved the values of the configuration mode in the registry.
    EXPECT_EQ(printertest::GetDword(u"UseWDefault"), std::optional<DWORD>(c.expectUseWDefault));
    EXPECT_EQ(printertest::GetString(u"SelectedPrinter"), std::optional<std::u16string>(selected));
}

// With the selection Gone the list has no such entry, so the first printer is shown, and OK stores
// its name in place of the old one. Going back to the system's default changes only the flag to 1:
// Lab stays the selected printer and is saved with it. In the first case the list opens on the
// first printer, because nothing was selected yet.
INSTANTIATE_TEST_SUITE_P(
    ConfigPages, SetupPage,
    ::testing::Values(
        SetupCase{"a chosen printer", 1, u"", 1,
                  [](CPropertyPage& p) {
                      Click(p, IDC_SETUP_USE_THIS_PRINTER);
                      Choose(p, u"Hall");
                  },
                  u"", 0, u"Hall", 1},
        SetupCase{"the configured printer shown and kept", 0, u"Lab", 1, [](CPropertyPage&) {}, u"Lab", 0, u"Lab", 1},
        SetupCase{"back to the system's default keeps the list's text", 0, u"Lab", 1,
                  [](CPropertyPage& p) { Click(p, IDC_SETUP_INHERIT_DEFAULT); }, u"Lab", 1, u"Lab", 1},
        SetupCase{"a printer that is gone leaves the first one chosen", 0, u"Gone", 1, [](CPropertyPage&) {}, u"", 0,
                  u"", 1},
        SetupCase{"default at server switched off", 0, u"Hall", 1,
                  [](CPropertyPage& p) { Click(p, IDC_SETUP_DEFAULT_AT_SERVER); }, u"Hall", 0, u"Hall", 0}),
    testsupport::CaseName());

TEST_F(ConfigPagesTest, SetupsLinkLeadsToTheMakersAddressAndStaysHidden)
{
    Start();
    CParameterProps* sheet = Open();
    ASSERT_NE(sheet, nullptr);
    CSetup& page = sheet->GetSetupPage();
    ASSERT_NE(page.m_hWnd, nullptr);
    EXPECT_EQ(std::u16string(page.GetLink().GetLink().GetString()), kMakerWebAddress);
    EXPECT_EQ(std::u16string(page.GetLink().ToolTipText().GetString()), kMakerWebAddress)
        << "the tip names the link's target";
    // A hidden control still gives out its text, so the link can be checked without being shown.
    EXPECT_EQ(Text(Item(page, IDC_SETUP_LINK)), u"Powered by Orvalis") << "the text stays the template's";
    EXPECT_EQ(page.GetLink().TextColor(), RGB(247, 149, 0));
    EXPECT_FALSE(::IsWindowVisible(Item(page, IDC_SETUP_LINK)));
}

// ---- Assignment: the printers with their IDs, classes and check boxes.

TEST_F(ConfigPagesTest, AssignmentListsThePrintersAndOkAppliesTheirChecksAndSendProperties)
{
    Start();
    CParameterProps* sheet = Open(1);
    ASSERT_NE(sheet, nullptr);
    CAssignment& page = sheet->GetAssignmentPage();
    ASSERT_NE(page.m_hWnd, nullptr);
    const HWND list = Item(page, IDC_ASSIGNMENT_LIST);
    // One row for each name in kPrinters.
    ASSERT_EQ(ListView_GetItemCount(list), 3);
    // Keeps the row of each printer by name, so that nothing below depends on the order of the
    // list.
    std::map<std::u16string, int> rows;
    for (int i = 0; i < 3; ++i) {
        char16_t name[64] = {}, id[16] = {};
        ListView_GetItemText(list, i, 0, name, 64);
        // Column 0 has the name, column 1 the printer ID as decimal text; the class is in column
        // 2.
        ListView_GetItemText(list, i, 1, id, 16);
        rows[name] = i;
        const CPrinterInfo* record = Record(name);
        ASSERT_NE(record, nullptr) << CString(name).Utf8();
        EXPECT_EQ(std::u16string(id), platform::Utf8ToUtf16(std::to_string(record->m_nPrinterID)));
        EXPECT_EQ(ListView_GetCheckState(list, i) != FALSE, record->m_bEnabled != 0);
    }
    // Taken as plain numbers, because each further call of Record overwrites the record the last
    // one returned.
    const int officeBefore = Record(u"Office")->m_bEnabled;
    const int labBefore = Record(u"Lab")->m_bEnabled;
    EXPECT_TRUE(Checked(page, IDC_ASSIGNMENT_SEND_PROPERTIES));

    // The person turns Lab's check box over, and switches sending properties off.
    ListView_SetCheckState(list, rows[u"Lab"], !labBefore);
    Click(page, IDC_ASSIGNMENT_SEND_PROPERTIES);
    // The list control already shows the new check, but the printer's record is written only when
    // OK applies the page.
    EXPECT_EQ(Record(u"Lab")->m_bEnabled, labBefore) << "nothing changes before OK";
    PressOk(sheet);
    EXPECT_TRUE(m_boxes.empty());
    EXPECT_EQ(Record(u"Lab")->m_bEnabled, labBefore ? 0 : 1);
    // Office's box was not touched, so applying the page must leave its record as it was.
    EXPECT_EQ(Record(u"Office")->m_bEnabled, officeBefore);
    EXPECT_EQ(m_config->m_nSendProperties, 0u);
}

TEST_F(ConfigPagesTest, CancelAppliesNothing)
{
    Start();
    CParameterProps* sheet = Open(1);
    ASSERT_NE(sheet, nullptr);
    const HWND list = Item(sheet->GetAssignmentPage(), IDC_ASSIGNMENT_LIST);
    const int before = Record(u"Office")->m_bEnabled;
    // Every row gets the opposite of Office's state, so at least the row of Office is really
    // changed and would show up in its record if Cancel applied anything.
    for (int i = 0; i < ListView_GetItemCount(list); ++i) ListView_SetCheckState(list, i, !before);
    sheet->SetActivePage(0);
    // A second pending change, on another page, so that Cancel has something to drop on both.
    Click(sheet->GetSetupPage(), IDC_SETUP_DEFAULT_AT_SERVER);
    ::SendMessageW(sheet->GetDlgItem(IDCANCEL), BM_CLICK, 0, 0);
    Pump();
    EXPECT_EQ(m_window.GetConfigSheet(), nullptr);
    EXPECT_EQ(Record(u"Office")->m_bEnabled, before);
    // The value the configuration started with; the click would have made it 0.
    EXPECT_EQ(m_config->m_nDefaultState, 1u);
    EXPECT_FALSE(printertest::GetDword(u"DefaultState").has_value()) << "nothing was saved";
}

TEST_F(ConfigPagesTest, ThePrinterListsChangeRefillsTheAssignmentList)
{
    Start();
    CParameterProps* sheet = Open(1);
    ASSERT_NE(sheet, nullptr);
    const HWND list = Item(sheet->GetAssignmentPage(), IDC_ASSIGNMENT_LIST);
    const int id = Record(u"Hall")->m_nPrinterID;
    // Changes the record behind the page's back. The page still shows the old class and check
    // until the message sent next makes it fill its list again.
    Printers().SetPrinterInfo(static_cast<DWORD>(id), u"Hall", false, u"Mono", u"");
    ::SendMessageW(sheet->GetAssignmentPage().m_hWnd, 1125, 0, 0);
    // The row is looked for again by name, as the refilled list need not have Hall where it was.
    int row = -1;
    for (int i = 0; i < ListView_GetItemCount(list); ++i) {
        char16_t name[64] = {};
        ListView_GetItemText(list, i, 0, name, 64);
        if (std::u16string(name) == u"Hall") row = i;
    }
    ASSERT_GE(row, 0);
    char16_t klass[16] = {};
    ListView_GetItemText(list, row, 2, klass, 16);
    EXPECT_EQ(std::u16string(klass), u"Mono");
    EXPECT_FALSE(ListView_GetCheckState(list, row));
}

// ---- Read-only for a non-administrator while AdminOnly is set.

TEST_F(ConfigPagesTest, ANonAdministratorChangesOnlyThePrinterChoice)
{
    m_config->m_bAdminOnly = 1;
    m_config->m_nUseWDefault = 0;
    m_config->m_strSelectedPrinter = u"Office";
    // Both the admin-only setting and the user are in place before the sheet is opened.
    platform::security::SetProcessUserId(kNobody);
    Start();
    CParameterProps* sheet = Open();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(sheet->IsReadOnly());
    CSetup& setup = sheet->GetSetupPage();
    EXPECT_FALSE(::IsWindowEnabled(Item(setup, IDC_SETUP_DEFAULT_AT_SERVER)));
    // The printer choice stays open to an ordinary user while the other controls of the pages are
    // disabled, and it is the one edit that OK is expected to keep below.
    Choose(setup, u"Lab");

    sheet->SetActivePage(1);
    CAssignment& assignment = sheet->GetAssignmentPage();
    const HWND list = Item(assignment, IDC_ASSIGNMENT_LIST);
    EXPECT_FALSE(::IsWindowEnabled(Item(assignment, IDC_ASSIGNMENT_SEND_PROPERTIES)));
    const BOOL before = ListView_GetCheckState(list, 0);
    const int officeBefore = Record(u"Office")->m_bEnabled;
    // Works on the list control directly, and the page answers the change by putting the old state
    // back before the call returns, so the next line already sees it undone.
    ListView_SetCheckState(list, 0, !before);
    EXPECT_EQ(ListView_GetCheckState(list, 0), before) << "a check change is undone at once";
    // Select and Unselect are off in the context menu.
    HMENU menu = LoadMenuW(nullptr, MAKEINTRESOURCEW(IDR_ASSIGNMENT_MENU));
    ASSERT_NE(menu, nullptr);
    // With a row selected, a greyed Select can only come from the read-only mode and not from
    // there being nothing to select.
    ListView_SetItemState(list, 0, LVIS_SELECTED, LVIS_SELECTED);
    ::SendMessageW(assignment.m_hWnd, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu), 0);
    // EnableMenuItem returns the state the item had before the call, which is how the greyed state
    // is read here. The call also enables the item, which no longer matters because the menu is
    // destroyed next.
    EXPECT_EQ(EnableMenuItem(menu, ID_ASSIGNMENT_SELECT, MF_BYCOMMAND | MF_ENABLED) & MF_GRAYED, MF_GRAYED);
    DestroyMenu(menu);

    PressOk(sheet);
    EXPECT_EQ(std::u16string(m_config->m_strSelectedPrinter.GetString()), u"Lab") << "the printer choice is saved";
    // Compares all three printers with Office's state from before, which relies on them starting
    // out alike.
    for (const auto& name : kPrinters) EXPECT_EQ(Record(name)->m_bEnabled, officeBefore) << "no printer changed";
    EXPECT_EQ(m_window.GetConfigSheet(), nullptr) << "OK still closes the sheet";
}

// ---- OK checks every shown page before it applies any.

class FailingPage : public CMyPropertyPage {
public:
    FailingPage() : CMyPropertyPage(kTemplate) {}
    static constexpr UINT kTemplate = 990;
    // Starts inside the range, so the page is valid until a test types something else.
    DWORD m_nValue = 5;
    bool applied = false;
    void ApplyToConfiguration(CConfigApply&) override { applied = true; }

protected:
    BOOL OnInitDialog() override
    {
        CMyPropertyPage::OnInitDialog();
        // Marks the page as shown, since OK checks the pages that have been shown.
        SetShown(TRUE);
        return TRUE;
    }
    void DoDataExchange(CDataExchange* pDX) override
    {
        // The number has to be read before its range is checked: the second call tests the value
        // that the first one has just stored.
        ConfDDX_Number(pDX, 50, m_nValue);
        ConfDDV_MinMaxDWord(pDX, m_nValue, 1, 10000);
    }
};

TEST_F(ConfigPagesTest, AFieldOutOfItsRangeKeepsTheSheetOpenAndAppliesNothing)
{
    // Registered before the page is added, because activating the page builds its window from this
    // template.
    platform::dialogs::RegisterDialogTemplateText(nullptr, FailingPage::kTemplate,
                                                  "dialog \"Checked\" 0 0 200 100 WS_CHILD|WS_CAPTION\n"
                                                  "control 50 Edit \"\" 5 5 40 12 WS_TABSTOP\n");
    Start();
    CParameterProps* sheet = Open();
    ASSERT_NE(sheet, nullptr);
    // Lives on the stack while the sheet stays open to the end of the test, so it has to be taken
    // out of the sheet again before it goes out of scope.
    FailingPage checked;
    sheet->AddPage(&checked);
    Click(sheet->GetSetupPage(), IDC_SETUP_DEFAULT_AT_SERVER);
    // Brings up the page's window, without which there would be no control 50 to type into.
    sheet->SetActivePage(&checked);
    ::SetWindowTextW(::GetDlgItem(checked.m_hWnd, 50), u"10001");
    sheet->SetActivePage(0);
    ASSERT_EQ(m_boxes.size(), 1u) << "leaving the page checks it";
    // The box from leaving the page is dropped, so that the one counted next comes from OK.
    m_boxes.clear();
    PressOk(sheet);
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].text, u"Enter an integer between 1 and 10000.");
    EXPECT_EQ(m_boxes[0].type & MB_ICONEXCLAMATION, UINT{MB_ICONEXCLAMATION});
    EXPECT_EQ(sheet->GetActivePage(), &checked) << "the failing page is shown";
    EXPECT_FALSE(checked.applied);
    // The click on the Setup page would have made this 0. It is still 1, so the failing page
    // stopped the others before they were applied.
    EXPECT_EQ(m_config->m_nDefaultState, 1u) << "the Setup page was not applied either";
    EXPECT_EQ(m_window.GetConfigSheet(), sheet) << "the sheet stays open";
    EXPECT_FALSE(m_quit);
    sheet->RemovePage(&checked);
}

// ---- The pages' numeric field exchange.

struct NumberCase {
    const char* what;
    const char16_t* text;
    bool isSigned;
    bool passes;
    // Wide enough for the whole range of both int and DWORD, so one column serves the two kinds of
    // field.
    long long value;
    const char16_t* message;
    friend void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.what; }
};

class NumberDialog : public CDialog {
public:
    NumberDialog(const NumberCase& c) : CDialog(991), m_case(c) {}
    // A reference, so the case must outlive the dialog; the test's parameter does.
    const NumberCase& m_case;
    // This and the 7 below are values that none of the cases enters, so a member changed by a
    // failed read is noticed.
    int m_nSigned = -7;
    DWORD m_nUnsigned = 7;
    BOOL saved = FALSE;

protected:
    // Does the whole test while the dialog is starting up: the base class first fills the field
    // from the member, then the case's text replaces that, and UpdateData reads it back. EndDialog
    // makes DoModal return without anyone pressing a button.
    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        ::SetWindowTextW(GetDlgItem(50), m_case.text);
        saved = UpdateData(TRUE);
        EndDialog(IDOK);
        return TRUE;
    }
    // The type of the member picks the overload of ConfDDX_Number, and with it the accepted range
    // and the wording of the message.
    void DoDataExchange(CDataExchange* pDX) override
    {
        if (m_case.isSigned) {
            ConfDDX_Number(pDX, 50, m_nSigned);
        } else {
            ConfDDX_Number(pDX, 50, m_nUnsigned);
        }
    }
};

class NumberField : public ConfigPagesTest, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(NumberField, ReadsTheNumberOrSaysWhyNot)
{
    const NumberCase& c = GetParam();
    platform::dialogs::RegisterDialogTemplateText(nullptr, 991,
                                                  "dialog \"N\" 0 0 100 40 WS_POPUP|WS_CAPTION\n"
                                                  "control 50 Edit \"\" 5 5 40 12 WS_TABSTOP\n");
    NumberDialog dialog(c);
    dialog.DoModal();
    EXPECT_EQ(dialog.saved != FALSE, c.passes);
    if (c.passes) {
        EXPECT_TRUE(m_boxes.empty());
        // Both sides are compared as long long, so a large DWORD does not turn negative on the
        // way.
        EXPECT_EQ(c.isSigned ? static_cast<long long>(dialog.m_nSigned) : static_cast<long long>(dialog.m_nUnsigned), c.value);
    } else {
        ASSERT_EQ(m_boxes.size(), 1u);
        EXPECT_EQ(m_boxes[0].text, c.message);
        EXPECT_EQ(c.isSigned ? dialog.m_nSigned : static_cast<int>(dialog.m_nUnsigned), c.isSigned ? -7 : 7)
            << "the member keeps its value";
    }
}

// 4294967296 is 2^32, one more than a DWORD holds, and 2147483648 is 2^31, one more than an int
// holds. Both count as no number at all and bring the same message as letters would, not one about
// a range. Zero passes in the unsigned field, even though the message for that field speaks of a
// positive integer.
INSTANTIATE_TEST_SUITE_P(
    ConfigPages, NumberField,
    ::testing::Values(NumberCase{"blanks around", u"  12\t ", false, true, 12, nullptr},
                      NumberCase{"zero", u"0", false, true, 0, nullptr},
                      NumberCase{"negative signed", u"-40", true, true, -40, nullptr},
                      NumberCase{"letter after the digits", u"12a", false, false, 0, u"Enter a positive integer."},
                      NumberCase{"minus in an unsigned field", u"-3", false, false, 0, u"Enter a positive integer."},
                      NumberCase{"no digits", u"abc", true, false, 0, u"Enter an integer."},
                      NumberCase{"empty", u"", true, false, 0, u"Enter an integer."},
                      NumberCase{"beyond 32 bits", u"4294967296", false, false, 0, u"Enter a positive integer."},
                      NumberCase{"beyond the signed range", u"2147483648", true, false, 0, u"Enter an integer."}),
    testsupport::CaseName());

// ---- The printer class dialog.

struct ClassCase {
    const char* what;
    const char16_t* typed;
    // The dialog's result and the boxes it showed.
    INT_PTR result;
    // Null for refused input, where it is not looked at.
    const char16_t* chosen;
    std::vector<std::u16string> boxes;
    std::vector<std::u16string> classesAfter;
    friend void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.what; }
};

// Types into the class field, presses OK and then Cancel (which only counts while OK kept it open).
class DrivenClassDlg : public CPrinterClassDlg {
public:
    DrivenClassDlg(const std::u16string& typed) : CPrinterClassDlg(u"Office", u""), m_typed(typed) {}

protected:
    // Only posts the input, so it runs in order in the loop of DoModal once the dialog is up: the
    // characters, then OK, then Cancel. The letters come as single WM_CHAR messages, as from a
    // keyboard. A refused OK leaves Cancel to end the dialog, so every case finishes by itself.
    BOOL OnInitDialog() override
    {
        const BOOL result = CPrinterClassDlg::OnInitDialog();
        const HWND combo = GetDlgItem(IDC_CLASS_NAME);
        ::SetWindowTextW(combo, u"");
        for (char16_t ch : m_typed) ::PostMessageW(combo, WM_CHAR, ch, 0);
        ::PostMessageW(GetDlgItem(IDOK), BM_CLICK, 0, 0);
        ::PostMessageW(GetDlgItem(IDCANCEL), BM_CLICK, 0, 0);
        return result;
    }

private:
    std::u16string m_typed;
};

class PrinterClassDialog : public ConfigPagesTest, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(PrinterClassDialog, TakesAValidClassAndAppendsANewOneAtOnce)
{
    const ClassCase& c = GetParam();
    // Clears whatever classes the configuration came with, so that the expected lists are
    // complete.
    m_config->m_PrinterClasses.RemoveAll();
    m_config->m_PrinterClasses.AddTail(CString(u"Laser"));
    m_config->m_PrinterClasses.AddTail(CString(u"Mono"));
    // DoModal builds the dialog from this template, so it has to be registered first.
    CPrinterClassDlg::RegisterTemplate();
    DrivenClassDlg dialog(c.typed);
    EXPECT_EQ(dialog.DoModal(), c.result);
    if (c.result == IDOK) {
        EXPECT_EQ(std::u16string(dialog.m_strClass.GetString()), c.chosen);
    }
    std::vector<std::u16string> boxes;
    for (const Box& box : m_boxes) boxes.push_back(box.text);
    EXPECT_EQ(boxes, c.boxes);
    std::vector<std::u16string> classes;
    // GetNext returns the class at the position and moves on to the next; after the last one the
    // position is null and the loop ends.
    for (POSITION at = m_config->m_PrinterClasses.GetHeadPosition(); at != nullptr;) {
        classes.push_back(m_config->m_PrinterClasses.GetNext(at).GetString());
    }
    // Read from the configuration right after the dialog, with no sheet and no further OK
    // involved: a new class is in the list as soon as the dialog accepts it.
    EXPECT_EQ(classes, c.classesAfter);
}

// The limit is 7 characters, so ABCDEFG passes and ABCDEFGH does not. Known classes are compared
// without regard to case: laser adds nothing next to Laser, but the dialog still returns the word
// as it was typed. Refused input leaves the list at the two classes it began with.
INSTANTIATE_TEST_SUITE_P(
    ConfigPages, PrinterClassDialog,
    ::testing::Values(
        ClassCase{"a new class joins the list", u"Photo", IDOK, u"Photo", {}, {u"Laser", u"Mono", u"Photo"}},
        ClassCase{"a known class in other case is not added again", u"laser", IDOK, u"laser", {}, {u"Laser", u"Mono"}},
        ClassCase{"a blank inside", u"A B", IDCANCEL, nullptr, {u"Blank spaces and commas are not allowed."},
                  {u"Laser", u"Mono"}},
        ClassCase{"a comma", u"A,B", IDCANCEL, nullptr, {u"Blank spaces and commas are not allowed."}, {u"Laser", u"Mono"}},
        ClassCase{"eight letters", u"ABCDEFGH", IDCANCEL, nullptr, {u"Max. 7 characters permitted."}, {u"Laser", u"Mono"}},
        ClassCase{"seven letters", u"ABCDEFG", IDOK, u"ABCDEFG", {}, {u"Laser", u"Mono", u"ABCDEFG"}}),
    testsupport::CaseName());

}  // namespace

namespace {

// ---- The main window's messages about the sheet.

TEST_F(ConfigPagesTest, AReloadOpensAFreshSheetAtTheSamePage)
{
    Start();
    CParameterProps* first = Open(1);
    ASSERT_NE(first, nullptr);
    // An edit not yet confirmed is dropped by the reload.
    ListView_SetCheckState(Item(first->GetAssignmentPage(), IDC_ASSIGNMENT_LIST), 0,
                           !ListView_GetCheckState(Item(first->GetAssignmentPage(), IDC_ASSIGNMENT_LIST), 0));
    // Taken from the printer's record, which the unconfirmed edit has not touched. Comparing it
    // with row 0 relies on the page listing the printers in the order of the printer list.
    const BOOL shownBefore = Record(FirstPrinter())->m_bEnabled;
    ::SendMessageW(m_window.GetSafeHwnd(), WM_CONFIG_SHEET_RELOAD, 0, 0);
    // The reload replaced the sheet, so it is fetched again and the first pointer is no longer
    // used.
    CParameterProps* second = m_window.GetConfigSheet();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->GetActiveIndex(), 1);
    const HWND list = Item(second->GetAssignmentPage(), IDC_ASSIGNMENT_LIST);
    EXPECT_EQ(ListView_GetCheckState(list, 0) != FALSE, shownBefore != 0) << "the new sheet reads the values afresh";
    ::SendMessageW(m_window.GetSafeHwnd(), WM_TRAY_CALLBACK, 0, QV_TRAY_OPEN_CONFIG);
    EXPECT_EQ(m_window.GetConfigSheet(), second) << "a second open shows the one sheet";
}

// A reload renews a sheet that is open; it must not open one by itself.
TEST_F(ConfigPagesTest, AReloadWithoutASheetDoesNothing)
{
    Start();
    ::SendMessageW(m_window.GetSafeHwnd(), WM_CONFIG_SHEET_RELOAD, 0, 0);
    EXPECT_EQ(m_window.GetConfigSheet(), nullptr);
}

}  // namespace

namespace {

TEST_F(ConfigPagesTest, AFailedSaveShowsItsBoxWithoutHoldingTheConfigurationLock)
{
    Start();
    CParameterProps* sheet = Open();
    ASSERT_NE(sheet, nullptr);
    // The registry refuses from now on.
    m_config->m_bRegistryError = 1;
    bool lockFree = false;
    // Takes the place of the answerer from SetUp for the rest of the test, and tries the lock at
    // the very moment the box is up.
    platform::ui::SetMessageBoxAnswerer([&](std::u16string_view text, std::u16string_view, UINT type) {
        m_boxes.push_back({std::u16string(text), type});
        // Needs a thread of its own: a critical section can be entered again by the thread that
        // holds it, so a try from this thread would succeed even with the lock held.
        std::thread other([&] {
            // A timeout of 0 gives up at once. Waiting here would hang the test if the lock were
            // held, because the thread showing the box is itself waiting in join.
            lockFree = m_core.m_csConfig.Lock(0) != FALSE;
            if (lockFree) m_core.m_csConfig.Unlock();
        });
        other.join();
        return IDOK;
    });
    PressOk(sheet);
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].text, u"Could not write configuration.");
    EXPECT_TRUE(lockFree) << "another thread may use the configuration while the box waits for the person";
    EXPECT_EQ(m_window.GetConfigSheet(), nullptr) << "the sheet goes all the same";
}

}  // namespace
