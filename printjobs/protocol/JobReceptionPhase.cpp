/*
 * Receives print data in two ways and keeps the state of whichever is under way. A whole zipped
 * file is written to a temporary file by CreateReceiveFile and WriteFile, then unpacked and sent
 * to the printer by PrintReceivedFile. Otherwise a job header is gathered and its names are read,
 * after which compressed packets follow, each with its own small header. The bytes may arrive cut
 * at any point, so the Take and Store methods keep counters in members and tell the caller when a
 * part is complete. EndOutput takes back whatever is unfinished.
 */
#include "printjobs/protocol/JobReceptionPhase.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/files/Unzip.h"
#include "foundation/services/AppServices.h"
#include "foundation/log/DebugLog.h"
#include "platform/File.h"
#include "platform/MessageBox.h"
#include "platform/Text.h"
#include "printjobs/core/ConnectionContext.h"

namespace {

constexpr const char16_t* kDefaultUserName = u"Orvalis User";
constexpr const char16_t* kDefaultDocumentName = u"Orvalis Job";

constexpr UINT IDS_CANNOT_OPEN_TEMP_FILE = 34;
constexpr UINT IDS_FILE_LENGTH_INCORRECT = 36;
constexpr int kTempFileAttempts = 1000;
constexpr DWORD kFileBlock = 10240;
// A zipped job's file, and what it unpacks to, stay below 2 GiB.
constexpr ULONGLONG kMaxZipFile = 2ULL * 1024 * 1024 * 1024;
constexpr ULONGLONG kMaxUnpacked = 2ULL * 1024 * 1024 * 1024;

// Converts in two calls, one for the length and one for the text. The byte count is passed
// explicitly, so the source needs no terminator and none is counted. Empty input is a success with
// an empty result; `ok` is what tells it from a failed conversion.
CString FromCodePage(UINT codePage, std::string_view bytes, BOOL& ok)
{
    ok = TRUE;
    if (bytes.empty()) return CString();
    const int size = MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (size <= 0) {
        ok = FALSE;
        return CString();
    }
    std::u16string text(static_cast<std::size_t>(size), u'\0');
    if (MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), size) <= 0) {
        ok = FALSE;
        return CString();
    }
    return CString(std::move(text));
}

// A UTF-8 name of a JOBINFO_V2. One that runs into the header's end loses its last byte, which stands
// where its terminator should be; one that cannot be converted is left empty, so the local-code-page
// name is used.
void ReadUtf8Name(const BYTE* header, std::size_t size, WORD offset, const char* what, const char* pos, CString& name)
{
    std::string_view text;
    bool terminated = false;
    if (!JobHeaderString(header, size, offset, text, terminated)) {
        QV_TRACE(1, "CProto::GetJobHeader", "Wrong JOBINFO_V2! UTF8-%s name is beyond struct (struct size: %d, %s pos: %d)",
                 what, static_cast<int>(size), pos, offset);
        return;
    }
    if (!terminated) {
        QV_TRACE(1, "CProto::GetJobHeader",
                 "Wrong JOBINFO_V2! UTF8-%s name exceeds struct (struct size: %d, doc pos: %d, doc len: %d)", what,
                 static_cast<int>(size), offset, static_cast<int>(text.size()));
        // With a header of 100 bytes and a name at offset 90, 100 - 90 - 1 = 9 bytes are kept and
        // the tenth is dropped.
        text = text.substr(0, size - offset - 1);
    }
    BOOL ok = TRUE;
    name = FromCodePage(CP_UTF8, text, ok);
    if (!ok) {
        QV_TRACE(1, "CProto::MakeWCHARFromUTF8", "MakeWCHARFromUTF8 (2) failed with %d. Input string: %S", GetLastError(),
                 std::string(text));
    }
}

// Falls back to the built-in English text when the string resource cannot be loaded, so the box is
// never blank.
void ShowStringBox(UINT id, const char16_t* fallback)
{
    CString text;
    if (!text.LoadString(id)) text = fallback;
    QVMessageBox(text.GetString(), nullptr, MB_OK, IDOK);
}

// Returns an empty string when there is no usable path, which makes NewTempFile give up at once.
CString TempDirectory()
{
    char16_t directory[MAX_PATH] = {};
    const DWORD length = GetTempPathW(MAX_PATH, directory);
    // On success the length excludes the terminator and is below MAX_PATH; when the buffer is too
    // small the function returns the size it needs, so a value of MAX_PATH or more means nothing
    // usable was written.
    return length == 0 || length >= MAX_PATH ? CString() : CString(directory);
}

