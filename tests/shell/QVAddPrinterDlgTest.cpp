// The virtual file printer dialog over a configuration program's running configuration: the folder
// made after its yes/no box (with every missing parent), the refusals of name, class and folder, and
// the printer classes it adds.
#include "shell/QVAddPrinterDlg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Format.h"
#include "tests/shell/ConfPageTestSupport.h"
#include "tests/support/CaseName.h"

namespace {

using Dialog = conftest::Scripted<CQVAddPrinterDlg>;

struct FolderCase {
    const char* what;
    bool change;
    const char16_t* name;
    std::string folder;  // below the test's state directory; "" for none
    const char16_t* printerClass;
    std::vector<int> answers;
    INT_PTR result;
    std::vector<std::u16string> boxes;
    bool folderExists;  // afterwards
    std::vector<std::u16string> classes;
    int focusId;  // after the last OK; 0: not looked at
    friend void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.what; }
};
class FilePrinterTest : public conftest::ConfPageTest {
protected:
    void SetUp() override
    {
        ConfPageTest::SetUp();
        RegisterAddFilePrinterTemplate();
        // The list is cut down to two known classes, so the tests can compare it whole and in
        // order.
        m_config->m_PrinterClasses.RemoveAll();
        m_config->m_PrinterClasses.AddTail(u"FILE");
        m_config->m_PrinterClasses.AddTail(u"RAW");
        // A file where a folder would have to be made.
        std::ofstream(m_state.Path() + "/plain") << "x";
    }
    std::vector<std::u16string> Classes() const
    {
        std::vector<std::u16string> classes;
        const CStringList& list = m_config->m_PrinterClasses;
        // GetNext returns the element at pos and moves pos on; it becomes null after the last one.
        for (POSITION pos = list.GetHeadPosition(); pos != nullptr;) classes.emplace_back(list.GetNext(pos));
        return classes;
    }
};

class FilePrinterDialog : public FilePrinterTest, public ::testing::WithParamInterface<FolderCase> {};

const std::u16string kCreate = u"The given directory does not exist. Should it be created?";

TEST_P(FilePrinterDialog, MakesAMissingFolderOnlyWhenTold)
{
    const FolderCase& c = GetParam();
    const std::string folder = c.folder.empty() ? std::string() : m_state.Path() + "/" + c.folder;
    const CString folderText(platform::Utf8ToUtf16(folder));
    // Set before DoModal, because the boxes are answered while it is running.
    m_answers.assign(c.answers.begin(), c.answers.end());
    // The constructor with one argument opens the dialog for a new printer, the one with a name
    // for changing a printer.
    std::unique_ptr<Dialog> dialog =
        c.change ? std::make_unique<Dialog>(c.name, nullptr, nullptr) : std::make_unique<Dialog>(nullptr);
    int focusId = 0;
    // The steps run in order inside DoModal: fill the fields, press OK, read the focus. A refused
    // OK leaves the dialog open, so the third step sees which field it went back to, and the
    // script then ends the dialog with IDCANCEL. The name is typed only for a new printer, as the
    // change mode gets it from the constructor.
    dialog->steps = {[&](Dialog& d) {
                         if (!c.change) ::SetWindowTextW(d.GetDlgItem(IDC_FP_NAME), c.name);
                         ::SetWindowTextW(d.GetDlgItem(IDC_FP_FOLDER), folderText);
                         ::SetWindowTextW(d.GetDlgItem(IDC_FP_CLASS), c.printerClass);
                     },
                     [](Dialog& d) { d.Press(IDOK); },
                     [&focusId](Dialog&) { focusId = ::GetDlgCtrlID(::GetFocus()); }};
    EXPECT_EQ(dialog->DoModal(), c.result);
    EXPECT_EQ(BoxTexts(), c.boxes);
    // Without a folder there is no path to look at, so folderExists means nothing in that row.
    if (!folder.empty()) {
        EXPECT_EQ(std::filesystem::is_directory(folder), c.folderExists);
    }
    EXPECT_EQ(Classes(), c.classes);
    if (c.focusId != 0) {
        EXPECT_EQ(focusId, c.focusId);
    }
    // The members are compared only after an accepted OK. The type is FILE whatever was typed as
    // class: the rows that type raw and PDF expect it as well.
    if (c.result == IDOK) {
        EXPECT_EQ(dialog->m_strFolder, folderText);
        EXPECT_EQ(dialog->m_strName, CString(c.name));
        EXPECT_EQ(dialog->m_strType, CString(u"FILE"));
    }
    for (const conftest::Box& box : m_boxes) {
        if (box.text == kCreate) {
            // Only these bits are compared, so an icon or default button may be added to the type
            // without breaking the test.
            EXPECT_EQ(box.type & (MB_YESNO | MB_SYSTEMMODAL), MB_YESNO | MB_SYSTEMMODAL);
        }
    }
}

