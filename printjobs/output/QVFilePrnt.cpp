#include "printjobs/output/QVFilePrnt.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/log/DebugLog.h"
#include "foundation/common/WinHandle.h"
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
constexpr std::size_t kMaxPathCharacters = 259;
// A file name part may hold 255 characters on Windows and 255 bytes on the platform's file system;
// counted in UTF-8 bytes, a name keeps within both.
constexpr std::size_t kMaxNameBytes = 255;
// ".pdf" and ".txt", appended to the path of a stored PDF job.
constexpr std::size_t kAppendedChars = 4;
constexpr unsigned long kMaxNameNumber = 100000;

struct QueueState {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::unique_ptr<CQVFilePrintable>> queue;
    std::deque<std::unique_ptr<CQVFilePrintable>> deleteList;
    std::unique_ptr<CQVFilePrintable> printing;  // the file the worker prints
    bool busy = false;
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
    std::thread finished = std::move(s.worker);
    if (!finished.joinable()) return;
    held.unlock();
    finished.join();
    held.lock();
}

// Every character that Windows does not allow in a file name becomes '_' (\ / : * ? " < > | and the
// control characters), so the name never leaves its directory.
std::u16string CleanName(const CString& name)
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
        default:
            if (c < 0x20) c = u'_';
            break;
        }
    }
    return text;
}

// Bytes of the character at `at` in UTF-8, and in `units` how many UTF-16 units it takes (a surrogate
// pair is one character and is never cut in two).
std::size_t Utf8Bytes(std::u16string_view text, std::size_t at, std::size_t& units)
{
    const char16_t c = text[at];
    units = 1;
    if (c < 0x80) return 1;
    if (c < 0x800) return 2;
    if (c >= 0xD800 && c <= 0xDBFF && at + 1 < text.size() && text[at + 1] >= 0xDC00 && text[at + 1] <= 0xDFFF) {
        units = 2;
        return 4;
    }
    return 3;
}

std::size_t Utf8Length(std::u16string_view text)
{
    std::size_t bytes = 0;
    std::size_t units = 1;
    for (std::size_t at = 0; at < text.size(); at += units) bytes += Utf8Bytes(text, at, units);
    return bytes;
}

// The longest start of the name within both limits, cut between characters.
std::u16string_view CutName(std::u16string_view name, std::size_t maxUnits, std::size_t maxBytes)
{
    std::size_t at = 0;
    std::size_t bytes = 0;
    while (at < name.size()) {
        std::size_t units = 1;
        const std::size_t size = Utf8Bytes(name, at, units);
        if (at + units > maxUnits || bytes + size > maxBytes) break;
        at += units;
        bytes += size;
    }
    return name.substr(0, at);
}

// "<directory>/<name><suffix>.<extension>" with the name cut so that the path, and the names made from
// it later (a stored PDF and its option text append four characters), stay within the path limit and
// the file name within the limit of its part. Empty when not one character of the name fits.
std::u16string FittingPath(const std::u16string& directory, std::u16string_view name, std::u16string_view suffix,
                           const std::u16string& extension)
{
    const std::u16string tail = std::u16string(suffix) + u"." + extension;
    const std::size_t fixedUnits = directory.size() + tail.size() + kAppendedChars;
    const std::size_t fixedBytes = Utf8Length(tail) + kAppendedChars;
    if (fixedUnits >= kMaxPathCharacters || fixedBytes >= kMaxNameBytes) return std::u16string();
    const std::u16string_view cut = CutName(name, kMaxPathCharacters - fixedUnits, kMaxNameBytes - fixedBytes);
    if (cut.empty()) return std::u16string();
    return directory + std::u16string(cut) + tail;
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
            quoted.append(backslashes * 2 + 1, u'\\');
            backslashes = 0;
        } else {
            quoted.append(backslashes, u'\\');
            backslashes = 0;
        }
        if (c != u'\\') quoted.push_back(c);
    }
    quoted.append(backslashes * 2, u'\\');
    quoted.push_back(u'"');
    return quoted;
}

