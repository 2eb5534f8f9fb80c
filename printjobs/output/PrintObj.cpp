/*
 * Takes the data of one print job block by block and passes it to a spooler printer or into a file
 * in the temp directory. OpenPrintStream picks the printer and the route, WritePrintStream
 * delivers the blocks, and ClosePrintStream or AbortPrintStream ends the job. The route is kept in
 * m_nJobType, which these methods branch on; the first block can still move a job from the printer
 * to a file when it starts with the option line marker. A spooler document is started by the first
 * write, not on opening, and m_bDocNotStarted and m_bDocOpen track it from there.
 */
#include "printjobs/output/PrintObj.h"

#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"
#include "foundation/common/WinHandle.h"
#include "platform/Error.h"
#include "platform/EventLog.h"
#include "platform/File.h"
#include "platform/Spooler.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "printers/PrinterList.h"
#include "printjobs/core/ConnectionContext.h"
#include "printjobs/output/KerberosS4U.h"

namespace {

constexpr const char16_t* kDefaultDocumentName = u"Orvalis Job";
constexpr DWORD kDriverInfoBuffer = 2000;
// The name of a print-to-format file whose job has no document name (the file is named after the
// document otherwise, cleaned of what a file name may not hold).
constexpr const char16_t* kFormatFileBaseName = u"orvjob";

constexpr std::string_view kPsMarker = "#QVPMPS";
constexpr std::string_view kPsSecondMarker = "%!QVPMPS";
constexpr std::string_view kPdfMarker = "%PDF";

bool StartsWith(const BYTE* data, DWORD size, std::string_view prefix)
{
    // The size is tested first, so a block shorter than the prefix is never read past its end.
    return size >= prefix.size() && std::memcmp(data, prefix.data(), prefix.size()) == 0;
}

// The bytes up to and including the first line feed; 0 when there is none.
DWORD LineLength(const BYTE* data, DWORD size)
{
    const void* lf = std::memchr(data, '\n', size);
    return lf == nullptr ? 0 : static_cast<DWORD>(static_cast<const BYTE*>(lf) - data) + 1;
}

// The value of "PageRegion=" in the option line, up to a line end or a blank.
CString PageRegionOf(const std::string& line)
{
    // In "#QVPMPS PageRegion=A4" plus a line feed the key is found at 8, the value begins at 19
    // and ends before 21, which gives "A4". Only the first occurrence of the key is looked at; if
    // no "=" follows it directly, the result is empty.
    const std::string key = "PageRegion";
    const std::size_t at = line.find(key);
    if (at == std::string::npos || at + key.size() >= line.size() || line[at + key.size()] != '=') return CString();
    const std::size_t begin = at + key.size() + 1;
    const std::size_t end = line.find_first_of("\n\r ", begin);
    return CString(platform::AnsiToUtf16(line.substr(begin, end == std::string::npos ? std::string::npos : end - begin)));
}

}  // namespace

CPrinterObj::CPrinterObj(CConnectionContext& context) : m_Context(context) {}

CPrinterObj::~CPrinterObj()
{
    AbortPrintStream();
}

