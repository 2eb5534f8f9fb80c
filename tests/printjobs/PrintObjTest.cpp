// The job output on its own: the printer a job finds, the datatype and owner of its spooler job, the
// end of a job that ends normally and of one that does not, and the PostScript and PDF jobs of the
// virtual driver.
#include <gtest/gtest.h>

#include <memory>

#include "platform/File.h"
#include "platform/Sync.h"
#include "printjobs/output/PrintObj.h"
#include "tests/printjobs/JobTestSupport.h"
#include "tests/support/CaseName.h"

namespace jobtest {
namespace {

// Drives CPrinterObj directly, with no protocol connection in between. A test opens a print
// stream, writes one or more blocks through Write, and then looks at the two places where a result
// can show: the spooler's job records and the files in the printer's output directory. The
// parameterised fixtures further down derive from it.
class PrintObj : public JobTest {
protected:
    // Returns the error code of WritePrintStream, 0 on success, so an injected spooler error can
    // be compared directly. `last` ends the job. `first` marks the opening block, where the
    // virtual driver's option lines stand; plain jobs print without it.
    DWORD Write(CPrinterObj& job, const std::string& data, bool last, bool first = false)
    {
        return job.WritePrintStream(reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()),
                                    last ? TRUE : FALSE, first ? TRUE : FALSE);
    }