// The list as SetUp leaves it; rows that expect this add no class.
const std::vector<std::u16string> kClasses = {u"FILE", u"RAW"};

// In "plain/sub" the parent is the ordinary file made by SetUp, so no folder can be made there
// even after yes. "." is the state directory itself and exists already. The rows refused for their
// name or class give a folder that is missing, yet expect no question about making it: these
// checks come before the folder is touched. ABCDEFGHIJ has 10 characters where 7 are allowed.
INSTANTIATE_TEST_SUITE_P(
    ConfPages, FilePrinterDialog,
    ::testing::Values(
        FolderCase{"a missing folder and its parents are made after yes", false, u"Files", "out/a/b", u"FILE", {IDYES},
                   IDOK, {kCreate}, true, kClasses, 0},
        FolderCase{"no makes nothing and keeps the dialog on the folder", false, u"Files", "out/a", u"FILE", {IDNO},
                   IDCANCEL, {kCreate}, false, kClasses, IDC_FP_FOLDER},
        FolderCase{"a folder that cannot be made says so", false, u"Files", "plain/sub", u"FILE", {IDYES}, IDCANCEL,
                   {kCreate, u"The directory could not be created"}, false, kClasses, IDC_FP_FOLDER},
        FolderCase{"an existing folder asks nothing", false, u"Files", ".", u"FILE", {}, IDOK, {}, true, kClasses, 0},
        FolderCase{"no folder is refused without a word", false, u"Files", "", u"FILE", {}, IDCANCEL, {}, false, kClasses,
                   IDC_FP_FOLDER},
        FolderCase{"a new printer needs a name", false, u"", "out", u"FILE", {}, IDCANCEL, {u"Please enter a valid name"},
                   false, kClasses, IDC_FP_NAME},
        FolderCase{"a class with a blank is refused", true, u"Files", "out", u"A B", {}, IDCANCEL,
                   {u"Blank spaces and commas are not allowed."}, false, kClasses, IDC_FP_CLASS},
        FolderCase{"a class with a comma is refused", true, u"Files", "out", u"A,B", {}, IDCANCEL,
                   {u"Blank spaces and commas are not allowed."}, false, kClasses, IDC_FP_CLASS},
        FolderCase{"a class of 10 characters is refused", true, u"Files", "out", u"ABCDEFGHIJ", {}, IDCANCEL,
                   {u"Max. 7 characters permitted."}, false, kClasses, IDC_FP_CLASS},
        FolderCase{"a lower-case form of a listed class is not added again", true, u"Files", ".", u"raw", {}, IDOK, {},
                   true, kClasses, 0},
        FolderCase{"a new class is appended at once", true, u"Files", ".", u"PDF", {}, IDOK, {}, true,
                   {u"FILE", u"RAW", u"PDF"}, 0}),
    testsupport::CaseName{});

