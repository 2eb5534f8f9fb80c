// The data phases of print jobs: the job header of command 13, the packets of commands 7 and 13 and
// the file of command 1. The framing is complete here: every length is checked against the bytes that
// are there, and each step is answered. What a complete packet or file becomes is ProtoJobOutput.cpp's.
#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/services/AppServices.h"
#include "foundation/log/DebugLog.h"
#include "platform/Text.h"
#include "printjobs/core/ConnectionContext.h"
#include "printjobs/protocol/Proto.h"
#include "printjobs/core/VuVoveHandler.h"

namespace {

constexpr const char16_t* kDefaultUserName = u"Orvalis User";
constexpr const char16_t* kDefaultDocumentName = u"Orvalis Job";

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
        text = text.substr(0, size - offset - 1);
    }
    BOOL ok = TRUE;
    name = FromCodePage(CP_UTF8, text, ok);
    if (!ok) {
        QV_TRACE(1, "CProto::MakeWCHARFromUTF8", "MakeWCHARFromUTF8 (2) failed with %d. Input string: %S", GetLastError(),
                 std::string(text));
    }
}

}  // namespace

void CProto::ResetPacketReception()
{
    m_nPacketHeaderCount = 0;
    std::memset(m_PacketHeaderBytes, 0, sizeof m_PacketHeaderBytes);
    m_PacketHeader = CPacketHeader{};
    m_nPacketDataCount = 0;
    m_bFirstPacket = TRUE;
    FreePacketBuffer();
}

std::size_t CProto::GetJobHeader(const BYTE* data, std::size_t length)
{
    QV_TRACE(8, "CProto::GetJobHeader", "extracting JOBHEADER (%d) (Proto 0x%x)", static_cast<int>(length), m_nNumber);
    std::size_t used = 0;
    while (m_nJobHeaderCount < 2 && used < length) {
        const BYTE byte = data[used++];
        m_nJobHeaderLength = static_cast<WORD>(m_nJobHeaderCount == 0 ? byte : (m_nJobHeaderLength | (byte << 8)));
        ++m_nJobHeaderCount;
        if (m_nJobHeaderCount < 2) continue;
        QV_TRACE(8, "CProto::GetJobHeader", "len: %d (Proto 0x%x)", m_nJobHeaderLength, m_nNumber);
        // A header that cannot even hold its fixed part is refused before anything is allocated.
        if (m_nJobHeaderLength < QV_JOBINFO_FIXED_SIZE) {
            QV_TRACE(1, "CProto::GetJobHeader", "OnReceive: WAITJOBHEADER received illegal header, len=%d (Proto 0x%x)",
                     m_nJobHeaderLength, m_nNumber);
            QV_SEND_ACK(this, QV_ACK_REJECT);
            m_nState = CMDERR;
            return length;
        }
        m_pJobHeader.reset(new (std::nothrow) BYTE[m_nJobHeaderLength]());
        if (m_pJobHeader == nullptr) {
            QV_TRACE(1, "CProto::GetJobHeader", "Can't allocate %d bytes for JOBHEADER (Proto 0x%x)", m_nJobHeaderLength,
                     m_nNumber);
            QV_SEND_ACK(this, QV_ACK_REJECT);
            m_nState = CMDERR;
            return length;
        }
        PutLe16(m_pJobHeader.get(), m_nJobHeaderLength);
    }
    if (used == length) return length;

    const std::size_t wanted = m_nJobHeaderLength - m_nJobHeaderCount;
    const std::size_t take = std::min(wanted, length - used);
    std::memcpy(m_pJobHeader.get() + m_nJobHeaderCount, data + used, take);
    m_nJobHeaderCount += static_cast<DWORD>(take);
    used += take;
    if (used < length) {
        // The packets follow only after the job header's acknowledgement.
        QV_TRACE(1, "CProto::GetJobHeader", "OnReceive: WAITJOBHEADER received (%d) extra Bytes (Proto 0x%x)",
                 static_cast<int>(length - used), m_nNumber);
        QV_SEND_ACK(this, QV_ACK_REJECT);
        m_nState = CMDERR;
        return length;
    }
    if (m_nJobHeaderCount < m_nJobHeaderLength) return length;

    const BYTE* header = m_pJobHeader.get();
    const std::size_t size = m_nJobHeaderLength;
    if (!ReadJobHeader(header, size, m_JobHeader)) {
        QV_TRACE(1, "CProto::GetJobHeader", "OnReceive: WAITJOBHEADER received illegal header, len=%d (Proto 0x%x)",
                 m_nJobHeaderLength, m_nNumber);
        QV_SEND_ACK(this, QV_ACK_REJECT);
        m_nState = CMDERR;
        return length;
    }
    m_bHaveJobHeader = TRUE;
    const CJobHeaderView& view = m_JobHeader;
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
    m_strUserName = kDefaultUserName;
    if (JobHeaderString(header, size, view.UserOffset, text, terminated)) {
        m_strUserName = FromCodePage(CP_ACP, text, ok);
        if (!ok) {
            QV_TRACE(1, "CProto::GetJobHeader",
                     "Error converting to m_JobInfo.pwcsUserName (Error: %d, converted characters: %d) (Proto 0x%x)",
                     GetLastError(), 0, m_nNumber);
        }
    }
    m_strDocumentName = kDefaultDocumentName;
    if (JobHeaderString(header, size, view.DocumentOffset, text, terminated)) {
        m_strDocumentName = FromCodePage(CP_ACP, text, ok);
        if (!ok) {
            QV_TRACE(1, "CProto::GetJobHeader",
                     "Error converting to m_JobInfo.pwcsDocumentName (Error: %d, converted characters: %d) (Proto 0x%x)",
                     GetLastError(), 0, m_nNumber);
        }
    }
    m_strUtf8UserName.Empty();
    m_strUtf8DocumentName.Empty();
    if (view.IsV2) {
        ReadUtf8Name(header, size, view.Utf8DocumentOffset, "document", "doc", m_strUtf8DocumentName);
        ReadUtf8Name(header, size, view.Utf8UserOffset, "user", "user", m_strUtf8UserName);
    }

    // Jobs with bit 4 need a preview component above version 2; it is loaded to ask.
    const WORD flags = RewriteJobFlags(view.Flags);
    bool previewAbove2 = false;
    if ((flags & ~QV_JOBFLAG_WAIT_RESULT) == (QV_JOBFLAG_BIT4 | QV_JOBFLAG_EMF)) {
        if (CVuVove* preview = m_Context.Preview()) {
            if (preview->GetModule() == nullptr) preview->Load(u"vuvove.dll");
            previewAbove2 = preview->GetModule() != nullptr && preview->GetDLLVersion() > 2;
        }
    }
    if (!IsAcceptedJobFlags(flags, previewAbove2)) {
        QV_TRACE(1, "CProto::GetJobHeader",
                 "OnReceive: unknown CMD_SEND_PRINT_DATA_COMPREX flags received (%d) (Proto 0x%x)", flags, m_nNumber);
        QV_SEND_ACK(this, QV_ACK_REJECT);
        m_nState = CMDERR;
        return length;
    }
    m_JobHeader.Flags = flags;
    PutLe16(m_pJobHeader.get() + 2, flags);

    ResetPacketReception();
    m_nState = WAITPACKETHEADER;
    m_Hdr.Command = CMD_SEND_PRINT_DATA_COMPR;
    QV_SEND_ACK(this, QV_ACK_OK);
    return length;
}

