// The service logon dialog: its results for each way a person answers it, the boxes it shows, and
// what its password fields show and keep.
#include "shell/ServiceLogonDlg.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/MessageBox.h"
#include "platform/System.h"
#include "shell/OrvclntStrings.h"
#include "tests/shell/LogonDialogDriver.h"
#include "tests/support/CaseName.h"
#include "tests/support/ComputerName.h"
#include "tests/support/PamTestConfig.h"
#include "tests/support/TestStateDir.h"

namespace {

using shelltest::Click;
using shelltest::DrivenLogonDlg;
using shelltest::LogonScript;
using shelltest::Type;
using testsupport::kPamRightPassword;

using testsupport::ComputerName;

// Prepares what the dialog needs to check a password and to open: the PAM set-up, the program's
// strings and the dialog templates. Message boxes are recorded and answered with OK, texts and
// captions in separate lists so that the cases can name the texts alone.
class LogonDialog : public testsupport::StateDirTest {
protected:
    void SetUp() override
    {
        // Without the PAM module no password could be verified. The test body is then left out,
        // while TearDown still runs.
        if (!testsupport::PamTestConfig::Available()) GTEST_SKIP() << "pam_pwdfile is not installed";
        m_pam = std::make_unique<testsupport::PamTestConfig>(m_state.Path());
        RegisterProgramStrings();
        RegisterServiceLogonTemplates();
        platform::ui::SetMessageBoxAnswerer([this](std::u16string_view text, std::u16string_view caption, UINT) {
            m_boxes.push_back(std::u16string(text));
            m_captions.push_back(std::u16string(caption));
            return IDOK;
        });
    }
    // The answerer holds this, so it must not outlive the fixture.
    void TearDown() override { platform::ui::SetMessageBoxAnswerer(nullptr); }

    std::unique_ptr<testsupport::PamTestConfig> m_pam;
    std::vector<std::u16string> m_boxes;
    std::vector<std::u16string> m_captions;
};

// One way of answering the dialog. The account matters only for rows that end with
// IDLOGON_ACCOUNT_VERIFIED; the others leave it empty and it is not compared.
struct AnswerCase {
    const char* what;
    LogonScript script;
    INT_PTR result;
    std::vector<std::u16string> boxes;
    std::u16string account;  // "%" stands for this computer's name
    friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.what; }
};

class LogonAnswers : public LogonDialog, public ::testing::WithParamInterface<AnswerCase> {};

// Plays one script against an empty dialog that offers the system account, then compares the
// result and the boxes. The account and password members are checked only after a verified logon,
// the one result for which a caller needs them.
TEST_P(LogonAnswers, EachAnswerEndsWithItsResultAndBoxes)
{
    const AnswerCase& c = GetParam();
    DrivenLogonDlg dialog(nullptr, nullptr, TRUE, {c.script});
    EXPECT_EQ(dialog.DoModal(), c.result);
    EXPECT_EQ(m_boxes, c.boxes);
    // The caption is the same for each row, so it is checked here and not repeated in the table.
    for (const auto& caption : m_captions) EXPECT_EQ(caption, u"Service");
    if (c.result == IDLOGON_ACCOUNT_VERIFIED) {
        std::u16string account = c.account;
        // The computer's name differs from machine to machine, so the table writes it as a percent
        // sign: on a computer called PC, %\daemon becomes PC\daemon. A row without the sign, such
        // as .\daemon, is compared as it stands.
        if (const auto at = account.find(u'%'); at != std::u16string::npos) account.replace(at, 1, ComputerName());
        EXPECT_EQ(dialog.m_strAccountName.Str(), account);
        EXPECT_EQ(dialog.m_strPassword.Str(), kPamRightPassword);
    }
}

const std::u16string kRight = kPamRightPassword;
const std::u16string kDiffer = u"Passwords do not match";
const std::u16string kInvalid = u"Invalid user name and/or password";

