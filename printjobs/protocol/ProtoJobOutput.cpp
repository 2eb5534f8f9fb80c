// What the data phases of a print job become: each complete packet of commands 7 and 13 is
// uncompressed and written to the job's output (CPrinterObj), and the file of command 1 is received
// into the private temporary directory, unpacked and printed when the peer closes.
//
// A job is complete only when its last packet (sequence number 0) has been written, or its whole file
// has arrived and unpacked. Anything else (a protocol error, a connection closed in the middle, a
// failed write) aborts the job's output, so the printer never receives a job cut short.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/services/AppServices.h"
#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"
#include "foundation/files/Unzip.h"
#include "platform/File.h"
#include "platform/MessageBox.h"
#include "platform/Text.h"
#include "printers/PrinterList.h"
#include "printjobs/core/ConnectionContext.h"
#include "printjobs/protocol/PacketInflate.h"
#include "printjobs/protocol/Proto.h"

namespace {

constexpr UINT IDS_CANNOT_OPEN_TEMP_FILE = 34;
constexpr UINT IDS_FILE_LENGTH_INCORRECT = 36;
constexpr int kTempFileAttempts = 1000;
constexpr DWORD kFileBlock = 10240;
// A zipped job's file, and what it unpacks to, stay below 2 GiB.
constexpr ULONGLONG kMaxZipFile = 2ULL * 1024 * 1024 * 1024;
constexpr ULONGLONG kMaxUnpacked = 2ULL * 1024 * 1024 * 1024;
constexpr DWORD kEmfSkippedBytes = 5;
constexpr DWORD kEmfBlockHeader = 5;
// What all connections' packets may hold at once, in packet bounds (MaxPacketSize).
constexpr ULONGLONG kPacketBudgetFactor = 8;

void ShowStringBox(UINT id, const char16_t* fallback)
{
    CString text;
    if (!text.LoadString(id)) text = fallback;
    QVMessageBox(text.GetString(), nullptr, MB_OK, IDOK);
}

CString TempDirectory()
{
    char16_t directory[MAX_PATH] = {};
    const DWORD length = GetTempPathW(MAX_PATH, directory);
    return length == 0 || length >= MAX_PATH ? CString() : CString(directory);
}

// A new, empty file of the system's temporary naming ("orv..."), made exclusively; empty when none
// could be made.
CString NewTempFile(const CString& directory)
{
    for (int attempt = 0; attempt < kTempFileAttempts && !directory.IsEmpty(); ++attempt) {
        char16_t name[MAX_PATH] = {};
        if (GetTempFileNameW(directory.GetString(), u"orv", 0, name) != 0) return CString(name);
    }
    return CString();
}

}  // namespace

DWORD CProto::GetMaxPacketSize()
{
    return m_Context.Settings().MaxPacketSize;
}

BOOL CProto::BeginPacketData()
{
    // Every refusal is answered with ack 0 and ends the protocol.
    auto refuse = [this] {
        QV_SEND_ACK(this, QV_ACK_ERROR);
        m_nState = CMDERR;
        return FALSE;
    };
    const DWORD limit = GetMaxPacketSize();
    if (m_PacketHeader.CompressedPacketSize > limit || m_PacketHeader.OrignalPacketSize > limit) {
        QV_TRACE(1, "CProto::CMD_SendPrintDataCompr",
                 "CMD_Send_Data_Compr: packet of %lu compressed and %lu original bytes is above the limit of %lu bytes "
                 "(Proto 0x%x)",
                 m_PacketHeader.CompressedPacketSize, m_PacketHeader.OrignalPacketSize, limit, m_nNumber);
        return refuse();
    }
    if (m_PacketHeader.CompressedPacketSize == 0) {
        // No zlib stream is empty: such a packet could never be uncompressed, nor would bytes ever complete it.
        QV_TRACE(1, "CProto::CMD_SendPrintDataCompr", "CMD_Send_Data_Compr (GETDATA): uncompress failed (Proto 0x%x)",
                 m_nNumber);
        return refuse();
    }
    // All connections' packets together stay within a few packets at the bound, so a crowd of peers
    // that announce the largest packets cannot take the machine's memory. A packet at the bound needs
    // up to twice the bound (compressed and uncompressed); the budget lets four such packets be under
    // way at once, and any number of the usual small ones. It follows the setting, so whoever raises
    // the bound raises the total with it.
    const ULONGLONG budget = kPacketBudgetFactor * limit;
    if (!m_PacketReservation.Reserve(
            ULONGLONG{m_PacketHeader.CompressedPacketSize} + m_PacketHeader.OrignalPacketSize, budget)) {
        QV_TRACE(1, "CProto::CMD_SendPrintDataCompr",
                 "CMD_Send_Data_Compr: packet of %lu compressed and %lu original bytes does not fit the %llu bytes "
                 "that all packets may hold at once (Proto 0x%x)",
                 m_PacketHeader.CompressedPacketSize, m_PacketHeader.OrignalPacketSize, budget, m_nNumber);
        return refuse();
    }
    m_pCompressed.reset(new (std::nothrow) BYTE[m_PacketHeader.CompressedPacketSize]);
    if (!m_pCompressed) {
        m_PacketReservation.Release();
        QV_TRACE(1, "CProto::CMD_SendPrintDataCompr",
                 "CMD_Send_Data_Compr: Can't allocate memory for memory file (Proto 0x%x)", m_nNumber);
        return refuse();
    }
    return TRUE;
}