// A new, empty file of the system's temporary naming ("orv..."), made exclusively; empty when none
// could be made.
CString NewTempFile(const CString& directory)
{
    for (int attempt = 0; attempt < kTempFileAttempts && !directory.IsEmpty(); ++attempt) {
        char16_t name[MAX_PATH] = {};
        // With 0 as its number the function also creates the file, which reserves the name.
        // Whoever receives the name must therefore delete or replace the file.
        if (GetTempFileNameW(directory.GetString(), u"orv", 0, name) != 0) return CString(name);
    }
    return CString();
}

}  // namespace

CJobReceptionPhase::CJobReceptionPhase(CConnectionContext& context) : m_Context(context), m_PrinterObj(context) {}

// ---- Command 1

BOOL CJobReceptionPhase::CreateReceiveFile(DWORD number)
{
    // Tests the announced length before a byte is stored, so a file that would be refused later
    // takes up no disk space.
    if (m_nFileLength > kMaxZipFile) {
        QV_TRACE(1, "CProto::CreateReceiveFile", "file of %lu bytes is too large to be received (Proto 0x%x)",
                 m_nFileLength, number);
        return FALSE;
    }
    const CString directory = TempDirectory();
    for (int attempt = 0; attempt < kTempFileAttempts && !directory.IsEmpty(); ++attempt) {
        const CString name = NewTempFile(directory);
        // NewTempFile has already made its own attempts, so an empty name ends this loop too; only
        // a failure to open the new file leads to another round.
        if (name.IsEmpty()) break;
        // The file was made for this job a moment ago in a directory only the service can enter.
        if (m_ReceiveFile.Open(name.GetString(), CFile::modeWrite | CFile::modeCreate | CFile::shareExclusive)) {
            m_strReceiveFileName = name;
            m_bReceiveFileOpen = TRUE;
            return TRUE;
        }
        // The file exists although it could not be opened, and each further attempt would
        // otherwise leave one more behind.
        DeleteFileW(name.GetString());
    }
    m_bReceiveFileOpen = FALSE;
    ShowStringBox(IDS_CANNOT_OPEN_TEMP_FILE, u"Cannot open temp file");
    return FALSE;
}

// Appends one piece and tells whether the file is complete. After Failed the file is already
// closed and deleted, so the caller only has to end the command.
CJobReceptionPhase::FileStep CJobReceptionPhase::WriteFile(const BYTE* data, std::size_t length, DWORD number)
{
    // Bytes beyond the announced length are never written: the file could not be printed anyway.
    if (length > static_cast<std::size_t>(m_nFileLength - m_nFileCount)) {
        QV_TRACE(1, "CProto::GetFile", "received extra bytes in GETFILE (Proto 0x%x)", number);
        DeleteReceiveFile(number);
        return FileStep::Failed;
    }
    try {
        m_ReceiveFile.Write(data, static_cast<UINT>(length));
    } catch (const CFileException&) {
        QV_TRACE(1, "CProto::GetFile", "File exception in State GETFILE (Proto 0x%x)", number);
        DeleteReceiveFile(number);
        return FileStep::Failed;
    }
    // Counted only after the write succeeded, so the count compared in PrintReceivedFile covers
    // stored bytes alone.
    m_nFileCount += static_cast<DWORD>(length);
    return m_nFileCount == m_nFileLength ? FileStep::Complete : FileStep::More;
}