int CPrinterObj::OpenPrintStream(int printerId, LPCWSTR userName, LPCWSTR documentName, int jobType)
{
    m_strUserName = userName != nullptr ? userName : u"";
    m_strDocumentName = documentName != nullptr ? documentName : u"";
    // Makes the first write to a printer call StartDocument.
    m_bDocNotStarted = TRUE;

    {
        // Held while the list and the configuration are in use, and taken before the list lock;
        // other code that needs both must keep this order or risk a deadlock. The block ends
        // before the printer is opened, so a slow spooler call does not hold up other users of the
        // configuration.
        CSingleLock configLock(&m_Context.ConfigLock(), TRUE);
        CPrinterList* list = m_Context.Printers();
        if (list == nullptr) return NO_PRINTER;
        CFullConfiguration* config = m_Context.Config();
        // A negative ID asks for the default printer, so its name is needed in that case alone.
        const CString defaultName = printerId < 0 && config != nullptr ? config->GetDefaultPrinterName() : CString();
        bool found = false;
        bool haveFirst = false;
        int firstId = 0;
        CString firstName;
        int firstPostScript = 0;
        int postScript = 0;
        // The record's fields are read under the list lock, which its updates take; its holder is
        // declared after the lock so that it lets go of the shared record while the lock still guards
        // the holders.
        const auto take = [&](const CPrinterInfoHolder& record) {
            m_nPrinterId = record->m_nPrinterID;
            m_strPrinterName = record->m_strName;
            postScript = record->m_bPostScript;
        };
        if (printerId >= 0) {
            // A printer named by its ID is one look in the list, however many printers it holds.
            CSingleLock listLock(&list->GetLock(), TRUE);
            CPrinterInfoHolder record;
            found = list->GetPrinterMap().Lookup(printerId, record) != FALSE;
            if (found) take(record);
        } else {
            CPrinterListIterator printers(*list);
            CPrinterInfoHolder record;
            while (!found && printers.Next(record)) {
                // The first record is remembered on the way, which saves a second pass. With
                // printers A, B and C and B as default, the loop stops at B; if the default is D,
                // it runs to the end and A is used below.
                if (!haveFirst) {
                    haveFirst = true;
                    firstId = record->m_nPrinterID;
                    firstName = record->m_strName;
                    firstPostScript = record->m_bPostScript;
                }
                found = record->m_strName == defaultName;
                if (found) take(record);
            }
        }
        // haveFirst is set only in the search by name, so an unknown ID ends in NO_PRINTER and
        // never lands on some other printer.
        if (!found && haveFirst) {
            // Without the default printer in the list, its first printer takes the job.
            found = true;
            m_nPrinterId = firstId;
            m_strPrinterName = firstName;
            postScript = firstPostScript;
        }
        if (!found) return NO_PRINTER;
        m_nJobType = jobType;
        // A printer marked as PostScript overrides the job type the caller passed, so even a
        // JOB_PRINTER job goes to a file.
        if (postScript != 0) m_nJobType = JOB_FORMAT_PS;
    }

    switch (m_nJobType) {
    case JOB_PRINTER: return DoOpenPrinter();
    case JOB_FORMAT_PS:
    case JOB_FORMAT_PDF: return static_cast<int>(PrepareFormatPrinting(m_nJobType));
    default:
        QV_TRACE(1, "CPrinterObj::OpenPrintStream", "Unexpected job type: %d", m_nJobType);
        return static_cast<int>(UNEXPECTED_JOB_TYPE);
    }
}

int CPrinterObj::DoOpenPrinter()
{
    // OpenPrinterW takes a pointer to writable characters, hence the copy.
    std::u16string name = m_strPrinterName.GetString();
    // Full access is tried first because SetJobUser changes the job's user afterwards. With the
    // default access of the second attempt a job can still be printed, and a refused SetJob is
    // only traced.
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ACCESS_ADMINISTER};
    if (!OpenPrinterW(name.data(), &m_hPrinter, &defaults)) {
        QV_TRACE(1, "CPrinterObj::DoOpenPrinter", "OpenPrinterWithID: OpenPrinter with PRINTER_ACCESS_ADMINISTER fails(%lu)",
                 GetLastError());
        if (!OpenPrinterW(name.data(), &m_hPrinter, nullptr)) {
            QV_TRACE(1, "CPrinterObj::DoOpenPrinter", "OpenPrinterWithID: Error in OpenPrinter(%lu)", GetLastError());
            // The other methods take a null handle as "no printer open", so it is set explicitly
            // after the failure.
            m_hPrinter = nullptr;
            return NO_PRINTER;
        }
    }
    QV_TRACE(4, "CPrinterObj::DoOpenPrinter", "OpenPrinterWithID: Printer:>> %s with ID:>> %d has been successfully Opened",
             m_strPrinterName, m_nPrinterId);
    return 0;
}

DWORD CPrinterObj::WritePrintStream(const BYTE* data, DWORD size, BOOL last, BOOL first)
{
    // Must come before the switch: the check can change m_nJobType, and it moves data and size
    // past the option lines so that they do not reach the output. The marker is looked for in the
    // first block only.
    if (first) {
        if (const DWORD error = CheckAndPrepareForPS(data, size)) return error;
    }
    switch (m_nJobType) {
    case JOB_PRINTER: return DoWritePrinter(data, size, last);
    case JOB_FILE_PRINTER:
    case JOB_FORMAT_PS:
    case JOB_FORMAT_PDF: return CQVFilePrinter::WritePrintStreamToFile(m_OutputFile, data, size, m_nJobType);
    default:
        QV_TRACE(1, "CPrinterObj::WritePrintStream", "Unexpected job type: %d", m_nJobType);
        return UNEXPECTED_JOB_TYPE;
    }
}