TEST_F(FilePrinterTest, AFolderPathOf300CharactersIsCutTo260BeforeItIsMade)
{
    const std::string base = m_state.Path() + "/";
    // A slash goes in at each length that divides by 50 and keeps each added part of the path at
    // 49 characters or fewer; one name of some 250 characters could exceed what a file system
    // takes.
    std::string folder = base;
    while (folder.size() < 300) folder += folder.size() % 50 == 0 ? '/' : 'd';
    // With a base shorter than 250 characters the last slash stands at index 250, so the cut path
    // ends in a name of 9 letters and the full one in a name of 49. They are different folders,
    // and that is why the full one must not exist afterwards.
    const std::string cut = folder.substr(0, QV_MAX_FOLDER_PATH);
    m_answers = {IDYES};
    Dialog dialog(nullptr);
    std::u16string shown;
    // The field's limit is raised to 400 before the 300 characters go in, so the field itself
    // cannot be what shortens the text and the cut has to come from the dialog.
    dialog.steps = {[&](Dialog& d) {
                        ::SetWindowTextW(d.GetDlgItem(IDC_FP_NAME), u"Files");
                        ::SendMessageW(d.GetDlgItem(IDC_FP_FOLDER), EM_LIMITTEXT, 400, 0);
                        ::SetWindowTextW(d.GetDlgItem(IDC_FP_FOLDER), platform::Utf8ToUtf16(folder).c_str());
                    },
                    [](Dialog& d) { d.Press(IDOK); }};
    EXPECT_EQ(dialog.DoModal(), IDOK);
    // The member holds the cut path too, so the stored folder is the one that was made.
    EXPECT_EQ(dialog.m_strFolder.Utf8(), cut);
    EXPECT_TRUE(std::filesystem::is_directory(cut));
    EXPECT_FALSE(std::filesystem::exists(folder));
}

struct HeadingCase {
    const char* what;
    bool change;
    const char16_t* heading;
    bool nameEnabled, classEnabled;
    friend void PrintTo(const HeadingCase& c, std::ostream* os) { *os << c.what; }
};
class FilePrinterModes : public FilePrinterTest, public ::testing::WithParamInterface<HeadingCase> {};

TEST_P(FilePrinterModes, ShowTheirHeadingAndFields)
{
    const HeadingCase& c = GetParam();
    std::unique_ptr<Dialog> dialog =
        c.change ? std::make_unique<Dialog>(u"Files", u"/tmp", nullptr) : std::make_unique<Dialog>(nullptr);
    // The texts and states are copied out during the step, because the controls are gone when
    // DoModal returns.
    std::u16string heading, type;
    BOOL nameEnabled = FALSE, classEnabled = FALSE;
    dialog->steps = {[&](Dialog& d) {
        heading = conftest::TextOf(d.GetDlgItem(IDC_FP_HEADING));
        type = conftest::TextOf(d.GetDlgItem(IDC_FP_CLASS));
        nameEnabled = ::IsWindowEnabled(d.GetDlgItem(IDC_FP_NAME));
        classEnabled = ::IsWindowEnabled(d.GetDlgItem(IDC_FP_CLASS));
    }};
    // Nothing is pressed here, so the script ends the dialog and the result is IDCANCEL.
    EXPECT_EQ(dialog->DoModal(), IDCANCEL);
    EXPECT_EQ(heading, c.heading);
    EXPECT_EQ(type, u"FILE");
    // BOOL is any nonzero value for true, so it is turned into a bool before the comparison.
    EXPECT_EQ(nameEnabled != FALSE, c.nameEnabled);
    EXPECT_EQ(classEnabled != FALSE, c.classEnabled);
}

// A new printer takes a name but keeps its class; a changed one keeps its name and takes a class.
// That is why the rows of FolderCase that test a class all use the change mode.
INSTANTIATE_TEST_SUITE_P(ConfPages, FilePrinterModes,
                         ::testing::Values(HeadingCase{"add", false, u"Add new virtual file printer", true, false},
                                           HeadingCase{"change", true, u"Change virtual file printer", false, true}),
                         testsupport::CaseName{});

}  // namespace