std::size_t CProto::CMD_SendPrintDataCompr(const BYTE* data, std::size_t length)
{
    m_bNoPrintData = FALSE;
    std::size_t used = 0;
    if (m_nState == WAITPACKETHEADER) {
        if (m_nPacketHeaderCount >= QV_PACKET_HEADER_SIZE) {
            QV_TRACE(1, "CProto::CMD_SendPrintDataCompr",
                     "CMD_Send_Data_Compr: WAITPACKETHEADER not enough bytes (Proto 0x%x)", m_nNumber);
            m_nState = CMDERR;
            return length;
        }
        const std::size_t take = std::min<std::size_t>(length, QV_PACKET_HEADER_SIZE - m_nPacketHeaderCount);
        std::memcpy(m_PacketHeaderBytes + m_nPacketHeaderCount, data, take);
        m_nPacketHeaderCount += static_cast<DWORD>(take);
        used = take;
        if (m_nPacketHeaderCount < QV_PACKET_HEADER_SIZE) return length;
        m_PacketHeader = DecodePacketHeader(m_PacketHeaderBytes);
        m_nPacketDataCount = 0;
        m_nState = GETDATA;
        QV_TRACE(8, "CProto::CMD_SendPrintDataCompr",
                 "CMD_Send_Data_Compr: PacketHeader >> OrignalPacketSize(%lu) >> CompressedPacketSize(%lu) >> "
                 "SequenceNumber(%u) (Proto 0x%x)",
                 m_PacketHeader.OrignalPacketSize, m_PacketHeader.CompressedPacketSize, m_PacketHeader.SequenceNumber,
                 m_nNumber);
        if (!BeginPacketData()) return length;
    } else if (m_nState != GETDATA) {
        QV_TRACE(1, "CProto::CMD_SendPrintDataCompr", "unknown state (%d) in CMD_Send_Data_Compr (Proto 0x%x)", m_nState,
                 m_nNumber);
        m_nState = CMDERR;
        return length;
    }
    if (used == length) return length;

    const std::size_t rest = length - used;
    if (rest > m_PacketHeader.CompressedPacketSize - m_nPacketDataCount) {
        QV_TRACE(1, "CProto::CMD_SendPrintDataCompr",
                 "CMD_Send_Data_Compr (GETDATA): packet extra bytes received (Proto 0x%x)", m_nNumber);
        QV_SEND_ACK(this, QV_ACK_ERROR);
        m_nState = CMDERR;
        return length;
    }
    if (!m_pCompressed) {
        // The job was ended (its peer closed) and its packet buffer went with it.
        QV_TRACE(1, "CProto::CMD_SendPrintDataCompr", "CMD_Send_Data_Compr (GETDATA): job already ended (Proto 0x%x)",
                 m_nNumber);
        m_nState = CMDERR;
        return length;
    }
    StorePacketData(data + used, rest);
    if (m_nPacketDataCount == m_PacketHeader.CompressedPacketSize) {
        QV_TRACE(8, "CProto::CMD_SendPrintDataCompr", "packet complete (Proto 0x%x)", m_nNumber);
        OnPacketComplete();
    }
    return length;
}