BOOL CPrinterObj::WritesAtOnce(DWORD size) const
{
    // A write that still has to start the document is answered with FALSE, since it would also
    // call StartDocument, with a possible logon. File jobs get FALSE too.
    if (m_nJobType != JOB_PRINTER || m_bDocNotStarted || !m_bDocOpen || m_hPrinter == nullptr) return FALSE;
    return platform::spooler::WriteTakenAtOnce(m_hPrinter, size) ? TRUE : FALSE;
}

DWORD CPrinterObj::DoWritePrinter(const BYTE* data, DWORD size, BOOL last)
{
    if (m_bDocNotStarted) {
        if (m_hPrinter == nullptr) {
            QV_TRACE(1, "CPrinterObj::DoWritePrinter", "DoWritePrinter called but no printer is opened");
            return ERROR_INVALID_HANDLE;
        }
        // On failure m_bDocNotStarted stays TRUE, so a further write tries to start the document
        // again.
        if (const DWORD error = StartDocument()) return error;
    }

    DWORD result = ERROR_SUCCESS;
    DWORD written = 0;
    if (!WritePrinter(m_hPrinter, const_cast<BYTE*>(data), size, &written)) {
        result = GetLastError();
        QV_TRACE(1, "CPrinterObj::DoWritePrinter", "PrintBuff: Error in WritePrinter(%d)", result);
        // This one error is answered by a single second attempt with the whole block; other errors
        // go straight to the caller.
        if (result == ERROR_INSUFFICIENT_BUFFER) {
            written = 0;
            if (WritePrinter(m_hPrinter, const_cast<BYTE*>(data), size, &written)) {
                result = ERROR_SUCCESS;
            } else {
                result = GetLastError();
                QV_TRACE(1, "CPrinterObj::DoWritePrinter", "PrintBuff: Error in WritePrinter2(%d)", result);
            }
        }
    }
    // A block the spooler took only in part would leave a hole in the job.
    if (result == ERROR_SUCCESS && written != size) {
        // If 1024 of 4096 bytes were taken, the call itself succeeded but the block still counts
        // as failed.
        QV_TRACE(1, "CPrinterObj::DoWritePrinter", "PrintBuff: WritePrinter wrote %lu of %lu bytes", written, size);
        result = ERROR_WRITE_FAULT;
    }

    // The last block ends the document whether it was written or not. A failure in an earlier
    // block leaves the document open, and AbortPrintStream can still discard it.
    if (last && m_bDocOpen) {
        if (result != ERROR_SUCCESS) {
            // The job's last block is missing: it is not printed.
            AbortPrinter(m_hPrinter);
        } else if (!EndDocPrinter(m_hPrinter)) {
            result = GetLastError();
            QV_TRACE(1, "CPrinterObj::DoWritePrinter", "PrintBuff: Error in EndDocPrinter(%d)", result);
        }
        // Cleared on both ways, so a later AbortPrintStream does not abort a document that has
        // already ended.
        m_bDocOpen = FALSE;
    }
    return result;
}

