// Print jobs: StartDocPrinterW .. EndDocPrinter on a printer handle, the job queue of this process
// (GetJobW, SetJobW) and the ports that decide where a job's data goes (platform/Spooler.h).
//
// A directory port never shows a part of a job: the data goes to a hidden spool file in the
// directory, which becomes the job's file by one rename once it is complete and on disk.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Format.h"
#include "platform/Security.h"
#include "platform/Spooler.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "platform/linux/CupsQueues.h"
#include "platform/linux/PrinterHandle.h"
#include "platform/linux/SpoolerFaultPoints.h"
#include "platform/linux/SpoolerInfo.h"
#include "platform/linux/SpoolerJobs.h"
#include "platform/linux/SpoolerStore.h"

using namespace platform::spooler::detail;
namespace faults = platform::spooler::faults;

namespace {

// Limits how many jobs Jobs can report. Dropping an old entry doesn't end its job: a document
// still open is also held by byHandle.
constexpr std::size_t kHistoryLimit = 1000;

// Null discards the data and only counts its bytes, Directory spools to a file that is renamed at
// the end, and Cups passes the data to a CupsJob.
enum class PortKind { Null, Directory, Cups };

// One document from StartDocPrinterW on. It is filled in before it enters the table and changed
// only under its lock afterwards. The shared pointers in byHandle and history, and those held by
// running calls, keep it alive.
struct Job {
    std::mutex lock;
    platform::spooler::JobRecord record;
    std::u16string machine;
    std::u16string printProcessor;
    std::u16string parameters;
    std::u16string driver;
    SYSTEMTIME submitted{};
    // Kept beside `submitted` because elapsed time is taken from the tick counter, which a change
    // of the wall clock doesn't move.
    DWORD startTick = 0;
    DWORD priority = 1;
    DWORD position = 1;
    PortKind port = PortKind::Null;
    std::string directory;  // a directory port's, with its trailing '/'
    // Not empty means there is a file to delete. Publishing or discarding clears it, so
    // DiscardSpool can't remove a job file that has already been published.
    std::string spoolPath;
    // Stays -1 for the Null and Cups ports, and returns to -1 once closed so that it isn't closed
    // twice.
    int fd = -1;
    std::unique_ptr<CupsJob> cups;  // a print system queue's job
    // Set by SetJobW, or when a write finds the job cancelled or its spool file deleted. It is
    // never reset; later writes and EndDocPrinter fail with ERROR_PRINT_CANCELLED.
    bool cancelled = false;
};

// When both locks are needed, the table's is taken before a job's, as in QueuedJob. Taking the
// table lock while holding a job's could deadlock with it.
struct JobTable {
    std::mutex lock;
    unsigned generation = 0;
    DWORD nextId = 1;
    // Being in this map is what makes a job queued: ending or aborting the document removes it,
    // and GetJobW and SetJobW no longer find it.
    std::map<HANDLE, std::shared_ptr<Job>> byHandle;  // the document open on each handle
    std::deque<std::shared_ptr<Job>> history;          // every job, oldest first
};

JobTable& Table()
{
    // Allocated once and never destroyed, so calls made while the process is shutting down still
    // find a working mutex and map.
    static JobTable& table = *new JobTable;
    return table;
}

// The history belongs to one state directory. Caller holds the table lock.
void ForgetStale(JobTable& t)
{
    // Only the history is dropped when the state directory changes. Open documents stay usable,
    // and nextId runs on, so ids from before are not handed out again.
    const unsigned generation = platform::StateGeneration();
    if (t.generation == generation) return;
    t.generation = generation;
    t.history.clear();
}

// Hands out a shared pointer, so the job outlives the lock even if another thread ends the
// document meanwhile. The caller must still take the job's own lock.
std::shared_ptr<Job> OpenDocument(HANDLE printer)
{
    JobTable& t = Table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.byHandle.find(printer);
    return it == t.byHandle.end() ? nullptr : it->second;
}

// Finds and removes under one lock, so if two threads end or abort the same document, only one
// gets the job and the other gets null.
std::shared_ptr<Job> TakeDocument(HANDLE printer)
{
    JobTable& t = Table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.byHandle.find(printer);
    if (it == t.byHandle.end()) return nullptr;
    auto job = it->second;
    t.byHandle.erase(it);
    return job;
}

// A job still in the queue (its document open on some handle of the printer).
std::shared_ptr<Job> QueuedJob(DWORD jobId, const std::u16string& printer)
{
    JobTable& t = Table();
    std::lock_guard<std::mutex> guard(t.lock);
    for (auto& [handle, job] : t.byHandle) {
        // The id never changes once the job is in the table, but the lock is needed for the
        // record's other fields. It is released on return, so callers lock the job again.
        std::lock_guard<std::mutex> jobGuard(job->lock);
        if (job->record.id == jobId && platform::CompareNoCase(job->record.printer, printer) == 0) return job;
    }
    return nullptr;
}

bool KnownDatatype(std::u16string_view datatype)
{
    static const char16_t* const known[] = {u"RAW",          u"RAW [FF appended]", u"RAW [FF auto]", u"NT EMF 1.003",
                                            u"NT EMF 1.006", u"NT EMF 1.007",      u"NT EMF 1.008", u"TEXT",
                                            u"XPS_PASS"};
    for (const char16_t* k : known) {
        if (platform::CompareNoCase(k, datatype) == 0) return true;
    }
    return false;
}

// Where the port sends jobs; false with the last error for a port that takes none.
bool ParsePort(std::u16string_view port, Job& job)
{
    if (platform::CompareNoCase(port, platform::spooler::kNullPort) == 0) {
        job.port = PortKind::Null;
        return true;
    }
    // A directory port needs an absolute path: "DIR:/var/out" gives "/var/out/", while "DIR:out"
    // falls through to the print system check. The path holds at least its '/', so back() below
    // has a character to read.
    if (port.size() > 4 && platform::CompareNoCase(port.substr(0, 4), u"DIR:") == 0 && port[4] == u'/') {
        job.port = PortKind::Directory;
        job.directory = platform::Utf16ToUtf8(port.substr(4));
        if (job.directory.back() != '/') job.directory.push_back('/');
        return true;
    }
    if (auto queue = CupsQueueOfPort(port)) {
        job.port = PortKind::Cups;
        job.cups = std::make_unique<CupsJob>(*queue, job.record.datatype);
        return true;
    }
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
}

// write may take only part of the data: if 4096 of 10000 bytes go out, the loop continues with the
// remaining 5904. On failure, the bytes already written stay in the file.
bool WriteAll(int fd, const BYTE* data, std::size_t size, DWORD& error)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // A signal interrupted the call before anything was written, so the same bytes are
            // tried again.
            if (errno == EINTR) continue;
            error = platform::ErrorFromErrno(errno);
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Someone deleted the spool file: the job was taken out of the queue.
bool SpoolFileGone(const Job& job)
{
    // An open descriptor still accepts writes after its file is deleted, so write alone wouldn't
    // notice. A link count of 0 does show it. Ports without a descriptor never count as gone.
    struct stat st{};
    return job.fd >= 0 && ::fstat(job.fd, &st) == 0 && st.st_nlink == 0;
}

// Closes and deletes what the job spooled. Caller holds the job's lock.
void DiscardSpool(Job& job)
{
    // Each step checks its own state and resets it, so this works for a job at any stage,
    // including one that never had a file.
    if (job.fd >= 0) {
        ::close(job.fd);
        job.fd = -1;
    }
    if (!job.spoolPath.empty()) {
        ::unlink(job.spoolPath.c_str());
        job.spoolPath.clear();
    }
    if (job.cups) job.cups->Cancel();
}

// "job-<date>-<time>-<pid>-<job>.prn", with a number added while the name is taken.
std::string FinalName(const Job& job, unsigned attempt)
{
    // Job ids start at 1 in each process, so the process id keeps two processes printing in the
    // same second apart. If "…-812-3.prn" is taken, attempt 1 gives "…-812-3-1.prn".
    const SYSTEMTIME& t = job.submitted;
    std::string name = platform::Sprintf("job-%04u%02u%02u-%02u%02u%02u-%lu-%lu", t.wYear, t.wMonth, t.wDay, t.wHour,
                                         t.wMinute, t.wSecond, GetCurrentProcessId(), job.record.id);
    if (attempt > 0) name += platform::Sprintf("-%u", attempt);
    return job.directory + name + ".prn";
}

// Moves the spool file to a name nobody has; the caller's job file is never replaced by another's.
bool PublishSpool(Job& job, DWORD& error)
{
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        const std::string target = FinalName(job, attempt);
        // RENAME_NOREPLACE checks and renames in one step. A separate test for the name would
        // leave a gap in which another process could take it.
        if (::renameat2(AT_FDCWD, job.spoolPath.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            job.record.outputPath = platform::Utf8ToUtf16(target);
            job.spoolPath.clear();
            return true;
        }
        if (errno == EEXIST) continue;
        // Only these two errors mean that the flag or the call is unsupported. Others, such as a
        // full disk or missing permission, would not be cured by another name or by a link.
        if (errno != EINVAL && errno != ENOSYS) break;
        // A file system without the no-replace rename: a hard link cannot replace either.
        if (::link(job.spoolPath.c_str(), target.c_str()) == 0) {
            ::unlink(job.spoolPath.c_str());
            job.record.outputPath = platform::Utf8ToUtf16(target);
            job.spoolPath.clear();
            return true;
        }
        if (errno == EEXIST) continue;
        break;
    }
    // Reports the last failed rename or link, including "exists" after 1000 taken names. spoolPath
    // is still set, so the caller's DiscardSpool removes the file.
    error = platform::ErrorFromErrno(errno);
    return false;
}

void SyncDirectory(const std::string& directory)
{
    // A rename is recorded in the directory, so syncing the file alone doesn't make its new name
    // durable. Errors are ignored because the job file is already in place.
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    ::fsync(dir);
    ::close(dir);
}

// The printer handle and its printer, or nothing with the last error set.
std::shared_ptr<PrinterHandle> PrinterOf(HANDLE printer)
{
    auto handle = LookupPrinter(printer);
    if (!handle) return nullptr;
    // A handle to the server itself names no printer, so it can hold neither documents nor jobs.
    if (handle->IsServer()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return handle;
}

std::shared_ptr<Job> DocumentOf(HANDLE printer)
{
    // The handle is checked first, so a bad handle and a good one without a document give
    // different errors.
    if (!PrinterOf(printer)) return nullptr;
    auto job = OpenDocument(printer);
    if (!job) SetLastError(ERROR_SPL_NO_STARTDOC);
    return job;
}

std::u16string CallerName()
{
    DWORD size = 0;
    // The first call only asks for the size, which counts the NUL: for "ann" it is 4, and the
    // resize below cuts the name to 3. A failure gives an empty name rather than failing the job.
    GetUserNameW(nullptr, &size);
    std::u16string name(size, u'\0');
    if (size == 0 || !GetUserNameW(name.data(), &size)) return {};
    name.resize(size - 1);
    return name;
}

void WriteJobInfo(InfoWriter& w, DWORD level, const Job& job)
{
    const auto& r = job.record;
    // Unsigned subtraction stays right when the tick counter wraps: a start at 0xFFFFFF9C and a
    // present value of 100 give 200 ms.
    const DWORD elapsed = GetTickCount() - job.startTick;
    if (level == 1) {
        JOB_INFO_1W info{};
        info.JobId = r.id;
        info.pPrinterName = w.Text(r.printer);
        info.pMachineName = w.Text(job.machine);
        info.pUserName = w.Text(r.user);
        info.pDocument = w.Text(r.document);
        info.pDatatype = w.Text(r.datatype);
        info.pStatus = nullptr;
        info.Status = r.status;
        info.Priority = job.priority;
        info.Position = job.position;
        info.TotalPages = r.pages;
        info.PagesPrinted = 0;
        info.Submitted = job.submitted;
        w.Fixed(0, info);
        return;
    }
    JOB_INFO_2W info{};
    info.JobId = r.id;
    info.pPrinterName = w.Text(r.printer);
    info.pMachineName = w.Text(job.machine);
    info.pUserName = w.Text(r.user);
    info.pDocument = w.Text(r.document);
    info.pNotifyName = w.Text(r.notifyName);
    info.pDatatype = w.Text(r.datatype);
    info.pPrintProcessor = w.Text(job.printProcessor);
    info.pParameters = w.Text(job.parameters);
    info.pDriverName = w.Text(job.driver);
    info.pDevMode = nullptr;
    info.pStatus = nullptr;
    info.pSecurityDescriptor = nullptr;
    info.Status = r.status;
    info.Priority = job.priority;
    info.Position = job.position;
    info.TotalPages = r.pages;
    // The count is 64-bit but the field is not. A larger job shows the maximum instead of a
    // wrapped, small size.
    info.Size = r.bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(r.bytes);
    info.Submitted = job.submitted;
    info.Time = elapsed / 1000;
    w.Fixed(0, info);
}

}  // namespace

namespace platform::spooler::detail {

// Does nothing without an open document. The job leaves the table before its lock is taken, which
// keeps to the lock order, and its record stays in the history as deleted.
void AbortDocumentOfHandle(HANDLE printer)
{
    auto job = TakeDocument(printer);
    if (!job) return;
    std::lock_guard<std::mutex> guard(job->lock);
    DiscardSpool(*job);
    job->record.status = JOB_STATUS_DELETED;
}

}  // namespace platform::spooler::detail

namespace platform::spooler {

std::vector<JobRecord> Jobs()
{
    std::deque<std::shared_ptr<Job>> jobs;
    {
        JobTable& t = Table();
        std::lock_guard<std::mutex> guard(t.lock);
        ForgetStale(t);
        // Copies the pointers and lets go of the table before locking any job, so a job busy with
        // a long write holds up this call but not the table.
        jobs = t.history;
    }
    std::vector<JobRecord> records;
    for (auto& job : jobs) {
        std::lock_guard<std::mutex> guard(job->lock);
        records.push_back(job->record);
    }
    return records;
}

}  // namespace platform::spooler

// Returns the job's id, or 0 with the last error set. The arguments, the injected failure and the
// printer's state are checked before an id is taken or a file made, so those refusals leave
// nothing to undo.
DWORD StartDocPrinterW(HANDLE printer, DWORD level, LPBYTE docInfo)
{
    auto handle = PrinterOf(printer);
    if (!handle) return 0;
    if (level != 1) {
        SetLastError(ERROR_INVALID_LEVEL);
        return 0;
    }
    if (docInfo == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DOC_INFO_1W info{};
    // docInfo is a byte pointer with no promised alignment, so the structure is copied out instead
    // of being read in place.
    std::memcpy(&info, docInfo, sizeof info);
    if (info.pOutputFile != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    if (auto error = faults::detail::FailureFor(faults::Call::StartDocPrinter, handle->FullName())) {
        SetLastError(*error);
        return 0;
    }
    // An early refusal that saves creating a spool file. Another thread can still open a document
    // after it, so the emplace below decides.
    if (OpenDocument(printer)) {
        SetLastError(ERROR_INVALID_PRINTER_STATE);
        return 0;
    }
    auto record = handle->Current();
    if (!record) {
        SetLastError(ERROR_INVALID_PRINTER_NAME);
        return 0;
    }
    // The document's own datatype wins, then the one the handle was opened with, then the
    // printer's default, and RAW when all of these are empty.
    std::u16string datatype = info.pDatatype != nullptr ? std::u16string(info.pDatatype)
                              : !handle->Datatype().empty() ? handle->Datatype()
                                                            : record->datatype;
    if (datatype.empty()) datatype = u"RAW";
    if (!KnownDatatype(datatype)) {
        SetLastError(ERROR_INVALID_DATATYPE);
        return 0;
    }

    auto job = std::make_shared<Job>();
    // Must be set before ParsePort, which hands the datatype to the CupsJob it creates.
    job->record.datatype = datatype;
    if (!ParsePort(record->portName, *job)) return 0;
    job->record.printer = record->FullName();
    job->record.document = info.pDocName != nullptr ? std::u16string(info.pDocName) : std::u16string();
    job->record.datatype = datatype;
    job->record.user = CallerName();
    job->record.notifyName = job->record.user;
    job->record.status = JOB_STATUS_SPOOLING;
    job->machine = u"\\\\" + LocalComputerName();
    job->printProcessor = record->printProcessor;
    job->parameters = record->parameters;
    job->driver = record->driverName;
    // A printer without a priority gives its jobs 1, the lowest value SetJobW accepts.
    job->priority = record->priority == 0 ? 1 : record->priority;
    GetLocalTime(&job->submitted);
    job->startTick = GetTickCount();

    JobTable& t = Table();
    {
        // Held just for the id, which the spool file's name needs, so the file work below doesn't
        // block other threads. A start that fails later leaves a gap in the numbering.
        std::lock_guard<std::mutex> guard(t.lock);
        job->record.id = t.nextId++;
    }
    if (job->port == PortKind::Directory) {
        struct stat st{};
        // The directory must already exist; a missing one fails the start here and is not created.
        if (::stat(job->directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return 0;
        }
        // Spooled in the target directory, because a rename can't cross file systems. The leading
        // dot keeps the unfinished file out of ordinary listings.
        job->spoolPath =
            job->directory + platform::Sprintf(".spool-%lu-%lu.tmp", GetCurrentProcessId(), job->record.id);
        // O_EXCL refuses a name that already exists, even as a symbolic link, so no other file is
        // opened or cut short. Mode 0600 lets only the owner read the job.
        job->fd = ::open(job->spoolPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (job->fd < 0) {
            SetLastError(platform::ErrorFromErrno(errno));
            job->spoolPath.clear();
            return 0;
        }
    }
    {
        std::lock_guard<std::mutex> guard(t.lock);
        // Before the push, so that a change of state directory clears the older jobs and not this
        // one.
        ForgetStale(t);
        // emplace never replaces an entry. If another thread opened a document on this handle
        // first, that one stays, and this job's file is removed before it was ever visible in the
        // table.
        if (!t.byHandle.emplace(printer, job).second) {
            DiscardSpool(*job);
            SetLastError(ERROR_INVALID_PRINTER_STATE);
            return 0;
        }
        t.history.push_back(job);
        while (t.history.size() > kHistoryLimit) t.history.pop_front();
    }
    return job->record.id;
}

BOOL StartPagePrinter(HANDLE printer)
{
    auto job = DocumentOf(printer);
    if (!job) return FALSE;
    std::lock_guard<std::mutex> guard(job->lock);
    // Pages are counted as they start. EndPagePrinter only checks that a document is open, and an
    // unmatched start still counts.
    ++job->record.pages;
    return TRUE;
}

BOOL EndPagePrinter(HANDLE printer) { return DocumentOf(printer) ? TRUE : FALSE; }

BOOL WritePrinter(HANDLE printer, LPVOID buffer, DWORD cbBuf, LPDWORD pcWritten)
{
    // A null buffer is accepted with a size of 0, which then writes nothing and succeeds. The
    // count is zeroed next, so later failures report 0 bytes.
    if (pcWritten == nullptr || (buffer == nullptr && cbBuf > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *pcWritten = 0;
    auto handle = PrinterOf(printer);
    if (!handle) return FALSE;
    auto job = DocumentOf(printer);
    if (!job) return FALSE;
    if (auto error = faults::detail::FailureFor(faults::Call::WritePrinter, handle->FullName())) {
        SetLastError(*error);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(job->lock);
    // Looks for a deleted spool file before each write and remembers it in `cancelled`, so that
    // SetJobW and removing the file both stop the job with the same error.
    if (job->cancelled || SpoolFileGone(*job)) {
        job->cancelled = true;
        SetLastError(ERROR_PRINT_CANCELLED);
        return FALSE;
    }
    if (job->port == PortKind::Directory) {
        DWORD error = ERROR_SUCCESS;
        if (!WriteAll(job->fd, static_cast<const BYTE*>(buffer), cbBuf, error)) {
            SetLastError(error);
            return FALSE;
        }
    }
    if (job->port == PortKind::Cups && cbBuf > 0) {
        const DWORD error =
            job->cups->Write(static_cast<const BYTE*>(buffer), cbBuf, job->record.user, job->record.document);
        if (error != ERROR_SUCCESS) {
            // A cancellation reported by the print system is kept, so EndDocPrinter fails too
            // instead of finishing the job.
            if (error == ERROR_PRINT_CANCELLED) job->cancelled = true;
            SetLastError(error);
            return FALSE;
        }
    }
    // Reached only when the port took the whole buffer. For the Null port this count is all that
    // remains of the data.
    job->record.bytes += cbBuf;
    *pcWritten = cbBuf;
    return TRUE;
}

bool platform::spooler::WriteTakenAtOnce(HANDLE printer, DWORD size)
{
    auto job = DocumentOf(printer);
    if (!job) return false;
    std::lock_guard<std::mutex> guard(job->lock);
    // Only a print system job can say how much it takes at once. Null and directory ports give
    // false, so false means "not known to be immediate" and not that the write would fail.
    if (job->cancelled || job->port != PortKind::Cups || !job->cups) return false;
    return job->cups->RoomAtOnce() >= size;
}

BOOL EndDocPrinter(HANDLE printer)
{
    auto handle = PrinterOf(printer);
    if (!handle) return FALSE;
    // Asked before the injected failure, so ending without a document reports
    // ERROR_SPL_NO_STARTDOC in either case.
    if (!DocumentOf(printer)) return FALSE;
    if (auto error = faults::detail::FailureFor(faults::Call::EndDocPrinter, handle->FullName())) {
        // A failed end leaves no part of the job behind.
        AbortDocumentOfHandle(printer);
        // Set after the clean-up, so that nothing done there can replace the error the caller
        // sees.
        SetLastError(*error);
        return FALSE;
    }
    // From here the handle is free for a new document. The check below is for another thread that
    // ended or aborted this one since the test above.
    auto job = TakeDocument(printer);
    if (!job) {
        SetLastError(ERROR_SPL_NO_STARTDOC);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(job->lock);
    if (job->cancelled || SpoolFileGone(*job)) {
        DiscardSpool(*job);
        job->record.status = JOB_STATUS_DELETED;
        SetLastError(ERROR_PRINT_CANCELLED);
        return FALSE;
    }
    if (job->port == PortKind::Directory) {
        DWORD error = ERROR_SUCCESS;
        // The data must be on disk before the rename, or a crash could leave a job file with its
        // final name but without its contents.
        if (::fsync(job->fd) != 0) error = platform::ErrorFromErrno(errno);
        // Closed even when the sync failed, so the descriptor isn't leaked. The first error is the
        // one reported.
        if (::close(job->fd) != 0 && error == ERROR_SUCCESS) error = platform::ErrorFromErrno(errno);
        job->fd = -1;
        // PublishSpool runs only if sync and close succeeded, and sets `error` itself when it
        // fails, so the block below handles all three failures.
        if (error == ERROR_SUCCESS && PublishSpool(*job, error)) SyncDirectory(job->directory);
        if (error != ERROR_SUCCESS) {
            DiscardSpool(*job);
            job->record.status = JOB_STATUS_DELETED | JOB_STATUS_ERROR;
            SetLastError(error);
            return FALSE;
        }
    }
    if (job->port == PortKind::Cups) {
        const DWORD error = job->cups->Finish(job->record.user, job->record.document);
        if (error != ERROR_SUCCESS) {
            job->record.status = JOB_STATUS_DELETED | JOB_STATUS_ERROR;
            SetLastError(error);
            return FALSE;
        }
    }
    job->record.status = JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE;
    return TRUE;
}

BOOL AbortPrinter(HANDLE printer)
{
    if (!DocumentOf(printer)) return FALSE;
    AbortDocumentOfHandle(printer);
    return TRUE;
}

BOOL GetJobW(HANDLE printer, DWORD jobId, DWORD level, LPBYTE jobInfo, DWORD cbBuf, LPDWORD pcbNeeded)
{
    if (pcbNeeded == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *pcbNeeded = 0;
    auto handle = PrinterOf(printer);
    if (!handle) return FALSE;
    if (level != 1 && level != 2) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    if (auto error = faults::detail::FailureFor(faults::Call::GetJob, handle->FullName())) {
        SetLastError(*error);
        return FALSE;
    }
    // Only jobs with an open document are found. A finished job is still listed by Jobs, but gives
    // ERROR_INVALID_PARAMETER here.
    auto job = QueuedJob(jobId, handle->FullName());
    if (!job) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(job->lock);
    if (job->cups && job->cups->Id() > 0) {
        if (const DWORD status = job->cups->Status(); status != 0) {
            // The print system's state replaces the local one, such as spooling, except that a
            // pending deletion stays visible. A status of 0 leaves the record as it was.
            job->record.status = (job->record.status & JOB_STATUS_DELETING) | status;
        }
    }
    // The job's lock is held across both passes. If SetJobW could lengthen a text between them,
    // the writing pass would run past the size just checked.
    return PackInfo(
        faults::Call::GetJob, handle->FullName(), level == 1 ? sizeof(JOB_INFO_1W) : sizeof(JOB_INFO_2W),
        [&](InfoWriter& w) { WriteJobInfo(w, level, *job); }, jobInfo, cbBuf, pcbNeeded);
}

BOOL SetJobW(HANDLE printer, DWORD jobId, DWORD level, LPBYTE jobInfo, DWORD command)
{
    auto handle = PrinterOf(printer);
    if (!handle) return FALSE;
    auto job = QueuedJob(jobId, handle->FullName());
    if (!job) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(job->lock);
    if (level == 0) {
        switch (command) {
        case JOB_CONTROL_CANCEL:
        case JOB_CONTROL_DELETE:
            // Only marks the job and cancels its print system part. The document stays open on its
            // handle until the application ends or aborts it, which is when a spool file is
            // removed.
            job->cancelled = true;
            job->record.status |= JOB_STATUS_DELETING;
            if (job->cups) job->cups->Cancel();
            return TRUE;
        case JOB_CONTROL_PAUSE:
        case JOB_CONTROL_RESUME:
        case JOB_CONTROL_RESTART: return TRUE;
        default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
        }
    }
    if ((level != 1 && level != 2) || jobInfo == nullptr || command != 0) {
        // An unsupported level is reported ahead of a missing buffer or a command given with a
        // level other than 0.
        SetLastError(level != 1 && level != 2 ? ERROR_INVALID_LEVEL : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    LPWSTR user = nullptr;
    LPWSTR document = nullptr;
    LPWSTR notify = nullptr;
    DWORD priority = 0;
    DWORD position = 0;
    if (level == 1) {
        JOB_INFO_1W info{};
        std::memcpy(&info, jobInfo, sizeof info);
        user = info.pUserName;
        document = info.pDocument;
        priority = info.Priority;
        position = info.Position;
    } else {
        JOB_INFO_2W info{};
        std::memcpy(&info, jobInfo, sizeof info);
        user = info.pUserName;
        document = info.pDocument;
        notify = info.pNotifyName;
        priority = info.Priority;
        position = info.Position;
    }
    // Passing the current name back is no change, so a caller can send what GetJobW returned
    // without administrator access. The comparison is exact, case included.
    const bool changesUser = user != nullptr && std::u16string_view(user) != job->record.user;
    // Tested before the first assignment, so a refused call changes none of the job's fields.
    if (changesUser && (handle->Access() & PRINTER_ACCESS_ADMINISTER) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Null texts mean "leave as it is", while an empty text does replace the old one. Level 1 has
    // no notify name, so that stays null.
    if (user != nullptr) job->record.user = user;
    if (document != nullptr) job->record.document = document;
    if (notify != nullptr) job->record.notifyName = notify;
    // A priority outside 1 to 99 is ignored rather than refused: 0 or 120 keeps the old one, and
    // the call still succeeds.
    if (priority >= 1 && priority <= 99) job->priority = priority;
    if (position != JOB_POSITION_UNSPECIFIED) job->position = position;
    return TRUE;
}
