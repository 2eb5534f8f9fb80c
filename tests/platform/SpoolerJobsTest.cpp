/*
 * Follows print jobs from StartDocPrinter through writes to their end, abort or cancellation, and
 * checks what reaches the output directory and what the job record says. Most tests print to
 * "Out", whose jobs become files, while "Void" serves where only the record matters. A handle
 * carries one open document at a time, so each test starts, writes and then ends or aborts in that
 * order, except where breaking the order is the point. Results are read from two sides: the
 * directory through Entries and ReadAll, and the spooler's records through Job.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/Security.h"
#include "platform/Spooler.h"
#include "platform/SpoolerFaults.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "tests/platform/SpoolerFixture.h"
#include "tests/support/CaseName.h"

using namespace spoolertest;
namespace faults = platform::spooler::faults;
namespace fs = std::filesystem;

namespace {

// Binary mode and stream-buffer iterators keep NUL bytes and white space as they are. A file that
// cannot be opened reads as an empty string.
std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lists hidden files as well, so an open job's spool file shows up here. The order is unspecified;
// tests index into the result only after checking that it has one entry.
std::vector<fs::path> Entries(const fs::path& dir)
{
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path());
    return names;
}

// A directory printer "Out" and a printer that drops its jobs, "Void".
class Jobs : public SpoolerFixture {
protected:
    // The directory must exist by the time a job starts, or StartDocPrinter refuses it, as the
    // missing-directory case of Ports shows.
    void SetUp() override
    {
        SpoolerFixture::SetUp();
        m_out = fs::path(m_state.Path()) / "out";
        fs::create_directory(m_out);
        AddPrinter(u"Out", platform::spooler::DirectoryPort(platform::Utf8ToUtf16(m_out.string())));
        AddPrinter(u"Void", platform::spooler::kNullPort);
    }
    // Reverting first covers a test that ended while impersonating; the base then cleans up as the
    // process user.
    void TearDown() override
    {
        RevertToSelf();
        SpoolerFixture::TearDown();
    }

    static void AddPrinter(const std::u16string& name, const std::u16string& port)
    {
        platform::spooler::PrinterSettings s;
        s.name = name;
        s.driver = kDriver;
        s.port = port;
        ASSERT_EQ(platform::spooler::AddPrinter(s), ERROR_SUCCESS);
    }

    // Asks for administer access, which SetJobW needs to change a job's owner. Open passes no
    // defaults, and its handle is refused that change.
    static Printer OpenAdmin(const std::u16string& name)
    {
        std::u16string n = name;
        PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ACCESS_ADMINISTER};
        HANDLE h = nullptr;
        EXPECT_TRUE(OpenPrinterW(n.data(), &h, &defaults)) << GetLastError();
        return Printer(h);
    }

    // Returns the job id, or 0 on failure with the reason in GetLastError. A null datatype is
    // handed on as null, so the printer's own applies. The strings are local copies because
    // DOC_INFO_1W holds pointers to writable text.
    static DWORD Start(HANDLE printer, const char16_t* datatype = u"RAW", const char16_t* document = u"Report")
    {
        std::u16string doc = document;
        std::u16string type = datatype == nullptr ? std::u16string() : std::u16string(datatype);
        DOC_INFO_1W info{doc.data(), nullptr, datatype == nullptr ? nullptr : type.data()};
        return StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&info));
    }

    // Takes data by value because WritePrinter wants a writable pointer. A successful write must
    // report the full length, zero included; after a failure the count is not looked at.
    static BOOL Write(HANDLE printer, std::string data)
    {
        DWORD written = 0;
        BOOL ok = WritePrinter(printer, data.data(), static_cast<DWORD>(data.size()), &written);
        if (ok) {
            EXPECT_EQ(written, data.size());
        }
        return ok;
    }

    // Also finds jobs that have ended or been deleted, since the spooler's list keeps their
    // records. An unknown id fails the test but returns an empty record, so the caller goes on.
    static platform::spooler::JobRecord Job(DWORD id)
    {
        for (const auto& j : platform::spooler::Jobs()) {
            if (j.id == id) return j;
        }
        ADD_FAILURE() << "no job " << id;
        return {};
    }

    fs::path m_out;
};

TEST_F(Jobs, CompleteJobIsOneFileWithAllItsBytes)
{
    Printer p = Open(u"Out");
    const DWORD id = Start(p.get());
    ASSERT_NE(id, 0u) << GetLastError();
    ASSERT_TRUE(StartPagePrinter(p.get()));
    ASSERT_TRUE(Write(p.get(), "first "));
    // The length is given because the text begins with a NUL; built from the bare literal, the
    // string would be empty.
    ASSERT_TRUE(Write(p.get(), std::string("\0second", 7)));
    ASSERT_TRUE(Write(p.get(), ""));
    ASSERT_TRUE(EndPagePrinter(p.get()));
    // Until the job ends, nothing but the hidden spool file is in the directory.
    for (const auto& e : Entries(m_out)) EXPECT_EQ(e.filename().string()[0], '.') << e;
    // This step turns the hidden spool file into the finished .prn file.
    ASSERT_TRUE(EndDocPrinter(p.get())) << GetLastError();

    const auto files = Entries(m_out);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".prn");
    EXPECT_EQ(ReadAll(files[0]), std::string("first \0second", 13));
    const auto job = Job(id);
    EXPECT_EQ(job.status, JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE);
    // 6 bytes from "first ", 7 from the second write and none from the empty one.
    EXPECT_EQ(job.bytes, 13u);
    EXPECT_EQ(job.pages, 1u);
    EXPECT_EQ(job.document, u"Report");
    EXPECT_EQ(job.user, platform::security::ProcessUserName());
    EXPECT_EQ(fs::path(platform::Utf16ToUtf8(job.outputPath)), files[0]);
}

// Covers both ways of giving up a job: an explicit abort, and closing the handle while the
// document is open. The inner block is there to make the Printer close before the last checks.
TEST_F(Jobs, UnfinishedJobLeavesNothing)
{
    {
        Printer p = Open(u"Out");
        const DWORD aborted = Start(p.get());
        ASSERT_TRUE(Write(p.get(), "half a job"));
        ASSERT_TRUE(AbortPrinter(p.get()));
        EXPECT_TRUE(Entries(m_out).empty());
        EXPECT_EQ(Job(aborted).status, JOB_STATUS_DELETED);
        // The handle takes another job after the abort; this one is closed with its document open.
        ASSERT_NE(Start(p.get()), 0u) << GetLastError();
        ASSERT_TRUE(Write(p.get(), "left open"));
    }
    EXPECT_TRUE(Entries(m_out).empty());
    // The second job's id was not kept, so its record is taken as the newest, at the end of the
    // list.
    EXPECT_EQ(platform::spooler::Jobs().back().status, JOB_STATUS_DELETED);
}

// Each thread writes 50 blocks of 100 bytes of its own letter, 'a' to 'h'. A file that is not 5000
// copies of one letter would mean that two jobs had mixed.
TEST_F(Jobs, JobsAtOnceEachGetTheirOwnFile)
{
    constexpr int kJobs = 8;
    std::vector<std::thread> threads;
    for (int i = 0; i < kJobs; ++i) {
        threads.emplace_back([i] {
            Printer p = Open(u"Out");
            ASSERT_NE(Start(p.get()), 0u);
            for (int n = 0; n < 50; ++n) ASSERT_TRUE(Write(p.get(), std::string(100, static_cast<char>('a' + i))));
            ASSERT_TRUE(EndDocPrinter(p.get()));
        });
    }
    for (auto& t : threads) t.join();
    const auto files = Entries(m_out);
    ASSERT_EQ(files.size(), static_cast<size_t>(kJobs));
    std::vector<bool> seen(kJobs);
    for (const auto& f : files) {
        const std::string data = ReadAll(f);
        // Has to stop the test on a wrong size, because data[0] is read next and an empty file has
        // no first byte.
        ASSERT_EQ(data.size(), 5000u);
        const int which = data[0] - 'a';
        ASSERT_GE(which, 0);
        ASSERT_LT(which, kJobs);
        EXPECT_EQ(data, std::string(5000, data[0]));
        seen[which] = true;
    }
    // With exactly eight files and all eight letters seen, no job is missing and none was written
    // twice.
    for (bool s : seen) EXPECT_TRUE(s);
}

struct DatatypeCase {
    const char* what;
    const char16_t* datatype;  // null: the printer's
    DWORD error;               // 0: the job starts
    friend void PrintTo(const DatatypeCase& c, std::ostream* os) { *os << c.what; }
};

class Datatypes : public Jobs, public ::testing::WithParamInterface<DatatypeCase> {};

// Runs on "Void" so that the jobs that do start leave no files behind.
TEST_P(Datatypes, StartDocChecksTheDatatype)
{
    Printer p = Open(u"Void");
    const DWORD id = Start(p.get(), GetParam().datatype);
    if (GetParam().error == 0) {
        ASSERT_NE(id, 0u) << GetLastError();
        // A null datatype must show up in the record as RAW, the printer's default here.
        EXPECT_EQ(Job(id).datatype, GetParam().datatype == nullptr ? u"RAW" : GetParam().datatype);
        EXPECT_TRUE(EndDocPrinter(p.get()));
    } else {
        EXPECT_EQ(id, 0u);
        EXPECT_EQ(GetLastError(), GetParam().error);
    }
}

INSTANTIATE_TEST_SUITE_P(Spooler, Datatypes,
                         ::testing::Values(DatatypeCase{"raw", u"RAW", 0}, DatatypeCase{"xps pass", u"XPS_PASS", 0},
                                           DatatypeCase{"printer default", nullptr, 0},
                                           DatatypeCase{"unknown", u"PCL6-RAW", ERROR_INVALID_DATATYPE}),
                         testsupport::CaseName());

struct PortCase {
    const char* what;
    const char16_t* port;
    DWORD error;
    friend void PrintTo(const PortCase& c, std::ostream* os) { *os << c.what; }
};

class Ports : public Jobs, public ::testing::WithParamInterface<PortCase> {};

// Adding the printer succeeds even with an unusable port; the refusal comes when a job is started.
TEST_P(Ports, PortThatCannotTakeJobsRefusesThem)
{
    AddPrinter(u"Other", GetParam().port);
    Printer p = Open(u"Other");
    EXPECT_EQ(Start(p.get()), 0u);
    EXPECT_EQ(GetLastError(), GetParam().error);
}

// An absolute directory that does not exist gives ERROR_PATH_NOT_FOUND, while a relative one, a
// device port and an empty port are not supported at all.
INSTANTIATE_TEST_SUITE_P(Spooler, Ports,
                         ::testing::Values(PortCase{"missing directory", u"DIR:/nonexistent/orv-out", ERROR_PATH_NOT_FOUND},
                                           PortCase{"relative directory", u"DIR:out", ERROR_NOT_SUPPORTED},
                                           PortCase{"device port", u"LPT1:", ERROR_NOT_SUPPORTED},
                                           PortCase{"empty", u"", ERROR_NOT_SUPPORTED}),
                         testsupport::CaseName());

// The seven bytes are counted in the record although no file is made.
TEST_F(Jobs, NullPortCountsAndDropsTheData)
{
    Printer p = Open(u"Void");
    const DWORD id = Start(p.get());
    ASSERT_TRUE(Write(p.get(), "1234567"));
    ASSERT_TRUE(EndDocPrinter(p.get()));
    EXPECT_EQ(Job(id).bytes, 7u);
    EXPECT_TRUE(Entries(m_out).empty());
}

// Writing or ending without a document gives ERROR_SPL_NO_STARTDOC, and a second start gives
// ERROR_INVALID_PRINTER_STATE. The refused start must leave the open document intact, so it still
// ends as one file.
TEST_F(Jobs, CallsOutOfOrderFail)
{
    Printer p = Open(u"Out");
    DWORD written = 0;
    char byte = 'x';
    EXPECT_FALSE(WritePrinter(p.get(), &byte, 1, &written));
    EXPECT_EQ(GetLastError(), ERROR_SPL_NO_STARTDOC);
    EXPECT_FALSE(EndDocPrinter(p.get()));
    EXPECT_EQ(GetLastError(), ERROR_SPL_NO_STARTDOC);
    ASSERT_NE(Start(p.get()), 0u);
    EXPECT_EQ(Start(p.get()), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PRINTER_STATE);
    EXPECT_TRUE(EndDocPrinter(p.get()));
    EXPECT_EQ(Entries(m_out).size(), 1u);
}

TEST_F(Jobs, InjectedFaultsRefuseTheJobOrFailTheNthWrite)
{
    faults::FailCall(faults::Call::StartDocPrinter, ERROR_ACCESS_DENIED, {u"Out", 0, 1});
    Printer p = Open(u"Out");
    EXPECT_EQ(Start(p.get()), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // Lets two writes pass and fails one, so "3" is refused and "4" goes through again. The
    // injected code reads as a cancellation, but the job itself is still alive and can be aborted.
    faults::FailCall(faults::Call::WritePrinter, ERROR_PRINT_CANCELLED, {u"Out", 2, 1});
    ASSERT_NE(Start(p.get()), 0u) << GetLastError();
    EXPECT_TRUE(Write(p.get(), "1"));
    EXPECT_TRUE(Write(p.get(), "2"));
    EXPECT_FALSE(Write(p.get(), "3"));
    EXPECT_EQ(GetLastError(), ERROR_PRINT_CANCELLED);
    EXPECT_TRUE(Write(p.get(), "4"));
    EXPECT_TRUE(AbortPrinter(p.get()));
    EXPECT_TRUE(Entries(m_out).empty());
}

// While the job is open, its spool file is the one entry in the directory, and removing it counts
// as cancelling. Both the next write and the end report this, and the end must not create an
// output file.
TEST_F(Jobs, DeletingTheSpoolFileCancelsTheJob)
{
    Printer p = Open(u"Out");
    const DWORD id = Start(p.get());
    ASSERT_TRUE(Write(p.get(), "before"));
    const auto spool = Entries(m_out);
    ASSERT_EQ(spool.size(), 1u);
    fs::remove(spool[0]);
    EXPECT_FALSE(Write(p.get(), "after"));
    EXPECT_EQ(GetLastError(), ERROR_PRINT_CANCELLED);
    EXPECT_FALSE(EndDocPrinter(p.get()));
    EXPECT_EQ(GetLastError(), ERROR_PRINT_CANCELLED);
    EXPECT_TRUE(Entries(m_out).empty());
    EXPECT_EQ(Job(id).status, JOB_STATUS_DELETED);
}

// The id and the control command are enough, with level 0 and no job data. A handle without
// administer access will do here, as the job belongs to the same user.
TEST_F(Jobs, CancelThroughSetJobStopsLaterWrites)
{
    Printer p = Open(u"Out");
    const DWORD id = Start(p.get());
    ASSERT_TRUE(SetJobW(p.get(), id, 0, nullptr, JOB_CONTROL_CANCEL));
    EXPECT_FALSE(Write(p.get(), "data"));
    EXPECT_EQ(GetLastError(), ERROR_PRINT_CANCELLED);
    EXPECT_FALSE(EndDocPrinter(p.get()));
    EXPECT_TRUE(Entries(m_out).empty());
}

// Opening and starting both run as alice. The record must keep that name after the thread reverts,
// and the handle must still be able to end the job.
TEST_F(Jobs, OwnerIsTheImpersonatedUser)
{
    HANDLE token = platform::security::CreateToken({}, u"alice");
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    Printer p = Open(u"Void");
    const DWORD id = Start(p.get());
    // Comes before the checks so that a failing ASSERT cannot leave the thread running as alice.
    RevertToSelf();
    CloseHandle(token);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(Job(id).user, u"alice");
    EXPECT_TRUE(EndDocPrinter(p.get()));
}

TEST_F(Jobs, GetJobAndSetJobChangeTheOwnerOnAnAdministratorsHandle)
{
    Printer p = OpenAdmin(u"Void");
    const DWORD id = Start(p.get());
    ASSERT_NE(id, 0u);
    DWORD needed = 0;
    // The size query is expected to fail; it supplies the buffer size for the real call.
    ASSERT_FALSE(GetJobW(p.get(), id, 2, nullptr, 0, &needed));
    ASSERT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> buffer(needed);
    ASSERT_TRUE(GetJobW(p.get(), id, 2, buffer.data(), needed, &needed)) << GetLastError();
    auto* info = reinterpret_cast<JOB_INFO_2W*>(buffer.data());
    EXPECT_EQ(info->JobId, id);
    EXPECT_EQ(std::u16string(info->pDocument), u"Report");
    EXPECT_EQ(std::u16string(info->pUserName), platform::security::ProcessUserName());
    EXPECT_EQ(info->Status, JOB_STATUS_SPOOLING);

    // The record is edited in place, with its pointers redirected to a local string that has to
    // live until SetJobW returns.
    std::u16string bob = u"bob";
    info->pUserName = bob.data();
    info->pNotifyName = bob.data();
    // Keeps the job's place in the queue, so the call changes the names and not the order.
    info->Position = JOB_POSITION_UNSPECIFIED;
    ASSERT_TRUE(SetJobW(p.get(), id, 2, buffer.data(), 0)) << GetLastError();
    EXPECT_EQ(Job(id).user, u"bob");
    EXPECT_EQ(Job(id).notifyName, u"bob");

    // The same record through a handle without administer access is refused, and the owner must
    // still be bob afterwards.
    Printer user = Open(u"Void");
    std::u16string carol = u"carol";
    info->pUserName = carol.data();
    EXPECT_FALSE(SetJobW(user.get(), id, 2, buffer.data(), 0));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Job(id).user, u"bob");

    ASSERT_TRUE(EndDocPrinter(p.get()));
    // An ended job has left the queue.
    EXPECT_FALSE(GetJobW(p.get(), id, 2, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