DWORD CPrinterObj::StartDocument()
{
    CString datatype;
    // An unknown driver version does not stop the job: each error of GetPreferredRawMode, even
    // NO_MEMORY, leads to RAW.
    if (GetPreferredRawMode(datatype) != ERROR_SUCCESS || datatype.IsEmpty()) {
        QV_TRACE(1, "CPrinterObj::DoWritePrinter", "GetPreferredRawMode failed. using RAW mode for printer <%s> anyway",
                 m_strPrinterName);
        datatype = u"RAW";
    }
    // DOC_INFO_1W holds plain pointers into these two strings, so they have to live until
    // StartDocPrinterW returns.
    std::u16string document = m_strDocumentName.IsEmpty() ? kDefaultDocumentName : m_strDocumentName.GetString();
    std::u16string type = datatype.GetString();
    DOC_INFO_1W info{document.data(), nullptr, type.data()};

    BOOL impersonate = FALSE;
    {
        // The flag is copied and the lock released at once, so it is not held during the logon and
        // the spooler call.
        CSingleLock lock(&m_Context.ConfigLock(), TRUE);
        if (const CFullConfiguration* config = m_Context.Config()) impersonate = config->m_bTryImpersonification;
    }
    // Declared outside the try block, because the impersonation has to last until StartDocPrinterW
    // has run; the destructor would end it earlier.
    CKerberosS4U user;
    if (impersonate && !m_strUserName.IsEmpty()) {
        try {
            user.Impersonate(m_strUserName.GetString());
        } catch (const CKerberosS4UError&) {
            // Traced where it failed; the job is started as the service and its user set below.
        }
    }
    const DWORD jobId = StartDocPrinterW(m_hPrinter, 1, reinterpret_cast<LPBYTE>(&info));
    // Read before Revert, whose system call and traces could replace the thread's last error.
    const DWORD startError = jobId == 0 ? GetLastError() : ERROR_SUCCESS;
    try {
        // Called whether or not the impersonation took place. It comes before SetJobUser, which is
        // meant to run with the rights of the service.
        user.Revert();
    } catch (const CKerberosS4UError&) {
        // Traced; the thread's identity is reverted again by the object's destructor.
    }
    if (jobId == 0) {
        QV_TRACE(1, "CPrinterObj::DoWritePrinter", "PrintBuff: Error in StartDocPrinter(%d) with '%s'", startError,
                 datatype);
        return startError;
    }
    // Set before the user is changed, since the spooler document exists from here on. A failure in
    // SetJobUser does not undo it or fail the job.
    m_bDocOpen = TRUE;
    if (!m_strUserName.IsEmpty()) SetJobUser(jobId);
    m_bDocNotStarted = FALSE;
    return ERROR_SUCCESS;
}

void CPrinterObj::SetJobUser(DWORD jobId)
{
    DWORD needed = 0;
    // Called with no buffer to learn the size; it is expected to fail. If the job cannot be read,
    // needed stays below the structure's size and the next test gives up.
    GetJobW(m_hPrinter, jobId, 2, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    if (needed < sizeof(JOB_INFO_2W) || !GetJobW(m_hPrinter, jobId, 2, buffer.data(), needed, &needed)) {
        QV_TRACE(1, "CPrinterObj::DoWritePrinter", "SetJob failed, error %d", GetLastError());
        return;
    }
    std::u16string user = m_strUserName.GetString();
    JOB_INFO_2W job{};
    // The structure is edited in a copy and put back. Its other string pointers still lead into
    // buffer, so buffer, like user, must stay alive until SetJobW is done.
    std::memcpy(&job, buffer.data(), sizeof job);
    job.pUserName = user.data();
    job.pNotifyName = user.data();
    // Leaves the job at its place in the queue; a number here would ask the spooler to move it.
    job.Position = JOB_POSITION_UNSPECIFIED;
    std::memcpy(buffer.data(), &job, sizeof job);
    if (!SetJobW(m_hPrinter, jobId, 2, buffer.data(), 0))
        QV_TRACE(1, "CPrinterObj::DoWritePrinter", "SetJob failed, error %d", GetLastError());
}

DWORD CPrinterObj::GetPreferredRawMode(CString& datatype)
{
    std::vector<BYTE> buffer(kDriverInfoBuffer, 0);
    DWORD needed = 0;
    // The fixed buffer of 2000 bytes saves the second call in the usual case. A driver that needs
    // 2600 bytes fails here with ERROR_INSUFFICIENT_BUFFER, and the call is repeated with exactly
    // 2600.
    if (!GetPrinterDriverW(m_hPrinter, nullptr, 2, buffer.data(), kDriverInfoBuffer, &needed)) {
        const DWORD error = GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER || needed == 0) {
            QV_TRACE(1, "CPrinterObj::GetPreferredRawMode",
                     "GetPrinterDriver(2) in DoWritePrinter() for printer '%s' failed with error %u (bytes needed: %u).",
                     m_strPrinterName, error, needed);
            return error;
        }
        try {
            buffer.assign(needed, 0);
        } catch (const std::bad_alloc&) {
            QV_TRACE(1, "CPrinterObj::GetPreferredRawMode", "Allocation of %u bytes failed.", needed);
            return NO_MEMORY;
        }
        if (!GetPrinterDriverW(m_hPrinter, nullptr, 2, buffer.data(), needed, &needed)) {
            const DWORD second = GetLastError();
            QV_TRACE(1, "CPrinterObj::GetPreferredRawMode",
                     "Second GetPrinterDriver(2) in DoWritePrinter() for printer '%s' failed with error %u (bytes "
                     "needed: %u).",
                     m_strPrinterName, second, needed);
            return second;
        }
    }
    DRIVER_INFO_2W driver{};
    std::memcpy(&driver, buffer.data(), sizeof driver);
    // Version 4 drivers are built on XPS, and XPS_PASS is the datatype that passes data through
    // them unchanged. For older drivers RAW does the same.
    if (driver.cVersion == 4) {
        datatype = u"XPS_PASS";
        QV_TRACE(4, "CPrinterObj::GetPreferredRawMode", "Driver for <%s> is V4, using XPS_PASS for raw printing",
                 m_strPrinterName);
    } else {
        datatype = u"RAW";
        QV_TRACE(4, "CPrinterObj::GetPreferredRawMode", "Driver for <%s> has version '%d'. Using RAW for raw printing",
                 m_strPrinterName, driver.cVersion);
    }
    return ERROR_SUCCESS;
}