// A plain daemon comes back with the computer name in front, while .\daemon comes back as typed.
// Differing passwords are reported before any logon is tried, and a refused OK leaves the dialog
// open, so those scripts go on to cancel or to correct the field, where \b clears it first.
// LocalSystem needs no password, but only in exactly that spelling: localsystem is looked up like
// any other name and refused. The network service is refused here as well.
INSTANTIATE_TEST_SUITE_P(
    Shell, LogonAnswers,
    ::testing::Values(
        AnswerCase{"system account", {Click(IDOK)}, IDLOGON_SYSTEM_ACCOUNT, {}, u""},
        AnswerCase{"named account with the right password",
                   {Click(IDC_LOGON_THIS_ACCOUNT), Type(IDC_LOGON_ACCOUNT, u"daemon"), Type(IDC_LOGON_PASSWORD, kRight),
                    Type(IDC_LOGON_CONFIRM_PASSWORD, kRight), Click(IDOK)},
                   IDLOGON_ACCOUNT_VERIFIED, {}, u"%\\daemon"},
        AnswerCase{"account typed with this computer's dot",
                   {Click(IDC_LOGON_THIS_ACCOUNT), Type(IDC_LOGON_ACCOUNT, u".\\daemon"), Type(IDC_LOGON_PASSWORD, kRight),
                    Type(IDC_LOGON_CONFIRM_PASSWORD, kRight), Click(IDOK)},
                   IDLOGON_ACCOUNT_VERIFIED, {}, u".\\daemon"},
        AnswerCase{"wrong password stays open",
                   {Click(IDC_LOGON_THIS_ACCOUNT), Type(IDC_LOGON_ACCOUNT, u"daemon"), Type(IDC_LOGON_PASSWORD, u"nope"),
                    Type(IDC_LOGON_CONFIRM_PASSWORD, u"nope"), Click(IDOK), Click(IDCANCEL)},
                   IDCANCEL, {kInvalid}, u""},
        AnswerCase{"passwords that differ stay open",
                   {Click(IDC_LOGON_THIS_ACCOUNT), Type(IDC_LOGON_ACCOUNT, u"daemon"), Type(IDC_LOGON_PASSWORD, kRight),
                    Type(IDC_LOGON_CONFIRM_PASSWORD, u"other"), Click(IDOK), Click(IDCANCEL)},
                   IDCANCEL, {kDiffer}, u""},
        AnswerCase{"corrected confirmation is accepted",
                   {Click(IDC_LOGON_THIS_ACCOUNT), Type(IDC_LOGON_ACCOUNT, u"daemon"), Type(IDC_LOGON_PASSWORD, kRight),
                    Type(IDC_LOGON_CONFIRM_PASSWORD, u"x"), Click(IDOK), Type(IDC_LOGON_CONFIRM_PASSWORD, u"\b"),
                    Type(IDC_LOGON_CONFIRM_PASSWORD, kRight), Click(IDOK)},
                   IDLOGON_ACCOUNT_VERIFIED, {kDiffer}, u"%\\daemon"},
        AnswerCase{"a named service account is refused",
                   {Click(IDC_LOGON_THIS_ACCOUNT), Type(IDC_LOGON_ACCOUNT, u"NT AUTHORITY\\NetworkService"), Click(IDOK),
                    Click(IDCANCEL)},
                   IDCANCEL, {kInvalid}, u""},
        AnswerCase{"LocalSystem typed is the system account",
                   {Click(IDC_LOGON_THIS_ACCOUNT), Type(IDC_LOGON_ACCOUNT, u"LocalSystem"), Click(IDOK)},
                   IDLOGON_SYSTEM_ACCOUNT, {}, u""},
        AnswerCase{"localsystem in lower case is looked up",
                   {Click(IDC_LOGON_THIS_ACCOUNT), Type(IDC_LOGON_ACCOUNT, u"localsystem"), Click(IDOK), Click(IDCANCEL)},
                   IDCANCEL, {kInvalid}, u""},
        AnswerCase{"an unknown account is refused",
                   {Click(IDC_LOGON_THIS_ACCOUNT), Type(IDC_LOGON_ACCOUNT, u"nosuchuser-orv"),
                    Type(IDC_LOGON_PASSWORD, kRight), Type(IDC_LOGON_CONFIRM_PASSWORD, kRight), Click(IDOK),
                    Click(IDCANCEL)},
                   IDCANCEL, {kInvalid}, u""},
        AnswerCase{"cancel", {Click(IDCANCEL)}, IDCANCEL, {}, u""}),
    testsupport::CaseName{});

// Opens the dialog with an account and password already given and presses OK without typing. The
// fields show a row of asterisks in place of the password, yet the members must hold the real one
// afterwards, or the logon check would have been made with the asterisks.
TEST_F(LogonDialog, AGivenAccountShowsAsterisksAndOkKeepsItsPassword)
{
    const std::u16string account = ComputerName() + u"\\daemon";
    DrivenLogonDlg dialog(account.c_str(), kPamRightPassword, TRUE, {{Click(IDOK)}});
    EXPECT_EQ(dialog.DoModal(), IDLOGON_ACCOUNT_VERIFIED);
    // An assertion, because the lines below index the first entry and there is none if the dialog
    // did not open.
    ASSERT_EQ(dialog.shown.size(), 1u);
    EXPECT_EQ(dialog.shown[0].account, account);
    EXPECT_EQ(dialog.shown[0].password, u"************");
    EXPECT_EQ(dialog.shown[0].confirmation, u"************");
    // A given account selects the named choice even though the system account is on offer.
    EXPECT_FALSE(dialog.shown[0].systemChecked);
    EXPECT_TRUE(dialog.shown[0].accountEnabled);
    EXPECT_EQ(dialog.m_strPassword.Str(), kPamRightPassword);
    EXPECT_EQ(dialog.m_strConfirmPassword.Str(), kPamRightPassword);
    EXPECT_TRUE(m_boxes.empty());
}

