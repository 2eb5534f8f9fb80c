/*
 * Prints spooled files one at a time through the application that Windows associates with them.
 * PrepareFileprinting creates a file under a free name, WritePrintStreamToFile fills it, and
 * AddToPrintQueue takes over its printable. ProcessPrintQueue starts at most one worker thread per
 * call, so it has to be called again for the next file. The worker prints without holding the
 * queue's lock and then moves the printable to the delete list, from which DeleteTempFiles removes
 * the file. Cleanup cuts a running print short and discards what still waits.
 */
#include "printjobs/QVFilePrnt.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "foundation/DebugLog.h"
#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Format.h"
#include "platform/Shell.h"
#include "platform/Sync.h"
#include "platform/Text.h"

namespace {

constexpr DWORD kPrintToWaitMs = 120000;
// The "open" fallback has a limit of its own too: a viewer that never ends would hold the queue.
constexpr DWORD kOpenWaitMs = 120000;
// MAX_PATH (260) less the terminating zero.
constexpr int kMaxPathCharacters = 259;
constexpr unsigned long kMaxNameNumber = 100000;

// A printable has one owner at a time and moves from queue to printing to deleteList; lock guards
// these three, busy and worker.
struct QueueState {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::unique_ptr<CQVFilePrintable>> queue;
    std::deque<std::unique_ptr<CQVFilePrintable>> deleteList;
    std::unique_ptr<CQVFilePrintable> printing;  // the file the worker prints
    // True from the start of a worker until its file is on the delete list.
    bool busy = false;
    // Stays joinable after its print has ended, so it must be joined before a new thread is
    // assigned: assigning over a joinable std::thread ends the process.
    std::thread worker;
    // Set while the queue is cleaned up: a running print stops waiting for its application.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Guards the search for a free name together with the file's creation.
    std::mutex names;
};

// Never destroyed: Cleanup may run while the process ends.
QueueState& State()
{
    static QueueState& state = *new QueueState;
    return state;
}

// Caller holds the lock.
void AddToDelList(QueueState& s, std::unique_ptr<CQVFilePrintable> printable)
{
    QV_TRACE(1, "CQVFilePrinter::AddToDelList", "adding to list: %s", printable->GetPath());
    s.deleteList.push_back(std::move(printable));
}

// The worker of one print: prints, then files the printable for deletion.
void PrintOne(CQVFilePrintable* printable)
{
    // Runs without the lock, since it can take minutes and files must still be accepted meanwhile.
    // The result is not looked at: a file that failed to print goes to the delete list too.
    printable->Print();
    QueueState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    AddToDelList(s, std::move(s.printing));
    s.busy = false;
    s.changed.notify_all();
}

// A thread that has ended is joined outside the lock.
void JoinFinishedWorker(QueueState& s, std::unique_lock<std::mutex>& held)
{
    // Taking the thread out of the state first means that no second caller can join it. The lock
    // is given up during the join, so callers must check the state again afterwards.
    std::thread finished = std::move(s.worker);
    if (!finished.joinable()) return;
    held.unlock();
    finished.join();
    held.lock();
}

// Replaces the nine characters below, so a/b:c becomes a_b_c and a separator in the name cannot
// add a directory level.
CString CleanName(const CString& name)
{
    std::u16string text = name.GetString();
    for (char16_t& c : text) {
        switch (c) {
        case u'\\':
        case u'/':
        case u':':
        case u'*':
        case u'?':
        case u'"':
        case u'<':
        case u'>':
        case u'|': c = u'_'; break;
        default: break;
        }
    }
    return CString(text);
}

// The name as one argument of a command line: in quotation marks, with the quotation marks inside it
// (and the backslashes before them) escaped, so that the name comes back exactly, whatever it holds.
std::u16string QuoteArgument(const std::u16string& text)
{
    std::u16string quoted = u"\"";
    std::size_t backslashes = 0;
    for (char16_t c : text) {
        if (c == u'\\') {
            ++backslashes;
        } else if (c == u'"') {
            // One backslash before a quotation mark becomes three: two give the backslash back,
            // the third escapes the mark.
            quoted.append(backslashes * 2 + 1, u'\\');
            backslashes = 0;
        } else {
            // Backslashes before any other character stand for themselves and are written
            // unchanged.
            quoted.append(backslashes, u'\\');
            backslashes = 0;
        }
        if (c != u'\\') quoted.push_back(c);
    }
    // Backslashes at the end are doubled, or the last one would escape the closing quotation mark.
    quoted.append(backslashes * 2, u'\\');
    quoted.push_back(u'"');
    return quoted;
}

bool Exists(const std::u16string& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

// On FALSE the printable stays on the delete list, and the next DeleteTempFiles tries again.
BOOL CQVFilePrintable::Delete()
{
    if (!DeleteFileW(m_strPath.GetString())) return FALSE;
    QV_TRACE(8, "CQVFilePrintable::Delete", "File successfully removed: %s", m_strPath);
    return TRUE;
}

// The fallback runs only if printto could not be started. A printto ended for taking too long
// still counts as TRUE, so the file is not handed out a second time.
BOOL CQVFilePrntPS::Print()
{
    if (TryPrintTo(u"printto", kPrintToWaitMs, SW_HIDE)) return TRUE;
    return TryPrintTo(u"open", kOpenWaitMs, SW_SHOWNORMAL);
}

BOOL CQVFilePrntPS::TryPrintTo(LPCWSTR verb, DWORD waitMs, int showState)
{
    const std::u16string parameters = QuoteArgument(m_strPrinterName.GetString());
    // The printer name is measured with its quotation marks and escapes: a plain name may have 257
    // characters at most.
    if (m_strPath.GetLength() > kMaxPathCharacters || static_cast<int>(parameters.size()) > kMaxPathCharacters) {
        QV_TRACE(1, "CQVFilePrntPS::TryPrintTo", "printing file: %s", m_strPath);
        return FALSE;
    }
    QV_TRACE(4, "CQVFilePrntPS::TryPrintTo", "printing file: %s", m_strPath);
    char16_t application[MAX_PATH] = {};
    // FindExecutableW reports success with a value above 32. The application's path serves only
    // the log line below.
    if (reinterpret_cast<UINT_PTR>(FindExecutableW(m_strPath.GetString(), nullptr, application)) <= 32) return FALSE;

    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // The first flag yields the process handle to wait for, which must then be closed here; the
    // second keeps error boxes from blocking the worker.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = verb;
    info.lpFile = m_strPath.GetString();
    info.lpParameters = parameters.c_str();
    info.nShow = showState;
    QV_TRACE(4, "CQVFilePrntPS::TryPrintTo", "printto for %s", m_strPath);
    if (!ShellExecuteExW(&info)) {
        QV_TRACE(1, "CQVFilePrntPS::TryPrintTo", "ShellExecuteEx failed: %d", GetLastError());
        return FALSE;
    }
    // A successful start may bring no process handle, for instance when a running application
    // takes the file over; then there is nothing to wait for.
    if (info.hProcess != nullptr) {
        // The process comes first because the lowest signalled index is reported: a print that has
        // finished counts as finished even if stop is set as well.
        const HANDLE waits[2] = {info.hProcess, State().stop};
        if (WaitForMultipleObjects(2, waits, FALSE, waitMs) != WAIT_OBJECT_0) {
            // Past its time (or the service ends): the application lets go of the file now.
            QV_TRACE(1, "CQVFilePrntPS::TryPrintTo", "%s did not finish printing %s in time, ended",
                     std::u16string(application), m_strPath);
            TerminateProcess(info.hProcess, ERROR_TIMEOUT);
            // TerminateProcess returns before the process is gone; its hold on the file ends only
            // with it, and the file is to be deleted next.
            WaitForSingleObject(info.hProcess, INFINITE);
        }
        CloseHandle(info.hProcess);
    }
    return TRUE;
}

// CREATE_NEW makes the test for an existing file and the creation one step, and share mode 0 keeps
// others out while the file is open. A handle still held is given up first, because m_hFile is
// overwritten.
BOOL CQVOutputFile::CreateExclusive(LPCWSTR path, DWORD& error)
{
    if (m_hFile != hFileNull) Abort();
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return FALSE;
    }
    m_hFile = file;
    m_bCloseOnDelete = TRUE;
    m_strFileName = path;
    error = ERROR_SUCCESS;
    return TRUE;
}

// For base name job and extension ps it tries job.ps, job_1.ps, job_2.ps and so on. A name is also
// passed over if the same name with .pdf appended exists. Once the numbers run out the last
// candidate may come back taken, and CreateExclusive then refuses it.
CString CQVFilePrinter::MakeUniqueFileName(const CString& baseName, const CString& directory, const CString& extension)
{
    if (baseName.IsEmpty()) return CString();
    std::lock_guard<std::mutex> guard(State().names);
    std::u16string path = directory.GetString();
    if (path.empty() || path.back() != u'/') path.push_back(u'/');
    path += CleanName(baseName).GetString();
    const std::u16string ext = extension.GetString();
    std::u16string candidate = path + u"." + ext;
    for (unsigned long n = 1; (Exists(candidate) || Exists(candidate + u".pdf")) && n <= kMaxNameNumber; ++n) {
        candidate = platform::Utf8ToUtf16(platform::Sprintf("%s_%lu.%s", path, n, ext));
    }
    return CString(candidate);
}

DWORD CQVFilePrinter::PrepareFileprinting(CQVOutputFile& file, const CString& baseName, const CString& directory,
                                          const CString& extension)
{
    // This start value lets the first pass run. An error other than an existing file, such as a
    // missing directory, ends the loop at once.
    DWORD error = ERROR_FILE_EXISTS;
    // Another process may take the name between the search and the creation; then the next one.
    for (int attempt = 0; attempt < 100 && (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS); ++attempt) {
        const CString name = MakeUniqueFileName(baseName, directory, extension);
        if (name.IsEmpty()) return ERROR_INVALID_NAME;
        if (file.CreateExclusive(name.GetString(), error)) return ERROR_SUCCESS;
    }
    QV_TRACE(1, "CQVFilePrinter::PrepareFileprinting", "could not create tempfile");
    return error;
}

DWORD CQVFilePrinter::WritePrintStreamToFile(CFile& file, const BYTE* data, DWORD size, int jobType)
{
    if (file.m_hFile == CFile::hFileNull) {
        QV_TRACE(1, "CQVFilePrinter::WritePrintStreamToFile", "no file open!");
        return static_cast<DWORD>(-1);
    }
    if (size == 0) return ERROR_SUCCESS;
    try {
        file.Write(data, size);
    } catch (const CFileException& e) {
        QV_TRACE(1, "CQVFilePrinter::WritePrintStreamToFile", "could not write to archive! disk full?");
        // An exception without a system error code becomes ERROR_WRITE_FAULT, so that a failed
        // write is not taken for success.
        return e.m_lOsError > 0 ? static_cast<DWORD>(e.m_lOsError) : ERROR_WRITE_FAULT;
    }
    return ERROR_SUCCESS;
}

// Only queues the file and takes ownership; printing starts with ProcessPrintQueue.
void CQVFilePrinter::AddToPrintQueue(std::unique_ptr<CQVFilePrintable> printable)
{
    if (!printable) return;
    QueueState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.queue.push_back(std::move(printable));
}

void CQVFilePrinter::ProcessPrintQueue()
{
    QueueState& s = State();
    std::unique_lock<std::mutex> held(s.lock);
    if (s.busy || s.queue.empty()) return;
    JoinFinishedWorker(s, held);
    // The join gave up the lock, so another thread may have started a print or emptied the queue.
    if (s.busy || s.queue.empty()) return;
    s.printing = std::move(s.queue.front());
    s.queue.pop_front();
    s.busy = true;
    // The raw pointer stays valid because s.printing owns the object until PrintOne moves it on.
    s.worker = std::thread(PrintOne, s.printing.get());
}

void CQVFilePrinter::DeleteTempFiles()
{
    QueueState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.deleteList.empty()) return;
    for (auto it = s.deleteList.begin(); it != s.deleteList.end();) {
        // A file that cannot be deleted yet keeps its place for the next call.
        it = (*it)->Delete() ? s.deleteList.erase(it) : std::next(it);
    }
    if (s.deleteList.empty()) QV_TRACE(8, "CQVFilePrinter::DeleteTempFiles", "list empty again");
}