void CProto::FreePacketBuffer()
{
    m_pCompressed.reset();
    m_PacketReservation.Release();
}

std::size_t CProto::StorePacketData(const BYTE* data, std::size_t length)
{
    // The framing has checked that the bytes fit what the header announced.
    std::memcpy(m_pCompressed.get() + m_nPacketDataCount, data, length);
    m_nPacketDataCount += static_cast<DWORD>(length);
    return length;
}

void CProto::OnPacketComplete()
{
    const WORD flags = m_bHaveJobHeader ? m_JobHeader.Flags : 0;
    const bool printToFormat = (flags & QV_JOBFLAG_PRINT_TO_FORMAT) != 0;
    const bool emf = (flags & QV_JOBFLAG_EMF) != 0 && !printToFormat;
    const BOOL last = m_PacketHeader.SequenceNumber == 0 ? TRUE : FALSE;

    auto fail = [&](BYTE ack) {
        QV_SEND_ACK(this, ack);
        m_nState = CMDERR;
        FreePacketBuffer();
    };

    if (m_bFirstPacket) {
        if (!emf) {
            const CString& user = !m_strUtf8UserName.IsEmpty() ? m_strUtf8UserName : m_strUserName;
            const CString& document = !m_strUtf8DocumentName.IsEmpty() ? m_strUtf8DocumentName : m_strDocumentName;
            const int result = m_PrinterObj.OpenPrintStream(
                m_Hdr.PrinterId, m_bHaveJobHeader ? user.GetString() : nullptr,
                m_bHaveJobHeader ? document.GetString() : nullptr,
                printToFormat ? CPrinterObj::JOB_FORMAT_PS : CPrinterObj::JOB_PRINTER);
            if (result != 0) {
                QV_TRACE(1, "CProto::CMD_SendPrintDataCompr",
                         "CMD_Send_Data_Compr GETDATA: Error in OpenPrintStream() (Proto 0x%x)", m_nNumber);
                fail(QV_ACK_ERROR);
                return;
            }
        } else if (m_Hdr.PrinterId >= 0) {
            CPrinterList* printers = m_Context.Printers();
            CPrinterInfo info;
            if (printers == nullptr || !printers->GetPrinterInfo(static_cast<DWORD>(m_Hdr.PrinterId), &info)) {
                QV_TRACE(1, "CProto::CMD_SendPrintDataCompr",
                         "CMD_Send_Data_Compr GETDATA: Invalid printer id specified! (Proto 0x%x)", m_nNumber);
                fail(QV_ACK_ERROR);
                return;
            }
        }
    }

    // The announced size is bounded; a packet of 0 bytes gets a buffer all the same.
    std::unique_ptr<BYTE[]> plain(new (std::nothrow) BYTE[std::max<DWORD>(m_PacketHeader.OrignalPacketSize, 1)]);
    if (!plain) {
        QV_TRACE(1, "CProto::CMD_SendPrintDataCompr",
                 "CMD_Send_Data_Compr (GETDATA): Can't allocate memory for data (Proto 0x%x)", m_nNumber);
        fail(QV_ACK_ERROR);
        return;
    }
    uLongf size = m_PacketHeader.OrignalPacketSize;
    const int zrc = InflatePacket(plain.get(), &size, m_pCompressed.get(), m_PacketHeader.CompressedPacketSize);
    if (zrc != Z_OK) {
        if (zrc == Z_BUF_ERROR) QV_TRACE(1, "CProto::CMD_SendPrintDataCompr", "Buffer error in uncompress");
        if (zrc == Z_MEM_ERROR) QV_TRACE(1, "CProto::CMD_SendPrintDataCompr", "Memory error in uncompress");
        if (zrc == Z_DATA_ERROR) QV_TRACE(1, "CProto::CMD_SendPrintDataCompr", "Input data error in uncompress");
        QV_TRACE(1, "CProto::CMD_SendPrintDataCompr", "CMD_Send_Data_Compr (GETDATA): uncompress failed (Proto 0x%x)",
                 m_nNumber);
        fail(QV_ACK_ERROR);
        return;
    }
    m_PacketHeader.OrignalPacketSize = static_cast<DWORD>(size);

    DWORD error = ERROR_SUCCESS;
    if (!emf) {
        error = m_PrinterObj.WritePrintStream(plain.get(), static_cast<DWORD>(size), last, m_bFirstPacket);
    } else {
        const BYTE* stream = plain.get();
        DWORD streamSize = static_cast<DWORD>(size);
        if (m_bFirstPacket) {
            m_nEmfHeaderCount = 0;
            m_nEmfBlockDone = 0;
            m_nEmfSubState = 0;
            // The first bytes of a preview job's data are not part of its block stream.
            streamSize = streamSize > kEmfSkippedBytes ? streamSize - kEmfSkippedBytes : 0;
            stream += size > kEmfSkippedBytes ? kEmfSkippedBytes : size;
            if (streamSize > 0) QV_TRACE(4, "CProto::CMD_SendPrintDataCompr", "Using EMF-VUVove... (Proto 0x%x)", m_nNumber);
        }
        if (streamSize > 0 && !ProcessPrintStream(stream, streamSize)) error = ERROR_GEN_FAILURE;
    }
    if (error != ERROR_SUCCESS) {
        QV_TRACE(1, "CProto::CMD_SendPrintDataCompr",
                 "CMD_Send_Data_Compr (GETDATA): Error in writing the PrintStream (Proto 0x%x)", m_nNumber);
        fail(error == ERROR_PRINT_CANCELLED ? QV_ACK_CANCELED : QV_ACK_ERROR);
        return;
    }

    m_bFirstPacket = FALSE;
    FreePacketBuffer();
    if (!last) {
        QV_TRACE(8, "CProto::CMD_SendPrintDataCompr", "VUVove-Queue has still space left, sending ACK right away..");
        QV_SEND_ACK(this, QV_ACK_OK);
        if (m_nState == CMDERR) return;
        m_nPacketHeaderCount = 0;
        m_nPacketDataCount = 0;
        m_nState = WAITPACKETHEADER;
        return;
    }
    // The job is complete: it is handed on before the answer, so a peer gone meanwhile changes nothing.
    m_PrinterObj.ClosePrintStream();
    m_nState = GOTDATA;
    QV_SEND_ACK(this, QV_ACK_OK);
    if (m_bClosePending) OnConnClose();
}