    static fs::path TempDir()
    {
        // Zeroed, so the path is an empty string rather than garbage if the call writes nothing.
        char16_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        return fs::path(platform::Utf16ToUtf8(temp));
    }
};

TEST_F(PrintObj, FindsThePrinterByIdOrFails)
{
    CPrinterObj job(m_core->Context());
    EXPECT_EQ(job.OpenPrintStream(m_otherId, nullptr, nullptr, CPrinterObj::JOB_PRINTER), 0);
    EXPECT_EQ(job.GetPrinterName(), u"Other");
    CPrinterObj unknown(m_core->Context());
    EXPECT_EQ(unknown.OpenPrintStream(4711, nullptr, nullptr, CPrinterObj::JOB_PRINTER), CPrinterObj::NO_PRINTER);
    // The printer ID is valid here, so only the job type 7 can cause the error.
    CPrinterObj oddType(m_core->Context());
    EXPECT_EQ(oddType.OpenPrintStream(m_outId, nullptr, nullptr, 7), static_cast<int>(CPrinterObj::UNEXPECTED_JOB_TYPE));
}

TEST_F(PrintObj, NegativeIdTakesTheDefaultPrinter)
{
    // With the Windows default switched off, the configured name decides which printer -1 stands
    // for.
    Config().m_nUseWDefault = 0;
    Config().m_strSelectedPrinter = u"Other";
    CPrinterObj job(m_core->Context());
    EXPECT_EQ(job.OpenPrintStream(-1, nullptr, nullptr, CPrinterObj::JOB_PRINTER), 0);
    EXPECT_EQ(job.GetPrinterName(), u"Other");
}

TEST_F(PrintObj, PrinterThatCannotBeOpenedFails)
{
    // The printer is in the list and its ID is found, but opening it fails. The caller gets the
    // same NO_PRINTER as for the unknown ID 4711 above.
    platform::spooler::faults::FailCall(platform::spooler::faults::Call::OpenPrinter, ERROR_ACCESS_DENIED, {u"Out"});
    CPrinterObj job(m_core->Context());
    EXPECT_EQ(job.OpenPrintStream(m_outId, nullptr, nullptr, CPrinterObj::JOB_PRINTER), CPrinterObj::NO_PRINTER);
}

TEST_F(PrintObj, JobIsOneDocumentEndedWithItsLastBlock)
{
    CPrinterObj job(m_core->Context());
    ASSERT_EQ(job.OpenPrintStream(m_outId, u"alice", u"Quarterly", CPrinterObj::JOB_PRINTER), 0);
    EXPECT_EQ(Write(job, "one,", false, true), 0u);
    EXPECT_EQ(Write(job, "two", true), 0u);
    // The block marked last has already ended the job, so this close must not start or end another
    // one; the job count of 1 below checks that.
    job.ClosePrintStream();
    EXPECT_EQ(OnlyJob(m_out), "one,two");
    const auto record = LastJob();
    EXPECT_EQ(record.document, u"Quarterly");
    EXPECT_EQ(record.datatype, u"RAW");
    EXPECT_EQ(record.user, u"alice") << "set on the job by the service";
    EXPECT_EQ(platform::spooler::Jobs().size(), 1u);
}

TEST_F(PrintObj, JobWithoutDocumentNameGetsTheDefault)
{
    CPrinterObj job(m_core->Context());
    ASSERT_EQ(job.OpenPrintStream(m_outId, nullptr, nullptr, CPrinterObj::JOB_PRINTER), 0);
    EXPECT_EQ(Write(job, "x", true), 0u);
    EXPECT_EQ(LastJob().document, u"Orvalis Job");
    EXPECT_EQ(LastJob().user, platform::security::ProcessUserName()) << "no user: no change of the owner";
}

TEST_F(PrintObj, JobNotEndedIsAbortedAtDestruction)
{
    {
        // The inner scope runs the destructor before the checks. Neither a last block nor
        // ClosePrintStream came first, so the destructor alone has to abort the job.
        CPrinterObj job(m_core->Context());
        ASSERT_EQ(job.OpenPrintStream(m_outId, nullptr, nullptr, CPrinterObj::JOB_PRINTER), 0);
        EXPECT_EQ(Write(job, "half", false), 0u);
    }
    EXPECT_TRUE(Files(m_out).empty());
    EXPECT_EQ(LastJob().status, JOB_STATUS_DELETED);
}

TEST_F(PrintObj, FailedLastBlockAbortsTheJob)
{
    // The 1 lets one write pass: "first" is accepted and "last" meets the full disk. The output
    // must then vanish although part of it was already written.
    platform::spooler::faults::FailCall(platform::spooler::faults::Call::WritePrinter, ERROR_DISK_FULL, {u"Out", 1, 0});
    CPrinterObj job(m_core->Context());
    ASSERT_EQ(job.OpenPrintStream(m_outId, nullptr, nullptr, CPrinterObj::JOB_PRINTER), 0);
    EXPECT_EQ(Write(job, "first", false), 0u);
    EXPECT_EQ(Write(job, "last", true), ERROR_DISK_FULL);
    EXPECT_TRUE(Files(m_out).empty());
}

struct DatatypeCase {
    const char* what;
    DWORD driverVersion;
    // The row that sets this uses a version 4 driver on purpose: with version 3 the result would
    // be RAW with or without the query, and the fallback would not show.
    bool driverQueryFails;
    const char16_t* datatype;
    // googletest finds this by argument-dependent lookup and prints the row's name instead of its
    // raw bytes.
    friend void PrintTo(const DatatypeCase& c, std::ostream* os) { *os << c.what; }
};

class Datatypes : public PrintObj, public ::testing::WithParamInterface<DatatypeCase> {};

TEST_P(Datatypes, DocumentUsesTheDriversRawDatatype)
{
    auto profile = platform::spooler::ExampleProfile(u"Driver Under Test");
    profile.version = GetParam().driverVersion;
    // The driver has to exist before AddPrinter refers to it by name.
    ASSERT_EQ(platform::spooler::AddDriver(profile), ERROR_SUCCESS);
    const fs::path dir = fs::path(m_state.Path()) / "third";
    fs::create_directory(dir);
    AddPrinter(u"Third", dir, u"Driver Under Test");
    // Started after the printer was added, so that the list can contain "Third" when PrinterId
    // looks for it.
    m_core->StartPrinterList();
    // Armed only now, so that adding the printer and starting the list run without the fault.
    if (GetParam().driverQueryFails)
        platform::spooler::faults::FailCall(platform::spooler::faults::Call::GetPrinterDriver, ERROR_ACCESS_DENIED);
    CPrinterObj job(m_core->Context());
    ASSERT_EQ(job.OpenPrintStream(PrinterId(u"Third"), nullptr, nullptr, CPrinterObj::JOB_PRINTER), 0);
    EXPECT_EQ(Write(job, "data", true), 0u);
    EXPECT_EQ(LastJob().datatype, GetParam().datatype);
    EXPECT_EQ(OnlyJob(dir), "data");
}

INSTANTIATE_TEST_SUITE_P(JobOutput, Datatypes,
                         ::testing::Values(DatatypeCase{"version 3 driver", 3, false, u"RAW"},
                                           DatatypeCase{"version 4 driver", 4, false, u"XPS_PASS"},
                                           DatatypeCase{"driver query fails", 4, true, u"RAW"}),
                         testsupport::CaseName());

// ---- Acting as the job's user

struct OwnerCase {
    const char* what;
    DWORD impersonate;      // TryImpersonification
    const char16_t* user;   // the job header's user
    bool setJobFails;       // the service cannot rewrite the job's user afterwards
    const char16_t* owner;  // null: the service's own account
    friend void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.what; }
};