// May be called at any time and repeatedly: the flag and the name each say whether there is
// something to undo. A file that is already gone counts as deleted.
void CJobReceptionPhase::DeleteReceiveFile(DWORD number)
{
    if (m_bReceiveFileOpen) {
        // The file was opened without sharing, so it has to be closed before it can be deleted.
        m_ReceiveFile.Abort();
        m_bReceiveFileOpen = FALSE;
    }
    if (m_strReceiveFileName.IsEmpty()) return;
    if (!DeleteFileW(m_strReceiveFileName.GetString()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        // The core's idle passes try again.
        m_Context.AddToTrash(m_strReceiveFileName);
        QV_TRACE(1, "CProto::OnConnClose", "Cant't delete file: %s (Proto 0x%x)", m_strReceiveFileName, number);
    }
    // Forgotten even if the deletion failed, because the name is then in the trash list and that
    // list is responsible for it.
    m_strReceiveFileName.Empty();
}

void CJobReceptionPhase::EndOutput(DWORD number)
{
    // Whatever was begun and not completed is taken back.
    m_PrinterObj.AbortPrintStream();
    {
        // Held across the test, the closing and the reset of m_bAckHeld, so that another thread
        // using the same lock sees either the job as it was or the finished state.
        std::lock_guard<std::recursive_mutex> hold(m_Preview.Lock());
        if (m_Preview.HasJob() && !m_Preview.IsClosed()) {
            // The component would otherwise keep a job no one ends.
            QV_TRACE(4, "CProto::OnConnClose", "QVEMFCloseJob (Proto 0x%x)", number);
        }
        m_Preview.CloseJob();
        m_Preview.m_bAckHeld = FALSE;
    }
    DeleteReceiveFile(number);
    FreePacketBuffer();
}

// Prints the file stored by WriteFile and deletes it on each path. Without a file it returns at
// once. The steps are to check the length, move the archive aside, unpack it under the old name,
// and copy the result to the printer in blocks.
void CJobReceptionPhase::PrintReceivedFile(int printerId, DWORD number)
{
    if (m_strReceiveFileName.IsEmpty()) return;
    if (m_bReceiveFileOpen) {
        m_ReceiveFile.Abort();
        m_bReceiveFileOpen = FALSE;
    }
    // The connection may have ended before the last piece arrived; a partial archive is reported
    // and dropped instead of being unpacked.
    if (m_nFileCount != m_nFileLength) {
        ShowStringBox(IDS_FILE_LENGTH_INCORRECT, u"File length is incorrect.");
        QV_TRACE(1, "CProto::OnConnClose", "Filelengths differ ! (Proto 0x%x)", number);
        DeleteReceiveFile(number);
        return;
    }
    const CString archive = NewTempFile(TempDirectory());
    if (archive.IsEmpty()) {
        ShowStringBox(IDS_CANNOT_OPEN_TEMP_FILE, u"Cannot open temp file");
        DeleteReceiveFile(number);
        return;
    }
    const CString unpacked = m_strReceiveFileName;
    // The archive takes the new name and the unpacked data will take the old one.
    // m_strReceiveFileName therefore goes on naming the file that DeleteReceiveFile has to remove.
    // The replace flag is needed because NewTempFile already created a file under the target name.
    if (!MoveFileExW(unpacked.GetString(), archive.GetString(), MOVEFILE_REPLACE_EXISTING)) {
        QV_TRACE(1, "CProto::OnConnClose", "OnClose(): File error %d (Proto 0x%x)", GetLastError(), number);
        DeleteFileW(archive.GetString());
        DeleteReceiveFile(number);
        return;
    }
    // The file names are the system's own (UTF-8 on this system), not the peer's.
    const std::string archivePath = platform::Utf16ToUtf8(archive.GetString());
    const std::string outputPath = platform::Utf16ToUtf8(unpacked.GetString());
    // kMaxUnpacked is handed over because a small archive can unpack to a very large file; the
    // length checked on receipt says nothing about that.
    const int extracted = ExtractZipToFile(outputPath.c_str(), archivePath.c_str(), kMaxUnpacked);
    // The archive is of no use after this, whether or not it could be unpacked, so it goes before
    // the result is looked at.
    DeleteFileW(archive.GetString());
    if (extracted != 1) {
        QV_TRACE(1, "CProto::OnConnClose", "OnClose(): Error in SpoolFile Open (Proto 0x%x)", number);
        DeleteReceiveFile(number);
        return;
    }

    CFile file;
    if (!file.Open(unpacked.GetString(), CFile::modeRead | CFile::shareDenyWrite)) {
        QV_TRACE(1, "CProto::OnConnClose", "OnClose(): Error in SpoolFile Open (Proto 0x%x)", number);
        DeleteReceiveFile(number);
        return;
    }
    bool complete = false;
    if (m_PrinterObj.OpenPrintStream(printerId, nullptr, nullptr, CPrinterObj::JOB_PRINTER) ==
        CPrinterObj::NO_PRINTER) {
        QV_TRACE(1, "CProto::OnConnClose", "OnClose(): Error in OpenPrinter (Proto 0x%x)", number);
    } else {
        try {
            const ULONGLONG length = file.GetLength();
            // Rounds up to whole blocks: 25000 bytes give (25000 + 10239) / 10240 = 3 blocks, the
            // last of 4520 bytes, while exactly 10240 bytes give 1.
            const ULONGLONG blocks = (length + kFileBlock - 1) / kFileBlock;
            std::vector<BYTE> block(kFileBlock);
            // An empty file has 0 blocks and counts as incomplete, so its print stream is aborted
            // and no empty job is closed normally.
            complete = blocks > 0;
            for (ULONGLONG n = 1; n <= blocks; ++n) {
                const UINT read = file.Read(block.data(), kFileBlock);
                // The third argument is TRUE for the last block alone, which is why the number of
                // blocks is worked out beforehand.
                if (m_PrinterObj.WritePrintStream(block.data(), read, n == blocks ? TRUE : FALSE, FALSE) != 0) {
                    QV_TRACE(1, "CProto::OnConnClose", "Error in WritePrintStream (Proto 0x%x)", number);
                    complete = false;
                    break;
                }
            }
        } catch (const CFileException& e) {
            QV_TRACE(1, "CProto::OnConnClose", "OnClose(): File error %d (Proto 0x%x)", e.m_cause, number);
            complete = false;
        }
    }
    if (complete) {
        m_PrinterObj.ClosePrintStream();
    } else {
        m_PrinterObj.AbortPrintStream();
    }
    // Closed before the deletion, which could otherwise fail on a file that is still open.
    file.Abort();
    DeleteReceiveFile(number);
}

// ---- Command 13

CJobReceptionPhase::HeaderStep CJobReceptionPhase::TakeJobHeader(const BYTE* data, std::size_t length, DWORD number)
{
    // The header may come in pieces of any size, even one byte at a time. m_nJobHeaderCount counts
    // the bytes taken so far, the two length bytes included, and must be 0 when a new header
    // begins. After Refused the caller must not pass on more bytes of that header.
    std::size_t used = 0;
    while (m_nJobHeaderCount < 2 && used < length) {
        const BYTE byte = data[used++];
        // The length comes low byte first: 0x2C then 0x01 gives 0x2C | 0x100 = 300.
        m_nJobHeaderLength = static_cast<WORD>(m_nJobHeaderCount == 0 ? byte : (m_nJobHeaderLength | (byte << 8)));
        ++m_nJobHeaderCount;
        if (m_nJobHeaderCount < 2) continue;
        QV_TRACE(8, "CProto::GetJobHeader", "len: %d (Proto 0x%x)", m_nJobHeaderLength, number);
        // A header that cannot even hold its fixed part is refused before anything is allocated.
        if (m_nJobHeaderLength < QV_JOBINFO_FIXED_SIZE) {
            QV_TRACE(1, "CProto::GetJobHeader", "OnReceive: WAITJOBHEADER received illegal header, len=%d (Proto 0x%x)",
                     m_nJobHeaderLength, number);
            return HeaderStep::Refused;
        }
        // Zeroed on allocation, so the part not yet received never holds old memory contents.
        m_pJobHeader.reset(new (std::nothrow) BYTE[m_nJobHeaderLength]());
        if (m_pJobHeader == nullptr) {
            QV_TRACE(1, "CProto::GetJobHeader", "Can't allocate %d bytes for JOBHEADER (Proto 0x%x)", m_nJobHeaderLength,
                     number);
            return HeaderStep::Refused;
        }
        // The announced length covers its own two bytes. They are written back so that the buffer
        // is the complete header and offsets into it count from its true start.
        PutLe16(m_pJobHeader.get(), m_nJobHeaderLength);
    }
    // Covers a piece that ended within or right after the length field; in the first case there is
    // no buffer yet to copy into.
    if (used == length) return HeaderStep::More;

    // For a header of 300 bytes 298 are wanted after the length field. If 100 of them come now,
    // the count becomes 102 and the result is More; the next call wants 198.
    const std::size_t wanted = m_nJobHeaderLength - m_nJobHeaderCount;
    const std::size_t take = std::min(wanted, length - used);
    std::memcpy(m_pJobHeader.get() + m_nJobHeaderCount, data + used, take);
    m_nJobHeaderCount += static_cast<DWORD>(take);
    used += take;
    if (used < length) {
        // The packets follow only after the job header's acknowledgement.
        QV_TRACE(1, "CProto::GetJobHeader", "OnReceive: WAITJOBHEADER received (%d) extra Bytes (Proto 0x%x)",
                 static_cast<int>(length - used), number);
        return HeaderStep::Refused;
    }
    return m_nJobHeaderCount < m_nJobHeaderLength ? HeaderStep::More : HeaderStep::Complete;
}

// To be called once TakeJobHeader has returned Complete, as it reads the whole buffer. FALSE means
// the fixed part could not be read; trouble with a single name is traced and does not refuse the
// job.
BOOL CJobReceptionPhase::ReadJobHeaderFields(DWORD number)
{
    const BYTE* header = m_pJobHeader.get();
    const std::size_t size = m_nJobHeaderLength;
    if (!ReadJobHeader(header, size, m_JobHeader)) {
        QV_TRACE(1, "CProto::GetJobHeader", "OnReceive: WAITJOBHEADER received illegal header, len=%d (Proto 0x%x)",
                 m_nJobHeaderLength, number);
        return FALSE;
    }
    m_bHaveJobHeader = TRUE;
    const CJobHeaderView& view = m_JobHeader;
    // An offset at or past the header's end is only traced here; whether a name is taken from it
    // is decided for each string by JobHeaderString below.
    if (view.Flags >= size || view.UserOffset >= size || view.DocumentOffset >= size || view.ClientOffset >= size ||
        view.DomainOffset >= size) {
        QV_TRACE(1, "CProto::GetJobHeader",
                 "Error converting jobinfo (len: %d, flags: %d, username: %d, documentname: %d, clientidname: %d, "
                 "domainname: %d)!",
                 view.Length, view.Flags, view.UserOffset, view.DocumentOffset, view.ClientOffset, view.DomainOffset);
    }

    std::string_view text;
    bool terminated = false;
    BOOL ok = TRUE;
    // The default is set first and stands when the header has no string at that offset.
    m_strUserName = kDefaultUserName;
    if (JobHeaderString(header, size, view.UserOffset, text, terminated)) {
        m_strUserName = FromCodePage(CP_ACP, text, ok);
        if (!ok) {
            QV_TRACE(1, "CProto::GetJobHeader",
                     "Error converting to m_JobInfo.pwcsUserName (Error: %d, converted characters: %d) (Proto 0x%x)",
                     GetLastError(), 0, number);
        }
    }
    m_strDocumentName = kDefaultDocumentName;
    if (JobHeaderString(header, size, view.DocumentOffset, text, terminated)) {
        m_strDocumentName = FromCodePage(CP_ACP, text, ok);
        if (!ok) {
            QV_TRACE(1, "CProto::GetJobHeader",
                     "Error converting to m_JobInfo.pwcsDocumentName (Error: %d, converted characters: %d) (Proto 0x%x)",
                     GetLastError(), 0, number);
        }
    }
    // Emptied first, so a header without UTF-8 names does not inherit those of an earlier job.
    m_strUtf8UserName.Empty();
    m_strUtf8DocumentName.Empty();
    if (view.IsV2) {
        ReadUtf8Name(header, size, view.Utf8DocumentOffset, "document", "doc", m_strUtf8DocumentName);
        ReadUtf8Name(header, size, view.Utf8UserOffset, "user", "user", m_strUtf8UserName);
    }
    return TRUE;
}

// Changes the flags in both copies of the header, the decoded view and the raw bytes, where they
// follow the two length bytes at offset 2. Changing only one would let their readers disagree.
void CJobReceptionPhase::SetJobFlags(WORD flags)
{
    m_JobHeader.Flags = flags;
    if (m_pJobHeader != nullptr) PutLe16(m_pJobHeader.get() + 2, flags);
}

// ---- Packets

void CJobReceptionPhase::ResetPackets()
{
    // Prepares for the first packet of a job: a half-read header and half-filled buffer are
    // dropped, so that their bytes cannot be taken for the start of the new data.
    m_nPacketHeaderCount = 0;
    std::memset(m_PacketHeaderBytes, 0, sizeof m_PacketHeaderBytes);
    m_PacketHeader = CPacketHeader{};
    m_nPacketDataCount = 0;
    m_bFirstPacket = TRUE;
    FreePacketBuffer();
    std::lock_guard<std::recursive_mutex> hold(m_Preview.Lock());
    m_Preview.CloseJob();
    m_Preview.Reset();
}

// Gathers the fixed-size header over as many calls as it takes. `used` reports how much of the
// piece belonged to it; the rest, from data + used on, is packet data. The header count must be 0
// again before the next packet, or nothing is taken and the old header is decoded once more.
BOOL CJobReceptionPhase::TakePacketHeader(const BYTE* data, std::size_t length, std::size_t& used)
{
    const std::size_t take = std::min<std::size_t>(length, QV_PACKET_HEADER_SIZE - m_nPacketHeaderCount);
    std::memcpy(m_PacketHeaderBytes + m_nPacketHeaderCount, data, take);
    m_nPacketHeaderCount += static_cast<DWORD>(take);
    used = take;
    if (m_nPacketHeaderCount < QV_PACKET_HEADER_SIZE) return FALSE;
    m_PacketHeader = DecodePacketHeader(m_PacketHeaderBytes);
    m_nPacketDataCount = 0;
    return TRUE;
}

// Checks the announced sizes and makes room for the compressed bytes. The tests run from cheap to
// costly, and nothing is reserved or allocated until the sizes are within the limit. After None
// the buffer and its reservation stay until FreePacketBuffer.
CJobReceptionPhase::PacketRefusal CJobReceptionPhase::BeginPacketData(DWORD limit, ULONGLONG budget, DWORD number)
{
    if (m_PacketHeader.CompressedPacketSize > limit || m_PacketHeader.OrignalPacketSize > limit) {
        QV_TRACE(1, "CProto::CMD_SendPrintDataCompr",
                 "CMD_Send_Data_Compr: packet of %lu compressed and %lu original bytes is above the limit of %lu bytes "
                 "(Proto 0x%x)",
                 m_PacketHeader.CompressedPacketSize, m_PacketHeader.OrignalPacketSize, limit, number);
        return PacketRefusal::TooLarge;
    }
    if (m_PacketHeader.CompressedPacketSize == 0) {
        // No zlib stream is empty: such a packet could never be uncompressed, nor would bytes ever complete it.
        QV_TRACE(1, "CProto::CMD_SendPrintDataCompr", "CMD_Send_Data_Compr (GETDATA): uncompress failed (Proto 0x%x)",
                 number);
        return PacketRefusal::Empty;
    }
    // Both sizes are reserved, as the compressed and the unpacked bytes exist together while
    // unpacking: 3000 and 10000 take 13000 from the budget. The first is widened before the
    // addition so that the sum cannot wrap around.
    if (!m_PacketReservation.Reserve(
            ULONGLONG{m_PacketHeader.CompressedPacketSize} + m_PacketHeader.OrignalPacketSize, budget)) {
        QV_TRACE(1, "CProto::CMD_SendPrintDataCompr",
                 "CMD_Send_Data_Compr: packet of %lu compressed and %lu original bytes does not fit the %llu bytes "
                 "that all packets may hold at once (Proto 0x%x)",
                 m_PacketHeader.CompressedPacketSize, m_PacketHeader.OrignalPacketSize, budget, number);
        return PacketRefusal::OverBudget;
    }
    m_pCompressed.reset(new (std::nothrow) BYTE[m_PacketHeader.CompressedPacketSize]);
    if (!m_pCompressed) {
        // Without the buffer the reservation would hold back budget from other packets for
        // nothing.
        m_PacketReservation.Release();
        QV_TRACE(1, "CProto::CMD_SendPrintDataCompr",
                 "CMD_Send_Data_Compr: Can't allocate memory for memory file (Proto 0x%x)", number);
        return PacketRefusal::NoMemory;
    }
    return PacketRefusal::None;
}

// Adds one piece to the buffer and returns TRUE when the packet is complete. The copy has no bound
// of its own: the caller must pass at most CompressedPacketSize - m_nPacketDataCount bytes, so 100
// when 2900 of 3000 are stored.
BOOL CJobReceptionPhase::StorePacketData(const BYTE* data, std::size_t length)
{
    std::memcpy(m_pCompressed.get() + m_nPacketDataCount, data, length);
    m_nPacketDataCount += static_cast<DWORD>(length);
    return m_nPacketDataCount == m_PacketHeader.CompressedPacketSize ? TRUE : FALSE;
}

// The memory goes before its reservation, so the shared budget never shows room that is still
// occupied. Without a buffer the reset does nothing.
void CJobReceptionPhase::FreePacketBuffer()
{
    m_pCompressed.reset();
    m_PacketReservation.Release();
}