BOOL CProto::ProcessPrintStream(const BYTE* data, DWORD size)
{
    DWORD at = 0;
    while (at < size && m_nState != CMDERR) {
        switch (m_nEmfSubState) {
        case 0: {  // the block header: a type byte and, for types other than 0, a u32 length
            if (m_nEmfHeaderCount == 0 && data[at] == 0) {
                m_nEmfSubState = 2;
                break;
            }
            const DWORD take = std::min<DWORD>(size - at, kEmfBlockHeader - m_nEmfHeaderCount);
            std::memcpy(m_EmfHeader + m_nEmfHeaderCount, data + at, take);
            m_nEmfHeaderCount += take;
            at += take;
            if (m_nEmfHeaderCount == kEmfBlockHeader) {
                m_nEmfBlockDone = 0;
                m_nEmfSubState = m_EmfHeader[0] == 2 ? 1 : 3;
            }
            break;
        }
        case 1:    // a DEVMODE for the preview job: kept by the preview stream, passed over here
        case 3: {  // a block to skip
            if (m_EmfHeader[0] >= 128) {
                QV_TRACE(1, "CProto::ProcessPrintStream", "ProcessPrintStream: ID over 128 (Proto 0x%x)", m_nNumber);
                m_nState = CMDERR;
                break;
            }
            const DWORD length = GetLe32(m_EmfHeader + 1);
            const DWORD content = length > kEmfBlockHeader ? length - kEmfBlockHeader : 0;
            const DWORD take = std::min<DWORD>(size - at, content - m_nEmfBlockDone);
            m_nEmfBlockDone += take;
            at += take;
            if (m_nEmfBlockDone == content) {
                m_nEmfHeaderCount = 0;
                m_nEmfSubState = 0;
            }
            break;
        }
        case 2:
            // The EMF data begins, and it needs a preview job; the service has no preview component
            // to open one with, so the job cannot go on.
            QV_TRACE(1, "CProto::ProcessPrintStream",
                     "ProcessPrintStream: no preview job can be opened for the EMF data (Proto 0x%x)", m_nNumber);
            m_nState = CMDERR;
            m_nEmfSubState = 4;
            break;
        default:
            QV_TRACE(1, "CProto::ProcessPrintStream", "ProcessPrintStream: unexpected state %d (Proto 0x%x)",
                     m_nEmfSubState, m_nNumber);
            m_nState = CMDERR;
            break;
        }
    }
    return m_nState != CMDERR ? TRUE : FALSE;
}