class Owners : public PrintObj, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(Owners, OwnerIsTheJobsUser)
{
    const OwnerCase& c = GetParam();
    // A service with the right to log users on.
    platform::security::SetProcessPrivileges({{SE_TCB_NAME, false}, {SE_CHANGE_NOTIFY_NAME, true}});
    Config().m_bTryImpersonification = c.impersonate;
    // Failing GetJob is enough to stop the rewrite, which leaves impersonation as the only way to
    // another owner.
    if (c.setJobFails) platform::spooler::faults::FailCall(platform::spooler::faults::Call::GetJob, ERROR_ACCESS_DENIED);
    CPrinterObj job(m_core->Context());
    ASSERT_EQ(job.OpenPrintStream(m_outId, c.user, u"doc", CPrinterObj::JOB_PRINTER), 0);
    EXPECT_EQ(Write(job, "data", true), 0u);
    EXPECT_EQ(OnlyJob(m_out), "data") << "the job prints whatever became of the impersonation";
    EXPECT_EQ(LastJob().user, c.owner != nullptr ? std::u16string(c.owner) : platform::security::ProcessUserName());
    // The thread is itself again.
    HANDLE token = nullptr;
    // The call fails with ERROR_NO_TOKEN only when the thread carries no impersonation token, so a
    // token left behind by the job would show here. GetLastError has to be read before any other
    // call can change it.
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
    EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
}

INSTANTIATE_TEST_SUITE_P(
    JobOutput, Owners,
    ::testing::Values(OwnerCase{"impersonated account", 1, u"daemon@EXAMPLE.COM", true, u"daemon"},
                      OwnerCase{"impersonated and rewritten", 1, u"daemon@EXAMPLE.COM", false, u"daemon@EXAMPLE.COM"},
                      OwnerCase{"unknown account is only named", 1, u"ghost@EXAMPLE.COM", false, u"ghost@EXAMPLE.COM"},
                      OwnerCase{"unknown account without rewrite", 1, u"ghost@EXAMPLE.COM", true, nullptr},
                      OwnerCase{"switched off", 0, u"daemon", true, nullptr},
                      OwnerCase{"no user", 1, u"", true, nullptr}),
    testsupport::CaseName());

TEST_F(PrintObj, LogonFailsWithoutTheTcbPrivilege)
{
    // SE_TCB_NAME is not in the list at all, whereas the Owners test lists it. The same account
    // "daemon" therefore cannot be logged on, and with the rewrite blocked too, the job stays with
    // the process user.
    platform::security::SetProcessPrivileges({{SE_CHANGE_NOTIFY_NAME, true}});
    Config().m_bTryImpersonification = 1;
    platform::spooler::faults::FailCall(platform::spooler::faults::Call::GetJob, ERROR_ACCESS_DENIED);
    CPrinterObj job(m_core->Context());
    ASSERT_EQ(job.OpenPrintStream(m_outId, u"daemon", nullptr, CPrinterObj::JOB_PRINTER), 0);
    EXPECT_EQ(Write(job, "data", true), 0u);
    EXPECT_EQ(LastJob().user, platform::security::ProcessUserName());
}