void CQVFilePrinter::Cleanup()
{
    QueueState& s = State();
    // Set before waiting, so that a running print ends its application now rather than after its
    // full time limit.
    SetEvent(s.stop);
    {
        std::unique_lock<std::mutex> held(s.lock);
        s.changed.wait(held, [&] { return !s.busy; });
        JoinFinishedWorker(s, held);
        while (!s.queue.empty()) {
            AddToDelList(s, std::move(s.queue.front()));
            s.queue.pop_front();
        }
    }
    // Reset only after the worker has ended; left set, it would cut off later prints at once. The
    // lock is free again here, as DeleteTempFiles takes it itself.
    ResetEvent(s.stop);
    DeleteTempFiles();
}

// The file being printed is no longer counted.
int CQVFilePrinter::GetQueuedCount()
{
    std::lock_guard<std::mutex> guard(State().lock);
    return static_cast<int>(State().queue.size());
}

int CQVFilePrinter::GetDeleteCount()
{
    std::lock_guard<std::mutex> guard(State().lock);
    return static_cast<int>(State().deleteList.size());
}

BOOL CQVFilePrinter::IsPrinting()
{
    std::lock_guard<std::mutex> guard(State().lock);
    return State().busy ? TRUE : FALSE;
}

// Returns TRUE at once when nothing is printing, even if files still wait in the queue; FALSE
// means the time ran out.
BOOL CQVFilePrinter::WaitForPrintDone(DWORD milliseconds)
{
    QueueState& s = State();
    std::unique_lock<std::mutex> held(s.lock);
    return s.changed.wait_for(held, std::chrono::milliseconds(milliseconds), [&] { return !s.busy; }) ? TRUE : FALSE;
}