BOOL CProto::CreateReceiveFile()
{
    if (m_nFileLength > kMaxZipFile) {
        QV_TRACE(1, "CProto::CreateReceiveFile", "file of %lu bytes is too large to be received (Proto 0x%x)",
                 m_nFileLength, m_nNumber);
        return FALSE;
    }
    const CString directory = TempDirectory();
    for (int attempt = 0; attempt < kTempFileAttempts && !directory.IsEmpty(); ++attempt) {
        const CString name = NewTempFile(directory);
        if (name.IsEmpty()) break;
        // The file was made for this job a moment ago in a directory only the service can enter.
        if (m_ReceiveFile.Open(name.GetString(), CFile::modeWrite | CFile::modeCreate | CFile::shareExclusive)) {
            m_strReceiveFileName = name;
            m_bReceiveFileOpen = TRUE;
            return TRUE;
        }
        DeleteFileW(name.GetString());
    }
    m_bReceiveFileOpen = FALSE;
    ShowStringBox(IDS_CANNOT_OPEN_TEMP_FILE, u"Cannot open temp file");
    return FALSE;
}

std::size_t CProto::GetFile(const BYTE* data, std::size_t length)
{
    // Bytes beyond the announced length are never written: the file could not be printed anyway.
    if (length > static_cast<std::size_t>(m_nFileLength - m_nFileCount)) {
        QV_TRACE(1, "CProto::GetFile", "received extra bytes in GETFILE (Proto 0x%x)", m_nNumber);
        DeleteReceiveFile();
        m_nState = CMDERR;
        return length;
    }
    try {
        m_ReceiveFile.Write(data, static_cast<UINT>(length));
    } catch (const CFileException&) {
        QV_TRACE(1, "CProto::GetFile", "File exception in State GETFILE (Proto 0x%x)", m_nNumber);
        DeleteReceiveFile();
        m_nState = CMDERR;
        return length;
    }
    m_nFileCount += static_cast<DWORD>(length);
    if (m_nFileCount == m_nFileLength) {
        m_nState = GOTFILE;
        QV_SEND_ACK(this, QV_ACK_OK);
        if (m_bClosePending) OnConnClose();
    }
    return length;
}

