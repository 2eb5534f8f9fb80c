// The job reception phase's own state: the file of command 1 and its receive file, the job header of
// command 13 with its names, the packet framing of commands 7 and 13 with the compressed bytes and
// their share of the packets' memory budget, the job's output, and the preview stream of an EMF job. It collects and checks bytes and says what came of them; the acknowledgements and the state
// switch stay with the protocol object (ProtoJobData.cpp, ProtoJobOutput.cpp), which traces with its
// number, passed in where this object traces itself.
#pragma once

#include <cstddef>
#include <memory>

#include "classlib/File.h"
#include "classlib/String.h"
#include "platform/WinTypes.h"
#include "printjobs/output/PrintObj.h"
#include "printjobs/protocol/PacketReservation.h"
#include "printjobs/protocol/PreviewStream.h"
#include "printjobs/protocol/ProtoWire.h"

class CConnectionContext;

class CJobReceptionPhase {
public:
    // The job's output looks its printer up through `context`, which outlives the object.
    explicit CJobReceptionPhase(CConnectionContext& context);
    CJobReceptionPhase(const CJobReceptionPhase&) = delete;
    CJobReceptionPhase& operator=(const CJobReceptionPhase&) = delete;

    // ---- Command 1: the file, as the command header announced it.
    void SetFileLengths(DWORD length, DWORD origLength)
    {
        m_nFileLength = length;
        m_nOrigLength = origLength;
    }
    DWORD FileLength() const { return m_nFileLength; }
    DWORD OrigLength() const { return m_nOrigLength; }
    DWORD FileCount() const { return m_nFileCount; }
    void ResetFileCount() { m_nFileCount = 0; }
    // A new receive file in the private temporary directory (the announced length at most 2 GiB);
    // FALSE, after telling the user when no file could be made, otherwise.
    BOOL CreateReceiveFile(DWORD number);
    enum class FileStep { More, Complete, Failed };
    // Writes the bytes to the receive file. Failed (the receive file deleted) for bytes beyond the
    // announced length and for a failed write; Complete once the announced length has arrived.
    FileStep WriteFile(const BYTE* data, std::size_t length, DWORD number);
    // The received file is unpacked and printed on `printerId`; either way the files go.
    void PrintReceivedFile(int printerId, DWORD number);
    void DeleteReceiveFile(DWORD number);

    // ---- Command 13: the job header.
    void BeginJobHeader() { m_nJobHeaderCount = 0; }
    enum class HeaderStep { More, Refused, Complete };
    // Takes the header's bytes out of the piece. Refused (traced) for a length below the fixed part,
    // a buffer that cannot be had, and bytes behind the header (the packets wait for its ack).
    HeaderStep TakeJobHeader(const BYTE* data, std::size_t length, DWORD number);
    // Reads the complete header's fixed part and its names (defaults for missing ones); FALSE when
    // the fixed part does not fit the header.
    BOOL ReadJobHeaderFields(DWORD number);
    WORD JobHeaderLength() const { return m_nJobHeaderLength; }
    BOOL HaveJobHeader() const { return m_bHaveJobHeader; }
    // The flags as read, and as rewritten once accepted (also in the header's bytes).
    WORD JobFlags() const { return m_bHaveJobHeader ? m_JobHeader.Flags : 0; }
    void SetJobFlags(WORD flags);
    // The UTF-8 names of a JOBINFO_V2 when there are any, else those of the local code page.
    const CString& UserName() const { return !m_strUtf8UserName.IsEmpty() ? m_strUtf8UserName : m_strUserName; }
    const CString& DocumentName() const
    {
        return !m_strUtf8DocumentName.IsEmpty() ? m_strUtf8DocumentName : m_strDocumentName;
    }