bool Exists(const std::u16string& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

BOOL CQVFilePrintable::Delete()
{
    if (!DeleteFileW(m_strPath.GetString())) return FALSE;
    QV_TRACE(8, "CQVFilePrintable::Delete", "File successfully removed: %s", m_strPath);
    return TRUE;
}

BOOL CQVFilePrntPS::Print()
{
    if (TryPrintTo(u"printto", kPrintToWaitMs, SW_HIDE)) return TRUE;
    return TryPrintTo(u"open", kOpenWaitMs, SW_SHOWNORMAL);
}

BOOL CQVFilePrntPS::TryPrintTo(LPCWSTR verb, DWORD waitMs, int showState)
{
    const std::u16string parameters = QuoteArgument(m_strPrinterName.GetString());
    if (static_cast<std::size_t>(m_strPath.GetLength()) > kMaxPathCharacters || parameters.size() > kMaxPathCharacters) {
        QV_TRACE(1, "CQVFilePrntPS::TryPrintTo", "printing file: %s", m_strPath);
        return FALSE;
    }
    QV_TRACE(4, "CQVFilePrntPS::TryPrintTo", "printing file: %s", m_strPath);
    char16_t application[MAX_PATH] = {};
    if (reinterpret_cast<UINT_PTR>(FindExecutableW(m_strPath.GetString(), nullptr, application)) <= 32) return FALSE;

    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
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
    if (info.hProcess != nullptr) {
        const CWinHandle<HANDLE, CloseHandle> process(info.hProcess);
        const HANDLE waits[2] = {info.hProcess, State().stop};
        if (WaitForMultipleObjects(2, waits, FALSE, waitMs) != WAIT_OBJECT_0) {
            // Past its time (or the service ends): the application lets go of the file now.
            QV_TRACE(1, "CQVFilePrntPS::TryPrintTo", "%s did not finish printing %s in time, ended",
                     std::u16string(application), m_strPath);
            TerminateProcess(info.hProcess, ERROR_TIMEOUT);
            WaitForSingleObject(info.hProcess, INFINITE);
        }
    }
    return TRUE;
}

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

CString CQVFilePrinter::MakeUniqueFileName(const CString& baseName, const CString& directory, const CString& extension)
{
    if (baseName.IsEmpty()) return CString();
    std::lock_guard<std::mutex> guard(State().names);
    std::u16string folder = directory.GetString();
    if (folder.empty() || folder.back() != u'/') folder.push_back(u'/');
    const std::u16string name = CleanName(baseName);
    const std::u16string ext = extension.GetString();
    std::u16string candidate = FittingPath(folder, name, u"", ext);
    for (unsigned long n = 1;
         !candidate.empty() && (Exists(candidate) || Exists(candidate + u".pdf")) && n <= kMaxNameNumber; ++n) {
        candidate = FittingPath(folder, name, platform::Utf8ToUtf16(platform::Sprintf("_%lu", n)), ext);
    }
    return CString(candidate);
}

DWORD CQVFilePrinter::PrepareFileprinting(CQVOutputFile& file, const CString& baseName, const CString& directory,
                                          const CString& extension)
{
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
        return e.m_lOsError > 0 ? static_cast<DWORD>(e.m_lOsError) : ERROR_WRITE_FAULT;
    }
    return ERROR_SUCCESS;
}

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
    if (s.busy || s.queue.empty()) return;
    s.printing = std::move(s.queue.front());
    s.queue.pop_front();
    s.busy = true;
    s.worker = std::thread(PrintOne, s.printing.get());
}

void CQVFilePrinter::DeleteTempFiles()
{
    QueueState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.deleteList.empty()) return;
    for (auto it = s.deleteList.begin(); it != s.deleteList.end();) {
        it = (*it)->Delete() ? s.deleteList.erase(it) : std::next(it);
    }
    if (s.deleteList.empty()) QV_TRACE(8, "CQVFilePrinter::DeleteTempFiles", "list empty again");
}

void CQVFilePrinter::Cleanup()
{
    QueueState& s = State();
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
    ResetEvent(s.stop);
    DeleteTempFiles();
}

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

BOOL CQVFilePrinter::WaitForPrintDone(DWORD milliseconds)
{
    QueueState& s = State();
    std::unique_lock<std::mutex> held(s.lock);
    return s.changed.wait_for(held, std::chrono::milliseconds(milliseconds), [&] { return !s.busy; }) ? TRUE : FALSE;
}