void CProto::DeleteReceiveFile()
{
    if (m_bReceiveFileOpen) {
        m_ReceiveFile.Abort();
        m_bReceiveFileOpen = FALSE;
    }
    if (m_strReceiveFileName.IsEmpty()) return;
    if (!DeleteFileW(m_strReceiveFileName.GetString()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        // The core's idle passes try again.
        m_Context.AddToTrash(m_strReceiveFileName);
        QV_TRACE(1, "CProto::OnConnClose", "Cant't delete file: %s (Proto 0x%x)", m_strReceiveFileName, m_nNumber);
    }
    m_strReceiveFileName.Empty();
}

void CProto::EndJobOutput()
{
    // Whatever was begun and not completed is taken back.
    m_PrinterObj.AbortPrintStream();
    DeleteReceiveFile();
    FreePacketBuffer();
}

void CProto::PrintReceivedFile()
{
    if (m_strReceiveFileName.IsEmpty()) return;
    if (m_bReceiveFileOpen) {
        m_ReceiveFile.Abort();
        m_bReceiveFileOpen = FALSE;
    }
    if (m_nFileCount != m_nFileLength) {
        ShowStringBox(IDS_FILE_LENGTH_INCORRECT, u"File length is incorrect.");
        QV_TRACE(1, "CProto::OnConnClose", "Filelengths differ ! (Proto 0x%x)", m_nNumber);
        DeleteReceiveFile();
        return;
    }
    const CString archive = NewTempFile(TempDirectory());
    if (archive.IsEmpty()) {
        ShowStringBox(IDS_CANNOT_OPEN_TEMP_FILE, u"Cannot open temp file");
        DeleteReceiveFile();
        return;
    }
    const CString unpacked = m_strReceiveFileName;
    if (!MoveFileExW(unpacked.GetString(), archive.GetString(), MOVEFILE_REPLACE_EXISTING)) {
        QV_TRACE(1, "CProto::OnConnClose", "OnClose(): File error %d (Proto 0x%x)", GetLastError(), m_nNumber);
        DeleteFileW(archive.GetString());
        DeleteReceiveFile();
        return;
    }
    // The file names are the system's own (UTF-8 on this system), not the peer's.
    const std::string archivePath = platform::Utf16ToUtf8(archive.GetString());
    const std::string outputPath = platform::Utf16ToUtf8(unpacked.GetString());
    const int extracted = ExtractZipToFile(outputPath.c_str(), archivePath.c_str(), kMaxUnpacked);
    DeleteFileW(archive.GetString());
    if (extracted != 1) {
        QV_TRACE(1, "CProto::OnConnClose", "OnClose(): Error in SpoolFile Open (Proto 0x%x)", m_nNumber);
        DeleteReceiveFile();
        return;
    }

    CFile file;
    if (!file.Open(unpacked.GetString(), CFile::modeRead | CFile::shareDenyWrite)) {
        QV_TRACE(1, "CProto::OnConnClose", "OnClose(): Error in SpoolFile Open (Proto 0x%x)", m_nNumber);
        DeleteReceiveFile();
        return;
    }
    bool complete = false;
    if (m_PrinterObj.OpenPrintStream(m_Hdr.PrinterId, nullptr, nullptr, CPrinterObj::JOB_PRINTER) ==
        CPrinterObj::NO_PRINTER) {
        QV_TRACE(1, "CProto::OnConnClose", "OnClose(): Error in OpenPrinter (Proto 0x%x)", m_nNumber);
    } else {
        try {
            const ULONGLONG length = file.GetLength();
            const ULONGLONG blocks = (length + kFileBlock - 1) / kFileBlock;
            std::vector<BYTE> block(kFileBlock);
            complete = blocks > 0;
            for (ULONGLONG n = 1; n <= blocks; ++n) {
                const UINT read = file.Read(block.data(), kFileBlock);
                if (m_PrinterObj.WritePrintStream(block.data(), read, n == blocks ? TRUE : FALSE, FALSE) != 0) {
                    QV_TRACE(1, "CProto::OnConnClose", "Error in WritePrintStream (Proto 0x%x)", m_nNumber);
                    complete = false;
                    break;
                }
            }
        } catch (const CFileException& e) {
            QV_TRACE(1, "CProto::OnConnClose", "OnClose(): File error %d (Proto 0x%x)", e.m_cause, m_nNumber);
            complete = false;
        }
    }
    if (complete) {
        m_PrinterObj.ClosePrintStream();
    } else {
        m_PrinterObj.AbortPrintStream();
    }
    file.Abort();
    DeleteReceiveFile();
}
