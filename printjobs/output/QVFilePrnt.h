// Print-to-format files: a job written to a file instead of the spooler (a PostScript job of the
// virtual driver, a job flagged for it, a printer that asks for PostScript files), printed afterwards
// by the application registered for the file's type and deleted once that application lets go of it.
//
// The files live in the service's private temporary directory (GetTempPathW: mode 0700 under the
// state directory). A file is named after its document, with every character a file name may not hold
// replaced (so the name has no directory part and stays in that directory), cut to fit the path
// limits, and numbered when taken; each file is created exclusively, so no file of another job or of
// anybody else is ever written or printed.
//
// The queue is process-wide. One file is printed per step of the main window's timer, on a worker
// thread, so the timer's thread never waits for a printing application; the application has a time
// limit for each verb and is ended when it overruns it. Files that cannot be deleted yet stay on the
// delete list and are tried again at the next delete step.
#pragma once

#include <memory>

#include "classlib/File.h"
#include "classlib/String.h"
#include "platform/WinTypes.h"

// A file to be printed and deleted.
class CQVFilePrintable {
public:
    explicit CQVFilePrintable(const CString& path) : m_strPath(path) {}
    CQVFilePrintable(const CQVFilePrintable&) = delete;
    CQVFilePrintable& operator=(const CQVFilePrintable&) = delete;
    virtual ~CQVFilePrintable() = default;

    // TRUE when the file was handed to a printing application that finished within its time.
    virtual BOOL Print() = 0;
    // TRUE when the file is gone.
    virtual BOOL Delete();
    const CString& GetPath() const { return m_strPath; }

protected:
    CString m_strPath;
};

// A PostScript file for the printer it was meant for.
class CQVFilePrntPS : public CQVFilePrintable {
public:
    CQVFilePrntPS(const CString& path, const CString& printerName, const CString& pageRegion)
        : CQVFilePrintable(path), m_strPrinterName(printerName), m_strPageRegion(pageRegion)
    {
    }

    // "printto" on the printer, hidden, within 120 s; when that fails, "open" within the same limit.
    BOOL Print() override;
    // The verb's application on the file with the printer's name in quotation marks as its
    // parameters, waited for at most `waitMs` (the wait ends early when the queue is cleaned up).
    BOOL TryPrintTo(LPCWSTR verb, DWORD waitMs, int showState);

    const CString& GetPrinterName() const { return m_strPrinterName; }
    const CString& GetPageRegion() const { return m_strPageRegion; }

private:
    CString m_strPrinterName;
    CString m_strPageRegion;
};

// A print-to-format job's output file, created exclusively (CREATE_NEW).
class CQVOutputFile : public CFile {
public:
    // FALSE with the Windows error in `error` when the file exists or cannot be made.
    BOOL CreateExclusive(LPCWSTR path, DWORD& error);
};

class CQVFilePrinter {
public:
    // A name for a new file in the directory: "<base>.<ext>", else "<base>_<n>.<ext>" with n = 1, 2,
    // ..., passing over names that exist with or without ".pdf" appended. Characters that file names
    // may not hold (\ / : * ? " < > | and control characters) become '_'. The base is cut, between
    // characters, so that the path with ".pdf" appended has at most 259 characters and its file name
    // at most 255 bytes in UTF-8. Empty for an empty base name, and when the directory leaves no room.
    static CString MakeUniqueFileName(const CString& baseName, const CString& directory, const CString& extension);
    // Creates the next free such file for writing; 0, or the Windows error (the file object then has
    // no name).
    static DWORD PrepareFileprinting(CQVOutputFile& file, const CString& baseName, const CString& directory,
                                     const CString& extension);
    // 0 when all bytes were written; -1 when the file is not open; the Windows error of a failed
    // write (a full disk), so that a job cut short is never printed.
    static DWORD WritePrintStreamToFile(CFile& file, const BYTE* data, DWORD size, int jobType);

    // Takes the file into the print queue (none is ignored).
    static void AddToPrintQueue(std::unique_ptr<CQVFilePrintable> printable);
    // Starts printing the first queued file on the worker, unless a print is still running; the file
    // goes to the delete list when its print ends, printed or not.
    static void ProcessPrintQueue();
    // Deletes what it can of the delete list.
    static void DeleteTempFiles();
    // At the end of the service: a running print is ended and waited for, queued files are deleted
    // unprinted, then the delete list is worked off once.
    static void Cleanup();

    // The virtual file printers are switched off: no job is written to a file printer's directory.
    static BOOL IsEnabled() { return FALSE; }
    static CString GetVirtualPrinterClass() { return CString(u"$QVPM$"); }

    // For tests: files queued, files on the delete list, whether a print runs; and a wait until the
    // running print has ended (FALSE when it did not end within the time).
    static int GetQueuedCount();
    static int GetDeleteCount();
    static BOOL IsPrinting();
    static BOOL WaitForPrintDone(DWORD milliseconds);
};