    // ---- Packets of commands 7 and 13.
    // A new job's packets: no header bytes, the first packet next, no packet buffer, the preview
    // stream at its start.
    void ResetPackets();
    // The next packet's header is awaited.
    void RestartPacketHeader()
    {
        m_nPacketHeaderCount = 0;
        m_nPacketDataCount = 0;
    }
    BOOL PacketHeaderOverrun() const { return m_nPacketHeaderCount >= QV_PACKET_HEADER_SIZE ? TRUE : FALSE; }
    // Takes the packet header's bytes out of the piece (`used` of them); TRUE once it is whole, and
    // then decoded.
    BOOL TakePacketHeader(const BYTE* data, std::size_t length, std::size_t& used);
    CPacketHeader& Packet() { return m_PacketHeader; }
    enum class PacketRefusal { None, TooLarge, Empty, OverBudget, NoMemory };
    // The announced sizes within `limit` and within what all connections' packets may hold together
    // (`budget`), the compressed buffer made; otherwise the reason, traced, with nothing held.
    PacketRefusal BeginPacketData(DWORD limit, ULONGLONG budget, DWORD number);
    BOOL HasPacketBuffer() const { return m_pCompressed != nullptr ? TRUE : FALSE; }
    DWORD PacketRoom() const { return m_PacketHeader.CompressedPacketSize - m_nPacketDataCount; }
    // Stores bytes that fit the packet (the caller checked PacketRoom); TRUE once the packet is whole.
    BOOL StorePacketData(const BYTE* data, std::size_t length);
    const BYTE* CompressedData() const { return m_pCompressed.get(); }
    // The packet's buffer and its share of the packets' memory budget go.
    void FreePacketBuffer();
    BOOL IsFirstPacket() const { return m_bFirstPacket; }
    void FirstPacketDone() { m_bFirstPacket = FALSE; }
    // Cleared when the first bytes of a job's packets arrive.
    BOOL NoPrintDataYet() const { return m_bNoPrintData; }
    void PrintDataArrived() { m_bNoPrintData = FALSE; }

    // ---- The job's output, and the end of the phase.
    CPrinterObj& Output() { return m_PrinterObj; }
    // Whatever was begun and not completed is taken back: the output aborted, an open preview job
    // closed (an ack held for it is owed no more), the receive file deleted, the packet buffer freed.
    void EndOutput(DWORD number);
    // The peer closed while the job's data phase was under way; whoever completes or ends it closes
    // the protocol again.
    BOOL IsClosePending() const { return m_bClosePending; }
    void SetClosePending(BOOL pending = TRUE) { m_bClosePending = pending; }

    // ---- The preview stream of an EMF job (PreviewStream.h).
    CPreviewStream& Preview() { return m_Preview; }
    const CPreviewStream& Preview() const { return m_Preview; }

private:
    CConnectionContext& m_Context;

    DWORD m_nFileCount = 0;
    DWORD m_nFileLength = 0;
    DWORD m_nOrigLength = 0;
    CString m_strReceiveFileName;
    CFile m_ReceiveFile;
    BOOL m_bReceiveFileOpen = FALSE;

    DWORD m_nJobHeaderCount = 0;
    WORD m_nJobHeaderLength = 0;
    std::unique_ptr<BYTE[]> m_pJobHeader;
    CJobHeaderView m_JobHeader;
    BOOL m_bHaveJobHeader = FALSE;
    CString m_strUserName;
    CString m_strDocumentName;
    CString m_strUtf8UserName;
    CString m_strUtf8DocumentName;

    DWORD m_nPacketHeaderCount = 0;
    BYTE m_PacketHeaderBytes[QV_PACKET_HEADER_SIZE] = {};
    CPacketHeader m_PacketHeader;
    BOOL m_bFirstPacket = FALSE;
    DWORD m_nPacketDataCount = 0;
    std::unique_ptr<BYTE[]> m_pCompressed;
    CPacketReservation m_PacketReservation;
    BOOL m_bNoPrintData = TRUE;

    CPrinterObj m_PrinterObj;
    BOOL m_bClosePending = FALSE;
    CPreviewStream m_Preview;
};
