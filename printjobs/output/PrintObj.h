// The output side of one print job: a local printer through the spooler, or a print-to-format file
// that an application prints afterwards (QVFilePrnt.h). Every protocol object holds one.
//
// The job's data is written block by block as it arrives. A job that ends normally is ended in the
// spooler (EndDocPrinter) or handed to the print-to-format queue; a job that does not (a protocol
// error, the connection closed in the middle, a failed write) is aborted: the spooler deletes it and
// a print-to-format file is deleted unprinted, so a job cut short is never printed.
//
// Runs on the thread of its protocol object. OpenPrintStream takes the core's configuration lock and
// then the printer list's lock; impersonation of the job's user applies to the calling thread and is
// reverted before DoWritePrinter returns.
#pragma once

#include <string>

#include "classlib/Object.h"
#include "classlib/String.h"
#include "platform/WinTypes.h"
#include "printjobs/output/QVFilePrnt.h"

class CConnectionContext;

class CPrinterObj : public CObject {
public:
    enum JobType : int {
        JOB_PRINTER = 0,       // the spooler
        JOB_FILE_PRINTER = 1,  // a virtual file printer's directory (switched off)
        JOB_FORMAT_PS = 2,     // a print-to-format PostScript file
        JOB_FORMAT_PDF = 3,    // a PDF of the virtual driver, stored, not printed
    };

    // Results besides Windows error numbers.
    static constexpr int NO_PRINTER = -1;
    static constexpr DWORD UNEXPECTED_JOB_TYPE = 13;
    static constexpr DWORD NO_MEMORY = 14;
    static constexpr DWORD NO_FILE_PATH = 1006;

    // The printer is looked up in the context's printer list, under its configuration lock.
    explicit CPrinterObj(CConnectionContext& context);
    CPrinterObj(const CPrinterObj&) = delete;
    CPrinterObj& operator=(const CPrinterObj&) = delete;
    // A job still open is aborted.
    ~CPrinterObj() override;

    // Finds the printer (an ID of 0 or above names it; a negative ID the default printer, else the
    // first printer of the list) and opens its output. 0; NO_PRINTER when there is none or it cannot be
    // opened; UNEXPECTED_JOB_TYPE; or the error of creating the print-to-format file.
    int OpenPrintStream(int printerId, LPCWSTR userName, LPCWSTR documentName, int jobType);
    // One block of the job; `last` for the job's last block (the job is then complete), `first` for
    // its first, which may reveal a PostScript or PDF job of the virtual driver. 0 or an error.
    DWORD WritePrintStream(const BYTE* data, DWORD size, BOOL last, BOOL first);
    // Whether WritePrintStream of `size` bytes, neither the job's first nor its last block, returns at
    // once, waiting for no disk and no print system: then a thread that must not block may write it.
    BOOL WritesAtOnce(DWORD size) const;
    // The job ended normally: the printer is closed, a print-to-format file goes to its queue.
    void ClosePrintStream();
    // The job did not end normally: whatever was written is deleted.
    void AbortPrintStream();

    int GetJobType() const { return m_nJobType; }
    int GetPrinterId() const { return m_nPrinterId; }
    const CString& GetPrinterName() const { return m_strPrinterName; }
    const CString& GetPageRegion() const { return m_strPageRegion; }
    // The print-to-format file while it is written.
    CString GetOutputPath() const { return m_OutputFile.GetFilePath(); }

private:
    int DoOpenPrinter();
    DWORD DoWritePrinter(const BYTE* data, DWORD size, BOOL last);
    DWORD StartDocument();
    void SetJobUser(DWORD jobId);
    DWORD GetPreferredRawMode(CString& datatype);
    DWORD CheckAndPrepareForPS(const BYTE*& data, DWORD& size);
    DWORD PrepareFormatPrinting(int jobType);
    DWORD FinishFilePrinting();
    void ClosePrinterHandle();

    CString m_strDocumentName;
    CString m_strUserName;
    std::string m_FirstOptionLine;   // the "#QVPMPS" line of a PostScript job
    std::string m_SecondOptionLine;  // its "%!QVPMPS" line
    CConnectionContext& m_Context;
    HANDLE m_hPrinter = nullptr;
    CString m_strPrinterName;
    int m_nPrinterId = 0;
    BOOL m_bDocNotStarted = TRUE;
    BOOL m_bDocOpen = FALSE;  // between StartDocPrinter and its EndDocPrinter or AbortPrinter
    int m_nJobType = JOB_PRINTER;
    CQVOutputFile m_OutputFile;
    CString m_strPageRegion;
};