// Two dialogs for the two sides of the placeholder: typing over it gives a new password, and
// leaving or retyping it keeps the stored one.
TEST_F(LogonDialog, TypingReplacesTheAsterisksAndTwelveAsterisksKeepTheStoredPassword)
{
    const std::u16string account = ComputerName() + u"\\daemon";
    // The first key replaces the asterisks: the typed password is all the field holds.
    DrivenLogonDlg typed(account.c_str(), u"Old-pw", TRUE,
                         {{Type(IDC_LOGON_PASSWORD, kPamRightPassword), Type(IDC_LOGON_CONFIRM_PASSWORD, kPamRightPassword),
                           Click(IDOK)}});
    // Verification succeeds only if the field holds the typed password by itself. Had the keys
    // been added to the asterisks, or Old-pw been kept, the logon would be refused and the script
    // would have no further click to close the dialog.
    EXPECT_EQ(typed.DoModal(), IDLOGON_ACCOUNT_VERIFIED);
    EXPECT_EQ(typed.m_strPassword.Str(), kPamRightPassword);
    // Twelve asterisks typed into cleared fields are the asterisks, so the stored password stays.
    DrivenLogonDlg stars(account.c_str(), kPamRightPassword, TRUE,
                         {{Type(IDC_LOGON_PASSWORD, u"\b"), Type(IDC_LOGON_PASSWORD, u"************"),
                           Type(IDC_LOGON_CONFIRM_PASSWORD, u"\b"), Type(IDC_LOGON_CONFIRM_PASSWORD, u"************"),
                           Click(IDOK)}});
    // The \b in each field clears the placeholder before the asterisks are typed, so this takes
    // the path of an edited field and still has to end with the stored password.
    EXPECT_EQ(stars.DoModal(), IDLOGON_ACCOUNT_VERIFIED);
    EXPECT_EQ(stars.m_strPassword.Str(), kPamRightPassword);
    EXPECT_TRUE(m_boxes.empty());
}

// FALSE withdraws the system account. The dialog then has to open with the named choice set and
// its fields enabled, even though no account was given.
TEST_F(LogonDialog, WithoutTheSystemAccountTheDialogStartsOnANamedOne)
{
    DrivenLogonDlg dialog(nullptr, nullptr, FALSE, {{Click(IDC_LOGON_SYSTEM_ACCOUNT), Click(IDCANCEL)}});
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    ASSERT_EQ(dialog.shown.size(), 1u);
    EXPECT_FALSE(dialog.shown[0].systemEnabled);
    EXPECT_FALSE(dialog.shown[0].systemChecked);
    EXPECT_TRUE(dialog.shown[0].accountEnabled);
    // The script clicked the system radio button before cancelling. The choice stays 1, the named
    // account, because a disabled button ignores the click.
    EXPECT_EQ(dialog.m_nAccountChoice, 1) << "the disabled radio cannot be chosen";
}

// Checks the state in which the dialog opens when nothing is given, so the result of DoModal is of
// no interest and the script just closes it. Other scripts click the named account first because
// of the disabled fields seen here.
TEST_F(LogonDialog, TheSystemAccountDisablesTheAccountFields)
{
    DrivenLogonDlg dialog(nullptr, nullptr, TRUE, {{Click(IDCANCEL)}});
    dialog.DoModal();
    ASSERT_EQ(dialog.shown.size(), 1u);
    EXPECT_TRUE(dialog.shown[0].systemChecked);
    EXPECT_FALSE(dialog.shown[0].accountEnabled);
    EXPECT_FALSE(dialog.HasUserBrowser());
}

struct GrantCase {
    const char* what;
    std::u16string account;  // "%" stands for this computer's name
    BOOL granted;
    friend void PrintTo(const GrantCase& c, std::ostream* os) { *os << c.what; }
};

// Built on the plain state directory and not on LogonDialog: granting the right involves no
// password, so these cases also run where the PAM module is missing.
class GrantRight : public testsupport::StateDirTest, public ::testing::WithParamInterface<GrantCase> {};

TEST_P(GrantRight, OnlyAccountsOfThisComputerGetIt)
{
    std::u16string account = GetParam().account;
    if (const auto at = account.find(u'%'); at != std::u16string::npos) account.replace(at, 1, ComputerName());
    // Takes the account in the spellings a person may use; the expected value says whether it was
    // recognised as an account of this computer and given the right.
    EXPECT_EQ(GrantServiceLogonRight(account.c_str()), GetParam().granted);
}

// A plain name, a dot and the computer's own name all lead to the same local account. With
// ELSEWHERE in front the grant fails although daemon exists here, so the domain part has to be
// checked and not just cut off.
INSTANTIATE_TEST_SUITE_P(
    Shell, GrantRight,
    ::testing::Values(GrantCase{"an account of this computer", u"%\\daemon", TRUE},
                      GrantCase{"a bare name", u"daemon", TRUE},
                      GrantCase{"a name after a dot", u".\\daemon", TRUE},
                      GrantCase{"an unknown account", u"%\\nosuchuser-orv", FALSE},
                      GrantCase{"an account of another domain", u"ELSEWHERE\\daemon", FALSE},
                      GrantCase{"an empty name", u"", FALSE}),
    testsupport::CaseName{});

}  // namespace