// Changes the caller's data and size. For "#QVPMPS PageRegion=A4", a line feed and "%PDF-1.7", the
// first 22 bytes are stored as the option line, data then starts at "%PDF" and the job type
// becomes JOB_FORMAT_PDF. A block without the marker is left as it is, and so is the job type.
DWORD CPrinterObj::CheckAndPrepareForPS(const BYTE*& data, DWORD& size)
{
    if (!StartsWith(data, size, kPsMarker)) return ERROR_SUCCESS;
    QV_TRACE(4, "CPrinterObj::CheckAndPrepareForPS", "PS document detected");
    // A job opened for a format already has its output file; preparing it again would start a
    // second one.
    if (m_nJobType != JOB_FORMAT_PS && m_nJobType != JOB_FORMAT_PDF) {
        if (const DWORD error = PrepareFormatPrinting(JOB_FORMAT_PS)) return error;
    }
    const DWORD first = LineLength(data, size);
    // The line feed must lie within this block. Without it nothing is removed or stored, and the
    // line goes into the output with the rest.
    if (first == 0) {
        QV_TRACE(1, "CPrinterObj::CheckAndPrepareForPS",
                 "did not find the end of first line of #QVPMPS data. line is not removed!");
        return ERROR_SUCCESS;
    }
    m_FirstOptionLine.assign(reinterpret_cast<const char*>(data), first);
    m_strPageRegion = PageRegionOf(m_FirstOptionLine);
    data += first;
    size -= first;
    // The file was prepared before its content was known, so only the type changes here;
    // FinishFilePrinting goes by the type.
    if (size > 3 && StartsWith(data, size, kPdfMarker)) m_nJobType = JOB_FORMAT_PDF;
    if (size > 8 && StartsWith(data, size, kPsSecondMarker)) {
        const DWORD second = LineLength(data, size);
        if (second == 0) {
            QV_TRACE(4, "CPrinterObj::CheckAndPrepareForPS",
                     "did not find the end of second line (%!QVPMPS data)... second line not removed");
        } else {
            // Kept with its line feed, like the first line, so that the two can later be joined as
            // they are.
            m_SecondOptionLine.assign(reinterpret_cast<const char*>(data), second);
            data += second;
            size -= second;
            // The PDF may also begin only after the second option line, so the test is repeated on
            // what is left.
            if (size > 3 && StartsWith(data, size, kPdfMarker)) m_nJobType = JOB_FORMAT_PDF;
        }
    }
    return ERROR_SUCCESS;
}