// ---- PostScript and PDF jobs of the virtual driver

TEST_F(PrintObj, PdfJobIsStoredWithItsOptionLines)
{
    CPrinterObj job(m_core->Context());
    ASSERT_EQ(job.OpenPrintStream(m_outId, nullptr, u"report", CPrinterObj::JOB_PRINTER), 0);
    const std::string first = "#QVPMPS Copies=2 PageRegion=A4 Duplex\n";
    const std::string second = "%!QVPMPS Tray=2\n";
    // Both option lines and the start of the PDF arrive in one block, so the job has to split them
    // itself: the lines go to the .txt file, everything from "%PDF" on to the .pdf file.
    EXPECT_EQ(Write(job, first + second + "%PDF-1.7 body", false, true), 0u);
    EXPECT_EQ(Write(job, " more", true), 0u);
    // The stream was opened as JOB_PRINTER; the data turned it into a PDF job, which is why no
    // spooler job exists below.
    EXPECT_EQ(job.GetJobType(), CPrinterObj::JOB_FORMAT_PDF);
    EXPECT_EQ(job.GetPageRegion(), u"A4");
    job.ClosePrintStream();
    EXPECT_TRUE(Files(m_out).empty());
    EXPECT_TRUE(platform::spooler::Jobs().empty());
    EXPECT_EQ(CQVFilePrinter::GetQueuedCount(), 0) << "a PDF is stored, not printed";
    EXPECT_EQ(ReadAll(TempDir() / "report.ps.pdf"), "%PDF-1.7 body more");
    EXPECT_EQ(ReadAll(TempDir() / "report.ps.txt"), first + second);
}

TEST_F(PrintObj, PostScriptWithoutLineEndKeepsItsLine)
{
    CPrinterObj job(m_core->Context());
    ASSERT_EQ(job.OpenPrintStream(m_outId, nullptr, nullptr, CPrinterObj::JOB_PRINTER), 0);
    // No line feed ends the option line and the block is also the last, so the text must still
    // reach the file when the job ends.
    EXPECT_EQ(Write(job, "#QVPMPS no end", true, true), 0u);
    EXPECT_EQ(job.GetJobType(), CPrinterObj::JOB_FORMAT_PS);
    const fs::path file = platform::Utf16ToUtf8(job.GetOutputPath().GetString());
    EXPECT_EQ(file.filename(), "orvjob.ps") << "a job without a document name";
    job.ClosePrintStream();
    EXPECT_EQ(ReadAll(file), "#QVPMPS no end");
    // PostScript is queued for printing, unlike the PDF in the test before.
    EXPECT_EQ(CQVFilePrinter::GetQueuedCount(), 1);
    EXPECT_TRUE(platform::spooler::Jobs().empty());
}

TEST_F(PrintObj, PrintToFormatFileNotEndedIsDeleted)
{
    // Declared outside the scope because the path is needed after the job is destroyed.
    fs::path file;
    {
        CPrinterObj job(m_core->Context());
        ASSERT_EQ(job.OpenPrintStream(m_outId, nullptr, nullptr, CPrinterObj::JOB_FORMAT_PS), 0);
        EXPECT_EQ(Write(job, "%!PS partial", false, true), 0u);
        file = platform::Utf16ToUtf8(job.GetOutputPath().GetString());
        // Without this check the test would also pass if the file had never been created.
        EXPECT_TRUE(fs::exists(file));
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(CQVFilePrinter::GetQueuedCount(), 0);
}

}  // namespace
}  // namespace jobtest