DWORD CPrinterObj::PrepareFormatPrinting(int jobType)
{
    // Has to happen while the type is still JOB_PRINTER. Once it has changed, ClosePrintStream and
    // AbortPrintStream take the file branch and the printer handle would stay open.
    if (m_nJobType == JOB_PRINTER) ClosePrinterHandle();
    char16_t directory[MAX_PATH] = {};
    const DWORD length = GetTempPathW(MAX_PATH, directory);
    // GetTempPathW returns 0 on failure and the size it needs when the buffer is too small, so
    // only a length below MAX_PATH means that directory was filled.
    if (length == 0 || length >= MAX_PATH) return length == 0 ? GetLastError() : ERROR_BUFFER_OVERFLOW;
    CString extension;
    if (jobType == JOB_FORMAT_PS) {
        extension = u"ps";
    } else if (jobType == JOB_FORMAT_PDF) {
        extension = u"pdf";
    } else {
        QV_TRACE(1, "CPrinterObj::PrepareFormatPrinting", "unexpected job type for print to format: incoming type = %d",
                 jobType);
        return UNEXPECTED_JOB_TYPE;
    }
    // Set only after the extension is known, so an unexpected type leaves m_nJobType unchanged.
    m_nJobType = jobType;
    QV_TRACE(4, "CPrinterObj::PrepareFormatPrinting", "Temp directory %s with document <%s.%s>",
             std::u16string(directory), m_strDocumentName, extension);
    const CString baseName = m_strDocumentName.IsEmpty() ? CString(kFormatFileBaseName) : m_strDocumentName;
    return CQVFilePrinter::PrepareFileprinting(m_OutputFile, baseName, CString(directory), extension);
}

void CPrinterObj::ClosePrintStream()
{
    // Only the handle is given back here; the document was ended by the last block in
    // DoWritePrinter.
    if (m_nJobType == JOB_PRINTER) {
        ClosePrinterHandle();
        return;
    }
    if (m_OutputFile.m_hFile == CFile::hFileNull) return;
    m_OutputFile.Abort();
    FinishFilePrinting();
}

void CPrinterObj::AbortPrintStream()
{
    if (m_nJobType == JOB_PRINTER) {
        // An open document is removed from the queue before its handle closes. After a job that
        // ended normally this does nothing, which lets the destructor call AbortPrintStream every
        // time.
        if (m_hPrinter != nullptr && m_bDocOpen) AbortPrinter(m_hPrinter);
        m_bDocOpen = FALSE;
        ClosePrinterHandle();
        return;
    }
    if (m_OutputFile.m_hFile == CFile::hFileNull) return;
    const CString path = m_OutputFile.GetFilePath();
    m_OutputFile.Abort();
    // Deletion comes after Abort, as a file that is still open normally cannot be deleted.
    if (!path.IsEmpty()) DeleteFileW(path.GetString());
}

void CPrinterObj::ClosePrinterHandle()
{
    if (m_hPrinter == nullptr) return;
    ClosePrinter(m_hPrinter);
    // Makes a second call harmless and lets DoWritePrinter refuse further data with
    // ERROR_INVALID_HANDLE while no document has been started.
    m_hPrinter = nullptr;
    m_bDocOpen = FALSE;
}

DWORD CPrinterObj::FinishFilePrinting()
{
    const CString path = m_OutputFile.GetFilePath();
    if (path.IsEmpty()) return NO_FILE_PATH;
    if (m_nJobType == JOB_FORMAT_PS) {
        // The queue takes ownership of the entry, which carries the path, the printer and the page
        // region.
        CQVFilePrinter::AddToPrintQueue(std::make_unique<CQVFilePrntPS>(path, m_strPrinterName, m_strPageRegion));
    } else if (m_nJobType == JOB_FORMAT_PDF) {
        // The endings are appended, not exchanged: a path ending in "report.ps" gives
        // "report.ps.pdf" and "report.ps.txt".
        const std::u16string pdf = std::u16string(path.GetString()) + u".pdf";
        const std::u16string txt = std::u16string(path.GetString()) + u".txt";
        // Flags of 0 mean that an existing target is not replaced.
        MoveFileExW(path.GetString(), pdf.c_str(), 0);
        if (!m_FirstOptionLine.empty()) {
            // The option lines removed from the data are kept beside the PDF. CREATE_NEW fails if
            // the text file exists, so an older one is not overwritten.
            const CWinHandle<HANDLE, CloseHandle> file(
                CreateFileW(txt.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (file != INVALID_HANDLE_VALUE) {
                const std::string lines = m_FirstOptionLine + m_SecondOptionLine;
                DWORD written = 0;
                WriteFile(file, lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr);
            }
        }
        QV_TRACE(4, "CPrinterObj::FinishFilePrinting", "PDF print job stored, see: <%s> and <%s>", pdf, txt);
        CDebugLog::LogEvent(EVENTLOG_INFORMATION_TYPE, "PDF print job stored, see: <%s> and <%s>", pdf, txt);
    }
    return ERROR_SUCCESS;
}
